#pragma once

#include "plc/command_logic.h"

#include <QMetaType>
#include <QString>
#include <array>
#include <cstdint>

// Names one station connection for as long as the controller runs; never
// reused, 0 for none (in classic mode: every station).
using TStationId = std::uint32_t;
// Names one queued command; never reused, never 0.
using TCommandId = std::uint64_t;

// Who asked for a command. Stored with every switch in the history, so keep
// the names stable.
enum class TCommandOrigin : std::uint8_t {
    Panel,     // the window's input/output panel
    Terminal,  // text typed into the traffic terminal
    Mqtt,      // a set message on the broker
    Web,       // the HTTP API
    AlarmRule, // an alarm's action
    Schedule,  // the controller's own actualization
};

enum class TCommandAction : std::uint8_t {
    ReadInputs,
    ReadOutputs,
    SwitchOutput,
};

struct TCommandRequest {
    // In fleet mode the station it goes to; classic mode sends to every
    // station and ignores it.
    TStationId station = 0;
    TCommandAction action = TCommandAction::ReadInputs;
    // For SwitchOutput: Y0..Y3 and the level asked for.
    int output = 0;
    bool value = false;
    TCommandOrigin origin = TCommandOrigin::Schedule;
    // The person behind it where one is known (a web login, a broker user).
    QString user;
};

// How a command ended. Copyable, so that a subscriber on another thread
// gets it through a queued connection.
struct TCommandResult {
    TCommandId id = 0;
    TCommandRequest request;
    // The connection whose reply decided it (in classic mode one of many);
    // 0 when none did.
    TStationId answeredBy = 0;
    // Its station key once the reply had shown its number (the reply that
    // decided it may have been the first to show it).
    QString answeredKey;
    bool ok = false;
    TCmdFailure reason = TCmdFailure::None;
    // Sends for NoReply, the digit for ErrorDigit.
    int detail = 0;
    // Levels read by a successful read.
    std::array<std::int32_t, 4> values{};
    // "done", or the reason in words ("no reply after 10 sends").
    QString text;
};

// "panel", "terminal", "mqtt", "web", "alarm", "schedule".
QString CommandOriginName(TCommandOrigin origin);
// The command's name as its terminal lines give it: "InGet", "OutGet", "OutSet".
QString CommandActionName(TCommandAction action);
// A value's tooltip: "X0 = 1, read 125 s ago", with " (stale: not confirmed
// since)" when stale, or "X0: not read yet" while readAt is 0; in the
// language of the run, as it is only shown.
QString ValueAgeText(const QString& element, int value, qint64 readAt, qint64 now, bool stale);
// The reason in words, as results and the history show it. Always English:
// the history, the log and the broker keep it, and programs read it there.
QString CommandFailureText(TCmdFailure reason, int detail);
// The same in the language of the run, for the window to show.
QString CommandFailureShownText(TCmdFailure reason, int detail);

Q_DECLARE_METATYPE(TCommandRequest)
Q_DECLARE_METATYPE(TCommandResult)
