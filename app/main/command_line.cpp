#include "command_line.h"

#include "composition/serial_station.h"

#include "comm/socket_layer.h"
#include "history/history_postgres.h"
#include "web/auth.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace {

// Qt's own options that take a value (QGuiApplication and QApplication read
// them); listed so that the parser lets them through to Qt.
const char* const ToolkitOptionsWithValue[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
const char* const ToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// A TCP port from 1 to 65535; 0 would let the system choose one, which no
// station could know.
bool parsePort(const QString& text, int& port) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

struct MqttCommandLine {
    QCommandLineOption url{QStringLiteral("mqtt"),
                           QStringLiteral("Publish the stations to the MQTT broker at URL "
                                          "(mqtt://[user@]host[:port] or mqtts://...) and take "
                                          "output commands from it."),
                           QStringLiteral("URL")};
    QCommandLineOption prefix{QStringLiteral("mqtt-prefix"),
                              QStringLiteral("Topics under P instead of brantle/<host name>."),
                              QStringLiteral("P")};
    QCommandLineOption discovery{
        QStringLiteral("mqtt-discovery"),
        QStringLiteral("Also publish home-automation discovery messages.")};
    QCommandLineOption discoveryPrefix{
        QStringLiteral("mqtt-discovery-prefix"),
        QStringLiteral("Publish the discovery messages under P instead of homeassistant."),
        QStringLiteral("P")};
    QCommandLineOption readOnly{QStringLiteral("mqtt-read-only"),
                                QStringLiteral("Refuse every output command from the broker.")};
    QCommandLineOption passwordFile{
        QStringLiteral("mqtt-password-file"),
        QStringLiteral("Read the broker password (or the user name and the password, on two "
                       "lines) from FILE; without it BRANTLE_MQTT_USERNAME and "
                       "BRANTLE_MQTT_PASSWORD are used."),
        QStringLiteral("FILE")};
    QCommandLineOption caFile{
        QStringLiteral("mqtt-ca-file"),
        QStringLiteral("Check the broker's certificate (mqtts://) against the authority in FILE "
                       "instead of the system's."),
        QStringLiteral("FILE")};
    QCommandLineOption node{
        QStringLiteral("node"),
        QStringLiteral("With --mqtt: this process is node NAME of several on one broker and "
                       "prefix: its own status topic <prefix>/nodes/NAME/status, commands only "
                       "for the stations it holds (default: the only node, named after the "
                       "host)."),
        QStringLiteral("NAME")};
};

MqttCommandLine AddMqttOptions(QCommandLineParser& parser) {
    MqttCommandLine o;
    parser.addOptions(
        {o.url, o.prefix, o.discovery, o.discoveryPrefix, o.readOnly, o.passwordFile, o.caFile, o.node});
    return o;
}

bool ReadMqttOptions(const QCommandLineParser& parser, const MqttCommandLine& o, bool headless,
                     bridge::MqttOptions& out, QString& error) {
    out.url = parser.value(o.url);
    out.prefix = parser.value(o.prefix);
    out.discovery = parser.isSet(o.discovery);
    out.discoveryPrefix = parser.value(o.discoveryPrefix);
    out.readOnly = parser.isSet(o.readOnly);
    out.passwordFile = parser.value(o.passwordFile);
    out.caFile = parser.value(o.caFile);
    out.node = parser.value(o.node);
    if (parser.isSet(o.node) && out.node.isEmpty()) {
        error = QStringLiteral("--node needs a name");
        return false;
    }
    if (parser.isSet(o.url) && out.url.isEmpty()) {
        error = QStringLiteral("--mqtt needs a broker address such as mqtt://host:1883");
        return false;
    }
    // The window may keep a broker in its settings; the service has only
    // its command line.
    if (headless && out.url.isEmpty() && out != bridge::MqttOptions{}) {
        error = QStringLiteral("the --mqtt-... options go with --mqtt");
        return false;
    }
    return bridge::CheckMqttOptions(out, &error);
}

// Days of history to keep: 0 (everything) or more, up to about a
// thousand years so that the cut-off stays a sensible date.
bool parseDays(const QString& text, int& days) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > 366'000)
        return false;
    days = value;
    return true;
}

} // namespace

