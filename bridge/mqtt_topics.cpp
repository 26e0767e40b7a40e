#include "bridge/mqtt_topics.h"

#include <QHostInfo>
#include <QStringList>

namespace bridge {

QString DefaultPrefix() {
    QString host = QHostInfo::localHostName();
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    return QStringLiteral("brantle/") + host;
}

QString DefaultDiscoveryPrefix() {
    return QStringLiteral("homeassistant");
}

QString ElementName(QChar type, int number) {
    return QString(type) + QString::number(number);
}

std::optional<SetTopic> ParseSetTopic(const QString& prefix, const QString& topic, QString* error) {
    const QString stations = prefix + QStringLiteral("/stations/");
    if (!topic.startsWith(stations)) {
        *error = QStringLiteral("topic %1 is not under %2").arg(topic, stations);
        return std::nullopt;
    }
    const QStringList levels = topic.mid(stations.size()).split(QLatin1Char('/'));
    if (levels.size() != 3 || levels[2] != QStringLiteral("set") || levels[0].isEmpty()) {
        *error = QStringLiteral("topic %1 is not <station>/Y<n>/set").arg(topic);
        return std::nullopt;
    }
    const QString& element = levels[1];
    if (element.size() != 2 || element[0] != QLatin1Char('Y') || element[1] < QLatin1Char('0') ||
        element[1] > QLatin1Char('3')) {
        *error = QStringLiteral("%1 is not a switchable output (Y0..Y3)").arg(element.left(32));
        return std::nullopt;
    }
    return SetTopic{levels[0], element[1].digitValue()};
}

std::optional<bool> ParseSetPayload(const QByteArray& payload, QString* error) {
    if (payload == "1")
        return true;
    if (payload == "0")
        return false;
    *error = QStringLiteral("payload %1 is not \"1\" or \"0\"").arg(PayloadExcerpt(payload));
    return std::nullopt;
}

QString PayloadExcerpt(const QByteArray& payload) {
    constexpr int MaxShown = 24;
    QString shown;
    for (char c : payload.left(MaxShown)) {
        const auto u = static_cast<unsigned char>(c);
        shown += (u >= 0x20 && u < 0x7F)
                     ? QString(QLatin1Char(c))
                     : QStringLiteral("<#%1>").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    QString text = QLatin1Char('"') + shown + QLatin1Char('"');
    if (payload.size() > MaxShown)
        text += QStringLiteral(" (%1 bytes)").arg(payload.size());
    return text;
}

} // namespace bridge
