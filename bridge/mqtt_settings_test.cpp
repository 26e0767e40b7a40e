#include "bridge/mqtt_settings.h"
#include "bridge/mqtt_topics.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bridge;

TEST(BrokerUrl, ReadsHostPortSchemeAndUserAndRefusesWhatCannotWork) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
        const char* user;
        const char* errorPart;
    } cases[] = {
        {"mqtt://broker.plant:1884", true, "broker.plant", 1884, false, "", ""},
        {"mqtt://127.0.0.1", true, "127.0.0.1", 1883, false, "", ""},
        {"mqtts://broker.plant", true, "broker.plant", 8883, true, "", ""},
        {"MQTTS://ops@broker.plant:9883/", true, "broker.plant", 9883, true, "ops", ""},
        {"mqtt://ops:secret@broker.plant", false, "", 0, false, "", "must not carry a password"},
        {"http://broker.plant", false, "", 0, false, "", "not of the form"},
        {"broker.plant:1883", false, "", 0, false, "", "not of the form"},
        {"mqtt://", false, "", 0, false, "", "no host"},
        {"mqtt://broker.plant/plant/a", false, "", 0, false, "", "has a path"},
        {"mqtt://broker.plant:0", false, "", 0, false, "", "out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QString error;
        const auto s = ParseBrokerUrl(QString::fromLatin1(c.url), &error);
        ASSERT_EQ(s.has_value(), c.ok) << error.toStdString();
        if (!c.ok) {
            EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
            EXPECT_FALSE(error.contains(QStringLiteral("secret")))
                << "a password is never repeated";
            continue;
        }
        EXPECT_EQ(s->host, QLatin1String(c.host));
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(s->tls, c.tls);
        EXPECT_EQ(s->username, QLatin1String(c.user));
    }
}

TEST(BrokerCredentials, ComeFromAFileOrTheEnvironment) {
    QTemporaryDir dir;
    const auto write = [&](const char* name, const QByteArray& content) {
        QFile f(dir.filePath(QLatin1String(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return f.fileName();
    };
    BrokerSettings s;
    QString error;
    ASSERT_TRUE(LoadCredentials(s, write("two", "plant-ops\n s3cret \n"), &error));
    EXPECT_EQ(s.username, QStringLiteral("plant-ops"));
    EXPECT_EQ(s.password, QStringLiteral("s3cret"));

    s = {};
    s.username = QStringLiteral("from-url");
    ASSERT_TRUE(LoadCredentials(s, write("one", "only-password\n"), &error));
    EXPECT_EQ(s.username, QStringLiteral("from-url"));
    EXPECT_EQ(s.password, QStringLiteral("only-password"));

    EXPECT_FALSE(LoadCredentials(s, write("three", "a\nb\nc\n"), &error));
    EXPECT_FALSE(LoadCredentials(s, dir.filePath(QStringLiteral("missing")), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("cannot be read")));

    qputenv("BRANTLE_MQTT_USERNAME", "env-user");
    qputenv("BRANTLE_MQTT_PASSWORD", "env-pass");
    s = {};
    ASSERT_TRUE(LoadCredentials(s, {}, &error));
    EXPECT_EQ(s.username, QStringLiteral("env-user"));
    EXPECT_EQ(s.password, QStringLiteral("env-pass"));
    qunsetenv("BRANTLE_MQTT_USERNAME");
    qunsetenv("BRANTLE_MQTT_PASSWORD");
}

TEST(Topics, SetTopicsAndPayloadsAreCheckedStrictly) {
    const QString prefix = QStringLiteral("brantle/host");
    QString error;
    const auto ok =
        ParseSetTopic(prefix, QStringLiteral("brantle/host/stations/1_10.0.0.7/Y2/set"), &error);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->stationKey, QStringLiteral("1_10.0.0.7"));
    EXPECT_EQ(ok->output, 2);
    for (const char* topic :
         {"brantle/host/stations/1_10.0.0.7/X2/set", "brantle/host/stations/1_10.0.0.7/Y4/set",
          "brantle/host/stations/1_10.0.0.7/Y22/set", "brantle/host/stations/1_10.0.0.7/state/set",
          "brantle/host/stations//Y1/set", "brantle/other/stations/1_a/Y1/set"}) {
        EXPECT_FALSE(ParseSetTopic(prefix, QString::fromLatin1(topic), &error).has_value())
            << topic;
    }
    EXPECT_EQ(ParseSetPayload("1", &error), std::optional<bool>(true));
    EXPECT_EQ(ParseSetPayload("0", &error), std::optional<bool>(false));
    for (const QByteArray& junk : {QByteArray("2"), QByteArray(), QByteArray("on"),
                                   QByteArray("1 "), QByteArray(10 * 1024, '\x07')}) {
        EXPECT_FALSE(ParseSetPayload(junk, &error).has_value());
        EXPECT_LT(error.size(), 200) << "a refusal quotes a bounded excerpt";
    }
}
