// The command line: the parser on its own, then the shipped program as a
// process (options, exit codes, a station polled on the port given).

#include "command_line.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(CommandLine, OptionsAndTheirErrors) {
    struct Case {
        QStringList args;
        TCommandLineResult::Action action;
        int port;
        const char* textPart;
    } cases[] = {
        {{}, TCommandLineResult::Run, 5700, ""},
        {{QStringLiteral("--port"), QStringLiteral("5800")}, TCommandLineResult::Run, 5800, ""},
        {{QStringLiteral("--port=1")}, TCommandLineResult::Run, 1, ""},
        {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--port"),
          QStringLiteral("65535")},
         TCommandLineResult::Run,
         65535,
         ""},
        {{QStringLiteral("--version")}, TCommandLineResult::Version, 5700, "Brantle 1.3.0.7\n"},
        {{QStringLiteral("--help")}, TCommandLineResult::Help, 5700, "--port <N>"},
        {{QStringLiteral("--port"), QStringLiteral("0")},
         TCommandLineResult::Error,
         5700,
         "not '0'"},
        {{QStringLiteral("--port"), QStringLiteral("70000")},
         TCommandLineResult::Error,
         5700,
         "not '70000'"},
        {{QStringLiteral("--port"), QStringLiteral("x")},
         TCommandLineResult::Error,
         5700,
         "from 1 to 65535, not 'x'"},
        {{QStringLiteral("--port")},
         TCommandLineResult::Error,
         5700,
         "Missing value after '--port'"},
        {{QStringLiteral("--colour")}, TCommandLineResult::Error, 5700, "Unknown option 'colour'"},
        {{QStringLiteral("5800")}, TCommandLineResult::Error, 5700, "unexpected argument '5800'"},
    };
    for (const Case& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_EQ(r.Options.Port, c.port) << args;
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart)))
            << args << ": " << r.Text.toStdString();
    }
}

TEST(CommandLine, LanguageTrafficAndDispatcher) {
    const struct {
        QStringList args;
        TCommandLineResult::Action action;
        std::optional<i18n::Language> language;
        bool traffic;
        bool noEpoll;
    } cases[] = {
        {{}, TCommandLineResult::Run, std::nullopt, false, false},
        {{QStringLiteral("--language"), QStringLiteral("cs")}, TCommandLineResult::Run,
         i18n::Language::Czech, false, false},
        {{QStringLiteral("--language=en")}, TCommandLineResult::Run, i18n::Language::English, false,
         false},
        {{QStringLiteral("--language"), QStringLiteral("de")}, TCommandLineResult::Error,
         std::nullopt, false, false},
        {{QStringLiteral("--headless"), QStringLiteral("--traffic")}, TCommandLineResult::Run,
         std::nullopt, true, false},
        {{QStringLiteral("--headless"), QStringLiteral("--no-epoll")}, TCommandLineResult::Run,
         std::nullopt, false, true},
        {{QStringLiteral("--no-epoll=1")}, TCommandLineResult::Error, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_EQ(r.Options.Language, c.language) << args;
        EXPECT_EQ(r.Options.Traffic, c.traffic) << args;
        EXPECT_EQ(r.Options.NoEpoll, c.noEpoll) << args;
    }
}

TEST(CommandLine, ListenAddressAndItsErrors) {
    const QHostAddress every(QHostAddress::Any);
    const struct {
        QStringList args;
        TCommandLineResult::Action action;
        QHostAddress address;
        const char* textPart;
    } cases[] = {
        {{}, TCommandLineResult::Run, every, ""},
        {{QStringLiteral("--listen"), QStringLiteral("*")}, TCommandLineResult::Run, every, ""},
        {{QStringLiteral("--listen"), QStringLiteral("::")},
         TCommandLineResult::Run,
         QHostAddress(QHostAddress::AnyIPv6),
         ""},
        {{QStringLiteral("--listen=::1")},
         TCommandLineResult::Run,
         QHostAddress(QHostAddress::LocalHostIPv6),
         ""},
        {{QStringLiteral("--listen"), QStringLiteral("[fd00::7]")},
         TCommandLineResult::Run,
         QHostAddress(QStringLiteral("fd00::7")),
         ""},
        {{QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
         TCommandLineResult::Run,
         QHostAddress(QHostAddress::LocalHost),
         ""},
        {{QStringLiteral("--listen"), QStringLiteral("0.0.0.0")},
         TCommandLineResult::Run,
         QHostAddress(QHostAddress::AnyIPv4),
         ""},
        {{QStringLiteral("--help")}, TCommandLineResult::Help, every, "--listen <ADDRESS>"},
        {{QStringLiteral("--listen"), QStringLiteral("localhost")},
         TCommandLineResult::Error,
         every,
         "--listen needs a numeric IPv4 or IPv6 address of this machine, or *, not 'localhost'."},
        {{QStringLiteral("--listen"), QStringLiteral("[127.0.0.1]")},
         TCommandLineResult::Error,
         every,
         "not '[127.0.0.1]'"},
        {{QStringLiteral("--listen"), QStringLiteral("1.2.3.4.5")},
         TCommandLineResult::Error,
         every,
         "not '1.2.3.4.5'"},
        {{QStringLiteral("--listen="), QStringLiteral("--port"), QStringLiteral("5800")},
         TCommandLineResult::Error,
         every,
         "not ''"},
    };
    for (const auto& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_EQ(r.Options.ListenAddress.protocol(), c.address.protocol()) << args;
        EXPECT_TRUE(r.Options.ListenAddress.isEqual(c.address, QHostAddress::StrictConversion))
            << args << ": " << r.Options.ListenAddress.toString().toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart)))
            << args << ": " << r.Text.toStdString();
        if (r.action == TCommandLineResult::Run) {
            EXPECT_TRUE(CompositionOptions(r.Options)
                            .Controller.ListenAddress.isEqual(c.address,
                                                              QHostAddress::StrictConversion))
                << args << ": the controller listens there";
        }
    }
}

