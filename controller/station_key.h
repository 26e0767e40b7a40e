#pragma once

#include <QString>

// The one naming rule for stations. A connection is named by its
// TStationId while it lasts; a station is named across its connections by
// its key, "<number>_<host>": the station number its replies carry and the
// address (or line device) it reaches us from. The key is a topic level on
// the broker, a file-name part and the history's station column, so the
// host is written without characters that have a meaning there:
//   - "/", "+", "#" and white space become "_" (a device "/dev/ttyUSB0"
//     is "_dev_ttyUSB0");
//   - an IPv6 address writes its colons as "-" ("fd00::7" is "fd00--7"),
//     which no IPv4 address or device name contains, so the two forms
//     cannot clash.
namespace station_key {

QString Host(const QString& address);
// Empty while the number is unknown (negative).
QString Of(int number, const QString& address);
// A connection that never showed its number: "?_<host>".
QString Unknown(const QString& address);
// A station that named itself in a greeting: "id:<identity>", with the
// identity written as a host is (above) and cut at 64 characters. Several
// stations behind one address (a carrier's NAT) keep keys of their own this
// way. Empty for an empty identity.
QString Identity(const QString& identity);
// The identity in a key made by Identity, empty for any other key.
QString IdentityOf(const QString& key);

} // namespace station_key
