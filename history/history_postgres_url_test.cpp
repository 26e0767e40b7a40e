// How --history's postgresql:// URL is read, and the password it never carries.

#include "history/history_postgres.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using history::ParsePostgresUrl;

// Accepted rows give the expected parts; a refusal row gives text that the error must contain. An
// omitted port means 5432, an IPv6 host loses its brackets, and the query becomes connectOptions.
TEST(PostgresUrl, PartsAndRefusals) {
    const struct {
        const char* url;
        const char* host;
        int port;
        const char* user;
        const char* database;
        const char* connectOptions;
        const char* refusal; // found in the message; null when accepted
    } cases[] = {
        {"postgresql://brantle@db.example:5433/history", "db.example", 5433, "brantle", "history",
         "", nullptr},
        {"postgres://brantle@10.0.0.5/h", "10.0.0.5", 5432, "brantle", "h", "", nullptr},
        {"postgresql://db", "db", 5432, "", "", "", nullptr},
        {"postgresql://u@[fd00::7]:6000/h?sslmode=require", "fd00::7", 6000, "u", "h",
         "sslmode=require", nullptr},
        {"postgresql://u:secret@db/h", "", 0, "", "", "", "must not carry a password"},
        {"postgresql://u:@db/h", "", 0, "", "", "", "must not carry a password"},
        {"postgresql://u@db/h?password=x", "", 0, "", "", "", "must not carry a password"},
        {"postgresql:///h", "", 0, "", "", "", "names no host"},
        {"postgresql://db/a/b", "", 0, "", "", "", "more than a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QString error;
        const auto o = ParsePostgresUrl(QString::fromLatin1(c.url), &error);
        if (c.refusal) {
            EXPECT_FALSE(o.has_value());
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << error.toStdString();
            // Only the first refusal row carries "secret"; the error names the problem without
            // repeating it.
            EXPECT_FALSE(error.contains(QLatin1String("secret"))) << "the password is not repeated";
            continue;
        }
        ASSERT_TRUE(o.has_value()) << error.toStdString();
        EXPECT_EQ(o->host, QLatin1String(c.host));
        EXPECT_EQ(o->port, c.port);
        EXPECT_EQ(o->user, QLatin1String(c.user));
        EXPECT_EQ(o->database, QLatin1String(c.database));
        EXPECT_EQ(o->connectOptions, QLatin1String(c.connectOptions));
        // Accepted URLs never set a password; it comes only from ReadPostgresPassword.
        EXPECT_TRUE(o->password.isEmpty());
    }
}

TEST(PostgresUrl, ThePasswordComesFromTheFileElseTheEnvironment) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("password"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The first line, with its CR LF removed, is the password; the quote and the inner space are
    // kept.
    f.write("p'ss word\r\nsecond line\n");
    f.close();
    // The variable is set for all three cases, so the third shows that a file that cannot be read
    // is an error and does not fall back to the environment.
    qputenv("BRANTLE_HISTORY_PASSWORD", "from-env");
    const struct {
        QString file;
        bool ok;
        QString password;
    } cases[] = {
        {file, true, QStringLiteral("p'ss word")},
        {{}, true, QStringLiteral("from-env")},
        {dir.filePath(QStringLiteral("missing")), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        QString password, error;
        EXPECT_EQ(history::ReadPostgresPassword(c.file, &password, &error), c.ok);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(error.isEmpty(), c.ok);
    }
    // Removed so that tests run later do not find it.
    qunsetenv("BRANTLE_HISTORY_PASSWORD");
}
