#pragma once

#include "bridge/mqtt_settings.h"
#include "composition/composition.h"
#include "i18n/language.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// What the program is told on its command line. Each option is a member with
// the value the program uses when the option is not given.
struct TCommandLineOptions {
    int Port = 5700;        // --port N
    // --listen ADDRESS: the local address to listen on; every address,
    // IPv4 and IPv6, when not given.
    QHostAddress ListenAddress{QHostAddress::Any};
    // --proxy-protocol: stations come through balancers that send a PROXY
    // header; only from the networks given by --trusted-proxy CIDR.
    bool ProxyProtocol = false;
    std::vector<std::pair<QHostAddress, int>> TrustedProxies;
    bool ReusePort = false; // --reuse-port: share the station port with other processes
    QString SerialDevice;   // --serial DEVICE: also poll a station on this serial line
    int SerialBaud = 19200; // --baud N
    bool Fleet = false;     // --fleet
    bool Headless = false;  // --headless
    bool NoEpoll = false;   // --no-epoll: Qt's event dispatcher for the stations
    bool Traffic = false;   // --traffic: every frame to the service's standard output
    QString LogFile;        // --log FILE
    // --log-folder DIR: the continuous log of the service; "none" turns it
    // off. Empty = the default folder (the service's state directory, or the
    // user's data folder, + "/logs").
    QString LogFolder;
    // --mqtt URL and the --mqtt-* options; in the window they override the
    // stored MQTT settings for this run.
    bridge::MqttOptions Mqtt;
    // The station history: on by default (--no-history), in HistoryFile
    // (--history FILE; empty = the user's data folder), rows kept for
    // HistoryDays days (--history-days N; 0 keeps everything). HistoryFile
    // may be a postgresql:// URL (without a password, which comes from
    // --history-password-file FILE or the environment).
    bool History = true;
    QString HistoryFile;
    QString HistoryPasswordFile;
    int HistoryDays = 90;
    // --stations FILE: the station list (names, numbers, alarm rules); empty
    // = stations.json in the configuration folder (the service's state
    // directory under systemd).
    QString StationsFile;
    // --greeting REGEX: the greeting a station may name itself with; empty
    // = the list's "greeting", or none.
    QString Greeting;
    // --web ADDRESS:PORT and the --web-... options, --metrics ADDRESS:PORT.
    web::WebOptions Web;
    // --language cs|en; the system locale chooses when not given.
    std::optional<i18n::Language> Language;
    // --add-user NAME --role ROLE [--users FILE]: what AddUser acts on.
    QString AddUserName;
    QString AddUserRole;
};

struct TCommandLineResult {
    enum Action {
        Run,     // start with Options
        Help,    // print Text to standard output, exit 0
        Version, // likewise
        AddUser, // store a web user (password on standard input), exit 0
        Error    // print Text to standard error, exit 2
    };
    Action action = Run;
    TCommandLineOptions Options;
    QString Text;
};

// What runs beside the station controller, as the command line asks.
TCompositionOptions CompositionOptions(const TCommandLineOptions& options);

// Parses arguments (the program's name first). fileVersion is what --version
// prints. Options of the windowing toolkit itself (-platform, -style, ...)
// are accepted and left to it.
TCommandLineResult ParseCommandLine(const QStringList& arguments, const QString& fileVersion);
