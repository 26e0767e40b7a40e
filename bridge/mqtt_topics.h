#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace bridge {

// The topic layout under a prefix (default "brantle/<host name>"):
//   <prefix>/status                       "online" / "offline" (retained, last will)
//   <prefix>/stations/<key>/X0 .. X3      inputs "0"/"1" (retained)
//   <prefix>/stations/<key>/Y0 .. Y3      outputs "0"/"1" (retained)
//   <prefix>/stations/<key>/state         JSON link record (retained)
//   <prefix>/stations/<key>/availability  "online" / "offline" (retained)
//   <prefix>/stations/<key>/event         "connected" / "disconnected" JSON events
//   <prefix>/stations/<key>/Yn/set        commands in: "1" or "0"
//   <prefix>/stations/<key>/Yn/result     outcome of each command (JSON)
// <key> is the controller's station key (station_key.h), "<number>_<host>"
// (e.g. "1_10.64.3.17"), so a modem that reconnects from a new port keeps its
// topics.
QString DefaultPrefix();
// Where home-automation systems look for discovery configurations unless
// told otherwise.
QString DefaultDiscoveryPrefix();

// Element names "X0".."X3", "Y0".."Y3".
QString ElementName(QChar type, int number);

struct SetTopic {
    QString stationKey;
    int output = -1; // 0..3
};

// Recognises <prefix>/stations/<key>/Y<n>/set; error says why another topic
// under the subscription is not a command.
std::optional<SetTopic> ParseSetTopic(const QString& prefix, const QString& topic, QString* error);

// "1" and "0" only; anything else (including "", "on", "2", long junk) is refused.
std::optional<bool> ParseSetPayload(const QByteArray& payload, QString* error);

// A printable, bounded excerpt of a payload for messages.
QString PayloadExcerpt(const QByteArray& payload);

} // namespace bridge
