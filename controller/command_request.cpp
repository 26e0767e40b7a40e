#include "command_request.h"

QString CommandOriginName(TCommandOrigin origin) {
    switch (origin) {
    case TCommandOrigin::Panel:
        return QStringLiteral("panel");
    case TCommandOrigin::Terminal:
        return QStringLiteral("terminal");
    case TCommandOrigin::Mqtt:
        return QStringLiteral("mqtt");
    case TCommandOrigin::Web:
        return QStringLiteral("web");
    case TCommandOrigin::AlarmRule:
        return QStringLiteral("alarm");
    case TCommandOrigin::Schedule:
        return QStringLiteral("schedule");
    }
    return {};
}

QString CommandFailureText(TCmdFailure reason, int detail) {
    switch (reason) {
    case TCmdFailure::None:
        return {};
    case TCmdFailure::NoReply:
        return QStringLiteral("no reply after %1 sends").arg(detail);
    case TCmdFailure::BadChecksum:
        return QStringLiteral("reply with a bad checksum");
    case TCmdFailure::ErrorDigit:
        return detail < 0 ? QStringLiteral("reply with an error digit that is no hex digit")
                          : QStringLiteral("error digit %1").arg(detail);
    case TCmdFailure::BadReply:
        return QStringLiteral("reply rejected");
    case TCmdFailure::Refused:
        return QStringLiteral("refused: no station to send it to");
    case TCmdFailure::StationLeft:
        return QStringLiteral("the station disconnected before it answered");
    case TCmdFailure::ModeSwitch:
        return QStringLiteral("dropped by a change of mode");
    }
    return {};
}
