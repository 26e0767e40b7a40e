/*
 * Validates and merges the MQTT bridge options. ParseBrokerUrl turns a broker address into
 * BrokerSettings. LoadCredentials then fills in the user name and password from a file or from
 * environment variables. CheckMqttOptions checks the node name, the prefixes, the broker address
 * and the readability of the named files. OverrideMqttOptions lays options given later over stored
 * ones. Every failing check writes a message through the error pointer and reports failure.
 */
#include "bridge/mqtt_settings.h"

#include <algorithm>

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace bridge {

std::optional<BrokerSettings> ParseBrokerUrl(const QString& text, QString* error) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QStringLiteral("mqtt") && scheme != QStringLiteral("mqtts"))) {
        *error =
            QStringLiteral("MQTT broker address \"%1\" is not of the form mqtt://host[:port] or "
                           "mqtts://host[:port]")
                .arg(text);
        return std::nullopt;
    }
    if (url.host().isEmpty()) {
        *error = QStringLiteral("MQTT broker address \"%1\" has no host").arg(text);
        return std::nullopt;
    }
    if (!url.password().isEmpty()) {
        *error = QStringLiteral(
            "MQTT broker address must not carry a password (other users can read a command "
            "line); give it in a file (--mqtt-password-file) or in BRANTLE_MQTT_PASSWORD");
        return std::nullopt;
    }
    if (!url.path().isEmpty() && url.path() != QStringLiteral("/")) {
        *error =
            QStringLiteral(
                "MQTT broker address \"%1\" has a path; the topic prefix is set with --mqtt-prefix")
                .arg(text);
        return std::nullopt;
    }
    BrokerSettings s;
    s.tls = scheme == QStringLiteral("mqtts");
    s.host = url.host();
    s.port = url.port(s.tls ? 8883 : 1883);
    if (s.port < 1 || s.port > 65535) {
        *error = QStringLiteral("MQTT broker port %1 is out of range").arg(s.port);
        return std::nullopt;
    }
    // This may be empty; LoadCredentials can override it later.
    s.username = url.userName();
    return s;
}

// Without a file, a non-empty BRANTLE_MQTT_USERNAME replaces the user name. The password is always
// set from BRANTLE_MQTT_PASSWORD, even when that variable is empty.
bool LoadCredentials(BrokerSettings& settings, const QString& passwordFile, QString* error) {
    if (passwordFile.isEmpty()) {
        const QString user = qEnvironmentVariable("BRANTLE_MQTT_USERNAME");
        if (!user.isEmpty())
            settings.username = user;
        settings.password = qEnvironmentVariable("BRANTLE_MQTT_PASSWORD");
        return true;
    }
    QFile file(passwordFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("MQTT password file %1 cannot be read: %2")
                     .arg(passwordFile, file.errorString());
        return false;
    }
    QStringList lines;
    // Lines are trimmed and blank ones dropped, so a trailing newline or CRLF endings do not add
    // lines.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (!l.isEmpty())
            lines.append(l);
    }
    if (lines.isEmpty() || lines.size() > 2) {
        *error =
            QStringLiteral(
                "MQTT password file %1 must hold the password, or the user name and the password "
                "on two lines")
                .arg(passwordFile);
        return false;
    }
    // One line sets only the password and keeps the existing user name. Two lines set the user
    // name and then the password.
    if (lines.size() == 2)
        settings.username = lines[0];
    settings.password = lines.last();
    return true;
}

namespace {

// Succeeds only for a regular file the process can read, so a directory path fails.
bool readable(const QString& path, const char* what, QString* error) {
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable())
        return true;
    *error = QStringLiteral("MQTT %1 %2 cannot be read").arg(QLatin1String(what), path);
    return false;
}

} // namespace

// Excludes '/' and the MQTT wildcards '+' and '#', so the name can be used as one topic level. The
// 64 limit counts UTF-16 code units.
bool ValidNodeName(const QString& node) {
    return !node.isEmpty() && node.size() <= 64 && !node.contains(QLatin1Char('/')) &&
           !node.contains(QLatin1Char('+')) && !node.contains(QLatin1Char('#')) &&
           std::all_of(node.cbegin(), node.cend(), [](QChar c) { return c.isPrint() && !c.isSpace(); });
}

bool CheckMqttOptions(const MqttOptions& options, QString* error) {
    // An empty node name is allowed and is not validated.
    if (!options.node.isEmpty() && !ValidNodeName(options.node)) {
        *error = QStringLiteral("MQTT node name \"%1\" must be 1 to 64 printable characters "
                                "without spaces, /, + or #")
                     .arg(options.node.left(64));
        return false;
    }
    for (const auto& [prefix, what] : {std::pair{options.prefix, "topic prefix"},
                                       std::pair{options.discoveryPrefix, "discovery prefix"}}) {
        if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#'))) {
            *error = QStringLiteral("MQTT %1 %2 must not contain + or #")
                         .arg(QLatin1String(what), prefix);
            return false;
        }
    }
    // With no broker address, the password and certificate authority files are not checked.
    if (options.url.isEmpty())
        return true;
    // The parsed settings are discarded; only the validity check and its error message are used
    // here.
    if (!ParseBrokerUrl(options.url, error))
        return false;
    if (!options.passwordFile.isEmpty() && !readable(options.passwordFile, "password file", error))
        return false;
    if (!options.caFile.isEmpty() && !readable(options.caFile, "certificate authority file", error))
        return false;
    return true;
}

// Any non-empty string field in given replaces the stored one. The flags are ORed, so given can
// switch discovery or readOnly on but never off.
MqttOptions OverrideMqttOptions(MqttOptions stored, const MqttOptions& given) {
    for (auto member : {&MqttOptions::url, &MqttOptions::prefix, &MqttOptions::discoveryPrefix,
                        &MqttOptions::passwordFile, &MqttOptions::caFile, &MqttOptions::node})
        if (!(given.*member).isEmpty())
            stored.*member = given.*member;
    stored.discovery = stored.discovery || given.discovery;
    stored.readOnly = stored.readOnly || given.readOnly;
    return stored;
}

} // namespace bridge
