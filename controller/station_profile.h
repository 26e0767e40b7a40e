#pragma once

#include <QString>
#include <functional>

// What the operator's list of stations says about one station: the number
// its requests carry and the name it is shown under. A station the list does
// not name keeps number 1, as every station had before there was a list.
struct TStationProfile {
    int number = 1;
    QString name;
    // True when a list entry matched; the rest are the defaults then.
    bool listed = false;

    bool operator==(const TStationProfile&) const = default;
};

// Finds the profile of a connection from its host (IP address or device)
// and the identity its greeting gave (empty: none).
using TStationProfileSource =
    std::function<TStationProfile(const QString& host, const QString& identity)>;