TCommandLineResult ParseCommandLine(const QStringList& arguments, const QString& fileVersion) {
    TCommandLineResult result;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Brantle: server for PLC stations that connect over TCP."));
    // Qt's own options are single-dash words (-platform offscreen).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Listen for stations on TCP port N (1 to 65535) instead of 5700."),
        QStringLiteral("N"));
    parser.addOption(port);
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Listen for stations on the local ADDRESS only: an IPv4 address, an IPv6 "
                       "address (:: is every IPv6 address), or * for every address, IPv4 and "
                       "IPv6, which is the default."),
        QStringLiteral("ADDRESS"));
    parser.addOption(listen);
    const QCommandLineOption proxyProtocol(
        QStringLiteral("proxy-protocol"),
        QStringLiteral("Stations come through load balancers that send a PROXY header (version 1 "
                       "or 2) first; a station is known by the source address the header gives. "
                       "Needs --trusted-proxy."));
    const QCommandLineOption trustedProxy(
        QStringLiteral("trusted-proxy"),
        QStringLiteral("With --proxy-protocol: take connections from the balancers in CIDR "
                       "(192.0.2.0/24, fd00::/64, 10.0.0.5); may be given more than once. Any "
                       "other connection is closed."),
        QStringLiteral("CIDR"));
    const QCommandLineOption reusePort(
        QStringLiteral("reuse-port"),
        QStringLiteral("Share the station port with other Brantle processes on this machine "
                       "that also give --reuse-port (SO_REUSEPORT); the system spreads new "
                       "stations over them."));
    parser.addOptions({proxyProtocol, trustedProxy, reusePort});
    AddSerialOptions(parser);
    const QCommandLineOption fleet(QStringLiteral("fleet"),
                                   QStringLiteral("Give every station its own command cycle."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window, in fleet mode, writing the terminal lines to "
                       "standard output; SIGTERM or SIGINT stops it, SIGHUP reopens its log "
                       "files."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Also write the terminal lines to FILE."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption logFolder(
        QStringLiteral("log-folder"),
        QStringLiteral(
            "With --headless: keep the continuous log (rotating files, 10 x 10 MB) in DIR; "
            "\"none\" turns it off. Default: $STATE_DIRECTORY/logs, or logs in the user's "
            "data folder."),
        QStringLiteral("DIR"));
    const QCommandLineOption traffic(
        QStringLiteral("traffic"),
        QStringLiteral("With --headless: write every frame to standard output too, not only "
                       "the events (connections, failures, alarms, the service's state). The "
                       "log files keep everything either way."));
    const QCommandLineOption historyFile(
        QStringLiteral("history"),
        QStringLiteral("Keep the station history in the SQLite file FILE instead of "
                       "history.sqlite in the user's data folder, or in the PostgreSQL database "
                       "postgresql://user@host:port/database (no password in the URL)."),
        QStringLiteral("FILE"));
    const QCommandLineOption historyPasswordFile(
        QStringLiteral("history-password-file"),
        QStringLiteral("Read the password for the --history database from the first line of "
                       "FILE (else BRANTLE_HISTORY_PASSWORD, PGPASSWORD or ~/.pgpass)."),
        QStringLiteral("FILE"));
    const QCommandLineOption noHistory(QStringLiteral("no-history"),
                                       QStringLiteral("Keep no station history."));
    const QCommandLineOption historyDays(
        QStringLiteral("history-days"),
        QStringLiteral("Keep the station history for N days (default 90; 0 keeps everything)."),
        QStringLiteral("N"));
    const QCommandLineOption stations(
        QStringLiteral("stations"),
        QStringLiteral("Read the station list (names, station numbers, alarm rules) from the JSON "
                       "file FILE instead of stations.json in the configuration folder; it is "
                       "read again when it changes."),
        QStringLiteral("FILE"));
    const QCommandLineOption greeting(
        QStringLiteral("greeting"),
        QStringLiteral("Match the first bytes a station sends against the regular expression "
                       "REGEX (e.g. 'ID:(\\w+)\\r\\n'); its first capture names the station "
                       "(key id:<capture>)."),
        QStringLiteral("REGEX"));
    const QCommandLineOption language(
        QStringLiteral("language"),
        QStringLiteral("Speak LANGUAGE, cs (Czech) or en (English), instead of the language "
                       "the system's locale chooses (cs_* Czech, anything else English)."),
        QStringLiteral("LANGUAGE"));
    const QCommandLineOption noEpoll(
        QStringLiteral("no-epoll"),
        QStringLiteral("With --headless: run the station controller on Qt's own event "
                       "dispatcher instead of the epoll one (as QT_NO_EPOLL_DISPATCHER=1 does)."));
    parser.addOptions({fleet, headless, log, logFolder, traffic, historyFile, historyPasswordFile,
                       noHistory, historyDays,
                       stations, greeting, language, noEpoll});
    const MqttCommandLine mqtt = AddMqttOptions(parser);
    const QCommandLineOption web(
        QStringLiteral("web"),
        QStringLiteral("Serve the web dashboard and HTTP API on ADDRESS:PORT (127.0.0.1:8080, "
                       "[::1]:8080); plain HTTP only on loopback unless --web-insecure."),
        QStringLiteral("ADDRESS:PORT"));
    const QCommandLineOption webCert(QStringLiteral("web-cert"),
                                     QStringLiteral("Serve HTTPS with the PEM certificate FILE."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption webKey(QStringLiteral("web-key"),
                                    QStringLiteral("The PEM private key of --web-cert."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption webInsecure(
        QStringLiteral("web-insecure"),
        QStringLiteral("Allow plain HTTP on an address other than loopback."));
    const QCommandLineOption webUsers(
        QStringLiteral("web-users"),
        QStringLiteral("The web users file (default: $STATE_DIRECTORY/web-users, or "
                       "~/.config/Lum/Brantle/web-users)."),
        QStringLiteral("FILE"));
    const QCommandLineOption metrics(
        QStringLiteral("metrics"),
        QStringLiteral("Serve Prometheus metrics at http://ADDRESS:PORT/metrics, without login."),
        QStringLiteral("ADDRESS:PORT"));
    const QCommandLineOption addUser(
        QStringLiteral("add-user"),
        QStringLiteral("Add web user NAME (or change its role and password) with --role and "
                       "--users, reading the password from standard input, and exit."),
        QStringLiteral("NAME"));
    const QCommandLineOption role(QStringLiteral("role"),
                                  QStringLiteral("With --add-user: viewer, operator or admin."),
                                  QStringLiteral("ROLE"));
    const QCommandLineOption users(
        QStringLiteral("users"),
        QStringLiteral("With --add-user: the users file (as --web-users)."),
        QStringLiteral("FILE"));
    parser.addOptions({web, webCert, webKey, webInsecure, webUsers, metrics, addUser, role, users});
    for (const char* name : ToolkitOptionsWithValue) {
        QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    for (const char* name : ToolkitFlags) {
        QCommandLineOption o(QString::fromLatin1(name));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    const QString program = arguments.isEmpty() ? QStringLiteral("brantle") : arguments.first();
    auto fail = [&](const QString& text) {
        result.action = TCommandLineResult::Error;
        result.Text = program + QStringLiteral(": ") + text + u'\n';
        return result;
    };
    if (!parser.parse(arguments))
        return fail(parser.errorText() + QStringLiteral("\nTry '") + program +
                    QStringLiteral(" --help'."));
    if (parser.isSet(help)) {
        result.action = TCommandLineResult::Help;
        result.Text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = TCommandLineResult::Version;
        result.Text = QStringLiteral("Brantle ") + fileVersion + u'\n';
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(port) && !parsePort(parser.value(port), result.Options.Port))
        return fail(QStringLiteral("--port needs a TCP port number from 1 to 65535, not '%1'.")
                        .arg(parser.value(port)));
    if (parser.isSet(listen)) {
        const std::optional<QHostAddress> address = sockets::ListenAddress(parser.value(listen));
        if (!address || parser.value(listen).trimmed().isEmpty())
            return fail(QStringLiteral("--listen needs a numeric IPv4 or IPv6 address of this "
                                       "machine, or *, not '%1'.")
                            .arg(parser.value(listen)));
        result.Options.ListenAddress = *address;
    }
    result.Options.ProxyProtocol = parser.isSet(proxyProtocol);
    for (const QString& text : parser.values(trustedProxy)) {
        const QString t = text.trimmed();
        std::pair<QHostAddress, int> subnet = QHostAddress::parseSubnet(t);
        // A bare address is a network of one.
        if (!t.contains(u'/') && QHostAddress(t).protocol() != QAbstractSocket::UnknownNetworkLayerProtocol)
            subnet = {QHostAddress(t),
                      QHostAddress(t).protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
        if (subnet.second < 0 || subnet.first.isNull())
            return fail(QStringLiteral("--trusted-proxy needs a network such as 192.0.2.0/24 or "
                                       "fd00::/64, not '%1'.")
                            .arg(text.left(200)));
        result.Options.TrustedProxies.push_back(subnet);
    }
    if (result.Options.ProxyProtocol && result.Options.TrustedProxies.empty())
        return fail(QStringLiteral("--proxy-protocol needs at least one --trusted-proxy."));
    if (!result.Options.ProxyProtocol && !result.Options.TrustedProxies.empty())
        return fail(QStringLiteral("--trusted-proxy goes with --proxy-protocol."));
    result.Options.ReusePort = parser.isSet(reusePort);
    QString serialError;
    if (!ReadSerialOptions(parser, result.Options.SerialDevice, result.Options.SerialBaud,
                           serialError))
        return fail(serialError + u'.');
    result.Options.Fleet = parser.isSet(fleet);
    result.Options.Headless = parser.isSet(headless);
    result.Options.NoEpoll = parser.isSet(noEpoll);
    result.Options.LogFile = parser.value(log);
    result.Options.LogFolder = parser.value(logFolder);
    result.Options.Traffic = parser.isSet(traffic);
    QString mqttError;
    if (!ReadMqttOptions(parser, mqtt, result.Options.Headless, result.Options.Mqtt, mqttError))
        return fail(mqttError + u'.');
    result.Options.History = !parser.isSet(noHistory);
    if (parser.isSet(noHistory) && (parser.isSet(historyFile) || parser.isSet(historyDays) ||
                                    parser.isSet(historyPasswordFile)))
        return fail(QStringLiteral("--no-history cannot go with --history, --history-days or "
                                   "--history-password-file."));
    if (parser.isSet(historyFile)) {
        result.Options.HistoryFile = parser.value(historyFile);
        if (result.Options.HistoryFile.isEmpty())
            return fail(QStringLiteral("--history needs a file name."));
        QString why;
        if (history::IsPostgresUrl(result.Options.HistoryFile) &&
            !history::ParsePostgresUrl(result.Options.HistoryFile, &why))
            return fail(QStringLiteral("--history: %1.").arg(why));
    }
    if (parser.isSet(historyPasswordFile)) {
        result.Options.HistoryPasswordFile = parser.value(historyPasswordFile);
        if (!history::IsPostgresUrl(result.Options.HistoryFile))
            return fail(QStringLiteral(
                "--history-password-file goes with --history postgresql://..."));
        if (result.Options.HistoryPasswordFile.isEmpty())
            return fail(QStringLiteral("--history-password-file needs a file name."));
    }
    if (parser.isSet(historyDays) &&
        !parseDays(parser.value(historyDays), result.Options.HistoryDays))
        return fail(
            QStringLiteral("--history-days needs a number of days from 0 to 366000, not '%1'.")
                .arg(parser.value(historyDays)));
    if (parser.isSet(stations)) {
        result.Options.StationsFile = parser.value(stations);
        if (result.Options.StationsFile.isEmpty())
            return fail(QStringLiteral("--stations needs a file name."));
    }
    if (parser.isSet(greeting)) {
        result.Options.Greeting = parser.value(greeting);
        const QRegularExpression expression(result.Options.Greeting);
        if (result.Options.Greeting.isEmpty() || !expression.isValid())
            return fail(QStringLiteral("--greeting needs a regular expression, not '%1' (%2).")
                            .arg(result.Options.Greeting.left(200), expression.errorString()));
    }
    if (parser.isSet(language)) {
        result.Options.Language = i18n::FromName(parser.value(language));
        if (!result.Options.Language)
            return fail(QStringLiteral("--language needs cs or en, not '%1'.")
                            .arg(parser.value(language).left(200)));
    }
    web::WebOptions& w = result.Options.Web;
    w.Address = parser.value(web);
    w.CertFile = parser.value(webCert);
    w.KeyFile = parser.value(webKey);
    w.Insecure = parser.isSet(webInsecure);
    w.UsersFile = parser.value(webUsers);
    w.MetricsAddress = parser.value(metrics);
    if ((parser.isSet(web) && w.Address.isEmpty()) ||
        (parser.isSet(metrics) && w.MetricsAddress.isEmpty()))
        return fail(QStringLiteral("--web and --metrics need an ADDRESS:PORT."));
    if (const QString problem = web::CheckWebOptions(w); !problem.isEmpty())
        return fail(problem + u'.');
    if (parser.isSet(addUser)) {
        result.Options.AddUserName = parser.value(addUser);
        result.Options.AddUserRole = parser.value(role);
        if (!web::ValidUserName(result.Options.AddUserName))
            return fail(QStringLiteral("--add-user needs a name of 1 to 64 letters, digits, '.', "
                                       "'_' or '-', not '%1'.")
                            .arg(result.Options.AddUserName));
        if (!web::RoleFromName(result.Options.AddUserRole))
            return fail(QStringLiteral("--add-user needs --role viewer, operator or admin."));
        if (parser.isSet(users))
            w.UsersFile = parser.value(users);
        result.action = TCommandLineResult::AddUser;
        return result;
    }
    if (parser.isSet(role) || parser.isSet(users))
        return fail(QStringLiteral("--role and --users go with --add-user."));
    return result;
}

TCompositionOptions CompositionOptions(const TCommandLineOptions& options) {
    TCompositionOptions o;
    o.Controller.ListenAddress = options.ListenAddress;
    o.Controller.ProxyProtocol = options.ProxyProtocol;
    o.Controller.TrustedProxies = options.TrustedProxies;
    o.Controller.ReusePort = options.ReusePort;
    o.History = options.History;
    o.HistoryFile = options.HistoryFile;
    o.HistoryPasswordFile = options.HistoryPasswordFile;
    o.HistoryDays = options.HistoryDays;
    o.Mqtt = options.Mqtt;
    o.SerialDevice = options.SerialDevice;
    o.SerialBaud = options.SerialBaud;
    o.StationsFile = options.StationsFile;
    o.Controller.Greeting = options.Greeting;
    o.Web = options.Web;
    return o;
}