TEST(CommandLine, MqttOptionsAndTheirErrors) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("secret"));
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("plant\nright\n");
    f.close();
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const auto args = [](std::initializer_list<QString> list) { return QStringList(list); };
    const struct {
        QStringList args;
        const char* errorPart; // empty: accepted
    } cases[] = {
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtt://broker:1884")}), ""},
        {args({QStringLiteral("--headless"), QStringLiteral("--mqtt"),
               QStringLiteral("mqtts://plant@broker"), QStringLiteral("--mqtt-password-file"),
               secret, QStringLiteral("--mqtt-read-only"), QStringLiteral("--mqtt-discovery"),
               QStringLiteral("--mqtt-prefix"), QStringLiteral("plant/a"),
               QStringLiteral("--mqtt-discovery-prefix"), QStringLiteral("automation")}),
         ""},
        // The window may take the broker from its stored settings.
        {args({QStringLiteral("--mqtt-prefix"), QStringLiteral("plant/a")}), ""},
        {args({QStringLiteral("--headless"), QStringLiteral("--mqtt-read-only")}),
         "go with --mqtt"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("http://broker")}), "is not of the form"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("")}), "needs a broker address"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtt://plant:hunter2@broker")}),
         "must not carry a password"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtt://broker:99999")}), "port"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtt://broker"),
               QStringLiteral("--mqtt-prefix"), QStringLiteral("plant/#")}),
         "must not contain"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtt://broker"),
               QStringLiteral("--mqtt-discovery-prefix"), QStringLiteral("home+")}),
         "discovery prefix home+ must not contain"},
        {args({QStringLiteral("--headless"), QStringLiteral("--mqtt-discovery-prefix"),
               QStringLiteral("automation")}),
         "go with --mqtt"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtt://broker"),
               QStringLiteral("--mqtt-password-file"), missing}),
         "cannot be read"},
        {args({QStringLiteral("--mqtt"), QStringLiteral("mqtts://broker"),
               QStringLiteral("--mqtt-ca-file"), missing}),
         "cannot be read"},
        {args({QStringLiteral("--mqtt-password")}), "Unknown option"},
    };
    for (const auto& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string shown = c.args.join(u' ').toStdString();
        const bool accepted = *c.errorPart == 0;
        EXPECT_EQ(r.action, accepted ? TCommandLineResult::Run : TCommandLineResult::Error)
            << shown << ": " << r.Text.toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.errorPart)))
            << shown << ": " << r.Text.toStdString();
        EXPECT_FALSE(r.Text.contains(QStringLiteral("hunter2")))
            << "a password given on the command line is not repeated: " << r.Text.toStdString();
    }
    const TCommandLineResult r = ParseCommandLine(
        QStringList{QStringLiteral("brantle")} + cases[1].args, QStringLiteral("1.3.0.7"));
    EXPECT_EQ(r.Options.Mqtt.url, QStringLiteral("mqtts://plant@broker"));
    EXPECT_EQ(r.Options.Mqtt.prefix, QStringLiteral("plant/a"));
    EXPECT_EQ(r.Options.Mqtt.passwordFile, secret);
    EXPECT_TRUE(r.Options.Mqtt.readOnly);
    EXPECT_TRUE(r.Options.Mqtt.discovery);
    EXPECT_EQ(r.Options.Mqtt.discoveryPrefix, QStringLiteral("automation"));
}

