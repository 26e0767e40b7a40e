#pragma once

#include "command_request.h"

#include <QMetaType>
#include <QString>
#include <array>
#include <cstdint>

// How far a value can be trusted.
enum class TValueQuality : std::uint8_t {
    Unknown, // never read on this connection
    Fresh,   // the last read (or switch) of it succeeded
    Stale,   // read once, but the station has left since
    Failed,  // the last command that read or switched it got no valid reply
};

// What the controller knows of one station connection, copied when it
// changed. A value, never a view: a subscriber on another thread keeps it
// as long as it likes.
struct TStationSnapshot {
    enum Change : std::uint32_t {
        Joined = 1u << 0,
        Left = 1u << 1,
        // The station number (and with it the key) became known or changed.
        Key = 1u << 2,
        Inputs = 1u << 3,
        Outputs = 1u << 4,
        // Counters and round-trip times of the link record (bytes sent and
        // received included).
        Link = 1u << 5,
        // The station list's entry for it (name, request number) changed.
        Profile = 1u << 6,
    };

    TStationId id = 0;
    // What changed since the snapshot before (Change bits, or-ed).
    std::uint32_t changed = 0;
    // Counts the snapshots of one controller: later ones are greater.
    std::uint64_t sequence = 0;

    // "<number>_<ip>" (or "<number>_<device>"), the name of the station
    // across reconnections; empty until a valid reply showed the number.
    QString key;
    // "ip:port", or the device of a line station.
    QString address;
    // The IP address (or the device) alone, and the remote port (0 for a line).
    QString host;
    quint16 port = 0;
    int number = -1;
    bool listed = false;
    // From the station list: the name it is shown under (empty: none), the
    // number its requests carry, and whether an entry matched it.
    QString name;
    int requestNumber = 1;
    bool registered = false;
    // What its greeting named it, empty without one.
    QString identity;

    std::array<std::int32_t, 4> inputs{};
    std::array<std::int32_t, 4> outputs{};
    // Ms since the epoch of the last good read, 0 never.
    qint64 inputsReadAt = 0;
    qint64 outputsReadAt = 0;
    std::array<TValueQuality, 4> inputQuality{};
    std::array<TValueQuality, 4> outputQuality{};

    // Ms since the epoch when it connected.
    qint64 connectedSince = 0;
    quint64 bytesIn = 0;
    quint64 bytesOut = 0;
    quint32 requestsSent = 0;
    quint32 validReplies = 0;
    quint32 badFrames = 0;
    quint32 lateReplies = 0;
    quint32 timeouts = 0;
    quint32 lastRttMs = 0;
    quint32 maxRttMs = 0;
    double meanRttMs = 0;
    qint64 lastReplyAt = 0;
    // The last command that failed: "<command>: <reason>", and when (ms
    // since the epoch); empty and 0 while none has.
    QString lastFailure;
    // The same in the language of the run, for the window to show.
    QString lastFailureShown;
    qint64 lastFailureAt = 0;
};

Q_DECLARE_METATYPE(TStationSnapshot)
