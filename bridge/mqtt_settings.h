#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace bridge {

// Where and how the bridge reaches its broker. The password never comes from
// the command line: it is read from a file or the environment (see
// LoadCredentials) and is never written to any log.
struct BrokerSettings {
    QString host;
    int port = 1883;
    bool tls = false;
    QString username;
    QString password;
    QString caFile;   // certificate authority for TLS; empty = the system's store
    QString clientId; // empty = "brantle-<host name>-<pid>"
    int keepaliveSeconds = 30;
};

// Parses "mqtt://[user@]host[:port]" or "mqtts://[user@]host[:port]" (default
// ports 1883 and 8883). A password in the URL is refused: a command line is
// visible to every user of the machine.
std::optional<BrokerSettings> ParseBrokerUrl(const QString& url, QString* error);

// Fills username/password from a file ("user" on the first line, "password" on
// the second; a single line is only the password) when passwordFile is not
// empty, otherwise from BRANTLE_MQTT_USERNAME / BRANTLE_MQTT_PASSWORD.
bool LoadCredentials(BrokerSettings& settings, const QString& passwordFile, QString* error);

// What the user chooses for the bridge, on the command line or the settings
// page. It names where the password is, never the password itself, so it may
// be stored and shown.
struct MqttOptions {
    QString url;    // empty: the bridge is off
    QString prefix; // empty: DefaultPrefix()
    bool discovery = false;
    QString discoveryPrefix; // empty: DefaultDiscoveryPrefix() ("homeassistant")
    bool readOnly = false;
    QString passwordFile; // empty: BRANTLE_MQTT_USERNAME / BRANTLE_MQTT_PASSWORD
    QString caFile;       // empty: the system's certificate store
    // --node: this process's name among several on one broker and prefix;
    // empty: the one node, named after the host, with the single-node topics.
    QString node;
    bool operator==(const MqttOptions&) const = default;
};

// Checks what can be checked without connecting: the address, the prefixes and
// that the named files can be read. An empty url is valid (the bridge is off).
bool CheckMqttOptions(const MqttOptions& options, QString* error);

// A node name is one topic level: not empty, no '/', '+' or '#'.
bool ValidNodeName(const QString& node);

// Stored choices with the command line's on top: a value given there
// replaces the stored one, a switch given there turns it on.
MqttOptions OverrideMqttOptions(MqttOptions stored, const MqttOptions& given);

} // namespace bridge