// The station list and the greeting reach the composition's options; a
// greeting that is no regular expression is a bad option.
TEST(CommandLine, StationListAndGreetingOptionsAndTheirErrors) {
    using Action = TCommandLineResult::Action;
    struct Case {
        QStringList args;
        Action action;
        const char* file;
        const char* greeting;
        const char* textPart;
    } cases[] = {
        {{}, Action::Run, "", "", ""},
        {{QStringLiteral("--stations"), QStringLiteral("/etc/s.json")}, Action::Run, "/etc/s.json", "", ""},
        {{QStringLiteral("--greeting"), QStringLiteral("ID:(\\w+)\\r\\n")}, Action::Run, "", "ID:(\\w+)\\r\\n", ""},
        {{QStringLiteral("--stations"), QString()}, Action::Error, "", "", "--stations needs a file name"},
        {{QStringLiteral("--greeting"), QStringLiteral("ID:(")}, Action::Error, "", "", "--greeting needs a regular expression, not 'ID:('"},
        {{QStringLiteral("--greeting"), QString()}, Action::Error, "", "", "--greeting needs"},
        {{QStringLiteral("--help")}, Action::Help, "", "", "--greeting <REGEX>"},
    };
    for (const Case& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart))) << args << ": " << r.Text.toStdString();
        if (c.action != Action::Run)
            continue;
        const TCompositionOptions o = CompositionOptions(r.Options);
        EXPECT_EQ(o.StationsFile, QLatin1String(c.file)) << args;
        EXPECT_EQ(o.Controller.Greeting, QLatin1String(c.greeting)) << args;
    }
}

TEST(CommandLine, HistoryOptionsAndTheirErrors) {
    using Action = TCommandLineResult::Action;
    struct Case {
        QStringList args;
        Action action;
        bool history;
        const char* file;
        int days;
        const char* textPart;
    } cases[] = {
        {{}, Action::Run, true, "", 90, ""},
        {{QStringLiteral("--history"), QStringLiteral("/tmp/h.sqlite")},
         Action::Run,
         true,
         "/tmp/h.sqlite",
         90,
         ""},
        {{QStringLiteral("--history-days"), QStringLiteral("0")}, Action::Run, true, "", 0, ""},
        {{QStringLiteral("--history-days=365")}, Action::Run, true, "", 365, ""},
        {{QStringLiteral("--no-history")}, Action::Run, false, "", 90, ""},
        {{QStringLiteral("--help")}, Action::Help, true, "", 90, "--history-days <N>"},
        {{QStringLiteral("--history-days"), QStringLiteral("-1")},
         Action::Error,
         true,
         "",
         90,
         "--history-days needs a number of days from 0 to 366000, not '-1'."},
        {{QStringLiteral("--history-days"), QStringLiteral("ten")},
         Action::Error,
         true,
         "",
         90,
         "not 'ten'"},
        {{QStringLiteral("--history-days"), QStringLiteral("400000")},
         Action::Error,
         true,
         "",
         90,
         "not '400000'"},
        {{QStringLiteral("--history"), QString()},
         Action::Error,
         true,
         "",
         90,
         "needs a file name"},
        {{QStringLiteral("--history")},
         Action::Error,
         true,
         "",
         90,
         "Missing value after '--history'"},
        {{QStringLiteral("--no-history"), QStringLiteral("--history"), QStringLiteral("a.sqlite")},
         Action::Error,
         true,
         "",
         90,
         "--no-history cannot go with"},
    };
    for (const Case& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart)))
            << args << ": " << r.Text.toStdString();
        if (c.action != Action::Run)
            continue;
        EXPECT_EQ(r.Options.History, c.history) << args;
        EXPECT_EQ(r.Options.HistoryFile, QLatin1String(c.file)) << args;
        EXPECT_EQ(r.Options.HistoryDays, c.days) << args;
    }
}

