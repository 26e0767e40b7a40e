/*
 * Runs a PostgreSQL server of the tests' own: the constructor picks the newest installed server
 * binaries, start() makes a cluster once with initdb (password file, scram-sha-256, a free port)
 * and then starts it with pg_ctl, and stop() shuts it down in fast mode. Every external command
 * goes through run(), which switches to the user nobody when the tests run as root.
 * freshDatabase() starts the server when needed and creates a numbered database through an admin
 * connection, returning a URL without the password; options() turns such a URL into store options
 * with the password and short test intervals.
 */
#include "history/postgres_test_server.h"

#include "free_port.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVersionNumber>
#include <unistd.h>

namespace history::testing {

namespace {

// The newest server installed (Debian: /usr/lib/postgresql/<version>/bin).
QString serverBinaries() {
    // Scans the version folders and keeps the highest one whose bin holds initdb; QVersionNumber
    // compares numerically, so 9.6 ranks below 13. An empty result makes start() fail with a
    // message.
    QString best;
    QVersionNumber bestVersion;
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    for (const QString& version : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString bin = root.filePath(version + QStringLiteral("/bin"));
        const QVersionNumber number = QVersionNumber::fromString(version);
        if (QFile::exists(bin + QStringLiteral("/initdb")) && number > bestVersion) {
            best = bin;
            bestVersion = number;
        }
    }
    return best;
}

bool asRoot() {
    return geteuid() == 0;
}

} // namespace

PostgresTestServer::PostgresTestServer() : m_bin(serverBinaries()) {}

PostgresTestServer::~PostgresTestServer() {
    stop();
}

// The first element is the program. As root the command is wrapped in setpriv as nobody and
// nogroup with supplementary groups cleared. error must not be null: any timeout after 120 s,
// crash or non-zero exit writes the command and its merged output there and returns false.
bool PostgresTestServer::run(const QStringList& command, QString* error) {
    QStringList args = command;
    QString program = args.takeFirst();
    // setpriv rather than runuser or su: no PAM session, which a container
    // may not allow.
    if (asRoot()) {
        args = QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
               args;
        program = QStringLiteral("setpriv");
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    process.start(program, args);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, args.join(u' '), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool PostgresTestServer::start(QString* error) {
    // Calling start() again while the server runs does nothing and succeeds.
    if (m_running)
        return true;
    if (m_bin.isEmpty()) {
        *error = QStringLiteral("no PostgreSQL server under /usr/lib/postgresql (Debian package "
                                "postgresql; scripts/install-deps.sh installs it)");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // The cluster is made only on the first start; later starts reuse its data folder and port, so
    // earlier URLs stay valid.
    if (!m_made) {
        const QString pwfile = m_dir.filePath(QStringLiteral("pwfile"));
        QFile pw(pwfile);
        // initdb reads the superuser password from this file through --pwfile, one line ending in
        // a newline.
        if (!pw.open(QIODevice::WriteOnly) || pw.write(password().toUtf8() + '\n') < 0) {
            *error = pw.errorString();
            return false;
        }
        pw.close();
        // Under root the whole folder goes to nobody, so the server, run as nobody, can write its
        // data, log and socket there.
        if (asRoot()) {
            QProcess::execute(QStringLiteral("chown"),
                              {QStringLiteral("-R"), QStringLiteral("nobody"), m_dir.path()});
        }
        if (!run({m_bin + QStringLiteral("/initdb"), QStringLiteral("-D"), data,
                  QStringLiteral("-U"), user(), QStringLiteral("--auth=scram-sha-256"),
                  QStringLiteral("--pwfile=") + pwfile, QStringLiteral("-E"), QStringLiteral("UTF8"),
                  QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
                 error))
            return false;
        // The port is chosen once, after initdb, and kept for every later start.
        m_port = testsupport::FreePort();
        m_made = true;
    }
    // The socket in the cluster's own folder: the system's may not be
    // writable, and another server may use it.
    const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off "
                                           "-c synchronous_commit=off -c full_page_writes=off")
                                .arg(m_port)
                                .arg(m_dir.path());
    // The server options turn off fsync, synchronous commit and full-page writes, which only
    // matter for surviving a crash; -w makes pg_ctl return once the server accepts connections.
    if (!run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), data, QStringLiteral("-l"),
              m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options,
              QStringLiteral("-w"), QStringLiteral("start")},
             error))
        return false;
    m_running = true;
    return true;
}

void PostgresTestServer::stop() {
    // Does nothing unless running; a failed stop is ignored and the server is marked stopped
    // anyway.
    if (!m_running)
        return;
    QString ignored;
    run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"),
         m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"), QStringLiteral("fast"),
         QStringLiteral("-w"), QStringLiteral("stop")},
        &ignored);
    m_running = false;
}

PostgresOptions PostgresTestServer::options(const QString& url) const {
    QString ignored;
    // An unparsable URL falls back to default options; the password is set here because the URL
    // carries none, and batch and reconnect intervals are shortened for test speed.
    PostgresOptions o = ParsePostgresUrl(url, &ignored).value_or(PostgresOptions{});
    o.password = password();
    o.batchIntervalMs = 20;
    o.reconnectFirstMs = 50;
    o.reconnectMostMs = 400;
    return o;
}

QString PostgresTestServer::freshDatabase(QString* error) {
    if (!start(error))
        return {};
    // Names run history_0, history_1 and so on per server object; they hold only letters, digits
    // and underscores, so CREATE DATABASE takes them unquoted.
    const QString name = QStringLiteral("history_%1").arg(m_next++);
    const QString connection = QStringLiteral("brantle-test-admin");
    bool ok = false;
    {
        // The connection lives in this scope so it is gone before removeDatabase; ok stays false
        // when either the login or the CREATE DATABASE fails, with the driver's text in error.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setUserName(user());
        db.setPassword(password());
        db.setDatabaseName(QStringLiteral("postgres"));
        if (!db.open()) {
            *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            ok = q.exec(QStringLiteral("CREATE DATABASE %1").arg(name));
            if (!ok)
                *error = q.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    if (!ok)
        return {};
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user()).arg(m_port).arg(name);
}

// A function-local static: made on the first call and destroyed when the program ends, where its
// destructor stops the server.
PostgresTestServer& SharedServer() {
    static PostgresTestServer server;
    return server;
}

} // namespace history::testing
