#pragma once

#include "history/history_postgres.h"

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace history::testing {

// A PostgreSQL server of the tests' own: a cluster made with initdb in a
// temporary folder, listening on 127.0.0.1 at a free port, with a password
// (scram-sha-256) so that the password path is the real one. Postgres
// refuses to run as root, so under root it runs as the user nobody.
class PostgresTestServer {
public:
    PostgresTestServer();
    ~PostgresTestServer();

    // Makes the cluster (once) and starts the server; stop() and start()
    // again keep the same port and data, as a database that was away.
    bool start(QString* error);
    void stop();
    bool isRunning() const { return m_running; }

    int port() const { return m_port; }
    QString user() const { return QStringLiteral("brantle"); }
    QString password() const { return QStringLiteral("s3cret 'quoted'"); }

    // A new, empty database on this server; its URL (without password).
    QString freshDatabase(QString* error);
    PostgresOptions options(const QString& url) const;

private:
    bool run(const QStringList& command, QString* error);

    QTemporaryDir m_dir;
    QString m_bin;
    int m_port = 0;
    bool m_made = false;
    bool m_running = false;
    int m_next = 0;
};

// The server shared by one test program, started at its first use and
// stopped when the program ends.
PostgresTestServer& SharedServer();

} // namespace history::testing