TEST(CommandLine, HistoryInPostgresqlTakesNoPasswordInItsUrl) {
    using Action = TCommandLineResult::Action;
    const QString h = QStringLiteral("--history");
    const QString pw = QStringLiteral("--history-password-file");
    const QString url = QStringLiteral("postgresql://brantle@db.lan:5433/history");
    const struct {
        QStringList args;
        Action action;
        const char* passwordFile;
        const char* textPart;
    } cases[] = {
        {{h, url}, Action::Run, "", ""},
        {{h, url, pw, QStringLiteral("/etc/brantle/pg")}, Action::Run, "/etc/brantle/pg", ""},
        {{QStringLiteral("--help")}, Action::Help, "", "--history-password-file <FILE>"},
        {{h, QStringLiteral("postgresql://brantle:hunter2@db.lan/history")},
         Action::Error,
         "",
         "must not carry a password"},
        {{h, QStringLiteral("postgresql:///history")}, Action::Error, "", "names no host"},
        {{h, QStringLiteral("a.sqlite"), pw, QStringLiteral("/etc/brantle/pg")},
         Action::Error,
         "",
         "goes with --history postgresql://"},
        {{h, url, pw, QString()}, Action::Error, "", "needs a file name"},
        {{QStringLiteral("--no-history"), pw, QStringLiteral("/etc/brantle/pg")},
         Action::Error,
         "",
         "--no-history cannot go with"},
    };
    for (const auto& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart)))
            << args << ": " << r.Text.toStdString();
        EXPECT_FALSE(r.Text.contains(QLatin1String("hunter2"))) << "the password is not repeated";
        if (c.action != Action::Run)
            continue;
        EXPECT_EQ(r.Options.HistoryFile, url) << args;
        EXPECT_EQ(r.Options.HistoryPasswordFile, QLatin1String(c.passwordFile)) << args;
        EXPECT_EQ(CompositionOptions(r.Options).HistoryPasswordFile,
                  QLatin1String(c.passwordFile));
    }
}

TEST(CommandLine, WebOptionsAndTheirErrors) {
    using Action = TCommandLineResult::Action;
    const QString s = QStringLiteral("--web");
    struct Case {
        QStringList args;
        Action action;
        const char* textPart;
    } cases[] = {
        {{s, QStringLiteral("127.0.0.1:8080")}, Action::Run, ""},
        {{s, QStringLiteral("[::1]:0"), QStringLiteral("--metrics"),
          QStringLiteral("0.0.0.0:9570")},
         Action::Run,
         ""},
        {{s, QStringLiteral("0.0.0.0:8080")}, Action::Error, "--web-insecure"},
        {{s, QStringLiteral("0.0.0.0:8080"), QStringLiteral("--web-insecure")}, Action::Run, ""},
        {{s, QStringLiteral("0.0.0.0:8443"), QStringLiteral("--web-cert"), QStringLiteral("c.pem"),
          QStringLiteral("--web-key"), QStringLiteral("k.pem")},
         Action::Run,
         ""},
        {{s, QStringLiteral("0.0.0.0:8443"), QStringLiteral("--web-cert"), QStringLiteral("c.pem")},
         Action::Error,
         "go together"},
        {{s, QStringLiteral("localhost:8080")}, Action::Error, "numeric ADDRESS:PORT"},
        {{s, QString()}, Action::Error, "ADDRESS:PORT"},
        {{QStringLiteral("--web-insecure")}, Action::Error, "go with --web"},
        {{QStringLiteral("--metrics"), QStringLiteral("9570")}, Action::Error, "--metrics needs"},
        {{QStringLiteral("--add-user"), QStringLiteral("jana"), QStringLiteral("--role"),
          QStringLiteral("operator"), QStringLiteral("--users"), QStringLiteral("/tmp/u")},
         Action::AddUser,
         ""},
        {{QStringLiteral("--add-user"), QStringLiteral("jana"), QStringLiteral("--role"),
          QStringLiteral("root")},
         Action::Error,
         "--role viewer, operator or admin"},
        {{QStringLiteral("--add-user"), QStringLiteral("ja:na"), QStringLiteral("--role"),
          QStringLiteral("viewer")},
         Action::Error,
         "not 'ja:na'"},
        {{QStringLiteral("--role"), QStringLiteral("viewer")}, Action::Error, "go with --add-user"},
    };
    for (const Case& c : cases) {
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle")} + c.args, QStringLiteral("1.3.0.7"));
        const std::string args = c.args.join(u' ').toStdString();
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart)))
            << args << ": " << r.Text.toStdString();
    }
    const TCommandLineResult r =
        ParseCommandLine({QStringLiteral("brantle"), QStringLiteral("--add-user"),
                          QStringLiteral("jana"), QStringLiteral("--role"), QStringLiteral("admin"),
                          QStringLiteral("--users"), QStringLiteral("/tmp/u")},
                         QStringLiteral("1.3.0.7"));
    EXPECT_EQ(r.Options.AddUserName, QStringLiteral("jana"));
    EXPECT_EQ(r.Options.AddUserRole, QStringLiteral("admin"));
    EXPECT_EQ(r.Options.Web.UsersFile, QStringLiteral("/tmp/u"));
    const TCommandLineResult w =
        ParseCommandLine({QStringLiteral("brantle"), s, QStringLiteral("127.0.0.1:8080"),
                          QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:9570"),
                          QStringLiteral("--web-users"), QStringLiteral("/etc/u")},
                         QStringLiteral("1.3.0.7"));
    const TCompositionOptions composed = CompositionOptions(w.Options);
    EXPECT_EQ(composed.Web.Address, QStringLiteral("127.0.0.1:8080"));
    EXPECT_EQ(composed.Web.MetricsAddress, QStringLiteral("127.0.0.1:9570"));
    EXPECT_EQ(composed.Web.UsersFile, QStringLiteral("/etc/u"));
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.remove(QStringLiteral("DISPLAY"));
        program.setProcessEnvironment(env);
        program.setProgram(QStringLiteral(BRANTLE_EXECUTABLE));
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }
    // Runs the program to its end; returns the exit code.
    int run(const QStringList& args) {
        program.setArguments(args);
        program.start();
        EXPECT_TRUE(program.waitForFinished(20000)) << args.join(u' ').toStdString();
        out = QString::fromLocal8Bit(program.readAllStandardOutput());
        err = QString::fromLocal8Bit(program.readAllStandardError());
        return program.exitCode();
    }

    QTemporaryDir config;
    QProcess program;
    QString out, err;
};

TEST_F(ProgramTest, VersionHelpAndBadPortsWithoutADisplay) {
    EXPECT_EQ(run({QStringLiteral("--version")}), 0);
    EXPECT_EQ(out, QStringLiteral("Brantle 1.3.0.7\n")) << "the FileVersion of the embedded block";
    EXPECT_EQ(run({QStringLiteral("--help")}), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("--port <N>"))) << out.toStdString();
    for (const char* bad : {"0", "70000", "x"}) {
        EXPECT_EQ(run({QStringLiteral("--port"), QLatin1String(bad)}), 2) << bad;
        EXPECT_TRUE(
            err.contains(QStringLiteral("--port needs a TCP port number from 1 to 65535, not '%1'.")
                             .arg(QLatin1String(bad))))
            << err.toStdString();
        EXPECT_TRUE(out.isEmpty());
    }
}

TEST_F(ProgramTest, AStationOnTheGivenPortIsPolled) {
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::AnyIPv4, 0));
        port = probe.serverPort();
    }
    program.setArguments({QStringLiteral("--port"), QString::number(port)});
    program.start();
    ASSERT_TRUE(program.waitForStarted(10000));

    QTcpSocket station;
    QByteArray received;
    QObject::connect(&station, &QTcpSocket::readyRead, [&] { received += station.readAll(); });
    // The program needs a moment to listen: retry until it accepts.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (station.state() == QAbstractSocket::ConnectedState)
                return true;
            station.abort();
            station.connectToHost(QStringLiteral("127.0.0.1"), port);
            return station.waitForConnected(200);
        },
        15000));
    const QByteArray inGet("\x02"
                           "0144"
                           "04X0000"
                           "47\x03");
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= inGet.size(); }, 10000));
    EXPECT_EQ(received.left(inGet.size()), inGet);
}

} // namespace

// The options for several nodes reach the controller and the bridge; the
// proxy networks are read as CIDR, a bare address being a network of one.
TEST(CommandLine, SeveralNodesOptionsAndTheirErrors) {
    using Action = TCommandLineResult::Action;
    const QString pp = QStringLiteral("--proxy-protocol");
    const QString tp = QStringLiteral("--trusted-proxy");
    struct Case {
        QStringList args;
        Action action;
        QStringList networks; // as QHostAddress::parseSubnet gives them back, "address/length"
        bool reusePort;
        const char* node;
        const char* textPart;
    };
    const QString mqtt = QStringLiteral("--mqtt");
    const QString url = QStringLiteral("mqtt://broker");
    const Case cases[] = {
        {{}, Action::Run, {}, false, "", ""},
        {{QStringLiteral("--reuse-port")}, Action::Run, {}, true, "", ""},
        {{pp, tp, QStringLiteral("192.0.2.0/24"), tp, QStringLiteral("fd00::/64")},
         Action::Run,
         {QStringLiteral("192.0.2.0/24"), QStringLiteral("fd00::/64")},
         false, "", ""},
        {{pp, tp, QStringLiteral("10.0.0.5")}, Action::Run, {QStringLiteral("10.0.0.5/32")}, false,
         "", ""},
        {{pp, tp, QStringLiteral("fd00::5")}, Action::Run, {QStringLiteral("fd00::5/128")}, false,
         "", ""},
        {{pp}, Action::Error, {}, false, "", "--proxy-protocol needs at least one --trusted-proxy"},
        {{tp, QStringLiteral("10.0.0.0/8")}, Action::Error, {}, false, "",
         "--trusted-proxy goes with --proxy-protocol"},
        {{pp, tp, QStringLiteral("10.0.0.0/33")}, Action::Error, {}, false, "", "not '10.0.0.0/33'"},
        {{pp, tp, QStringLiteral("proxy.example")}, Action::Error, {}, false, "",
         "not 'proxy.example'"},
        {{pp, tp, QString()}, Action::Error, {}, false, "", "--trusted-proxy needs a network"},
        {{mqtt, url, QStringLiteral("--node"), QStringLiteral("plant-a")}, Action::Run, {}, false,
         "plant-a", ""},
        {{mqtt, url, QStringLiteral("--node"), QStringLiteral("a/b")}, Action::Error, {}, false, "",
         "node name"},
        {{mqtt, url, QStringLiteral("--node"), QStringLiteral("a+")}, Action::Error, {}, false, "",
         "node name"},
        {{mqtt, url, QStringLiteral("--node"), QString()}, Action::Error, {}, false, "",
         "--node needs a name"},
    };
    for (const Case& c : cases) {
        const std::string args = c.args.join(u' ').toStdString();
        const TCommandLineResult r = ParseCommandLine(
            QStringList{QStringLiteral("brantle"), QStringLiteral("--headless")} + c.args,
            QStringLiteral("1.3.0.7"));
        EXPECT_EQ(r.action, c.action) << args << ": " << r.Text.toStdString();
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.textPart))) << args << ": " << r.Text.toStdString();
        if (r.action != Action::Run)
            continue;
        const TCompositionOptions o = CompositionOptions(r.Options);
        QStringList networks;
        for (const auto& [address, length] : o.Controller.TrustedProxies)
            networks << address.toString() + u'/' + QString::number(length);
        EXPECT_EQ(networks, c.networks) << args;
        EXPECT_EQ(o.Controller.ProxyProtocol, !c.networks.isEmpty()) << args;
        EXPECT_EQ(o.Controller.ReusePort, c.reusePort) << args;
        EXPECT_EQ(o.Mqtt.node, QLatin1String(c.node)) << args;
    }
}
