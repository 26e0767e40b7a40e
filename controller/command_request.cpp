#include "command_request.h"

#include <QCoreApplication>
#include <algorithm>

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

QString CommandActionName(TCommandAction action) {
    switch (action) {
    case TCommandAction::ReadInputs:
        return QStringLiteral("InGet");
    case TCommandAction::ReadOutputs:
        return QStringLiteral("OutGet");
    case TCommandAction::SwitchOutput:
        return QStringLiteral("OutSet");
    }
    return {};
}

QString ValueAgeText(const QString& element, int value, qint64 readAt, qint64 now, bool stale) {
    if (readAt == 0)
        return QCoreApplication::translate("ValueAge", "%1: not read yet").arg(element);
    return QCoreApplication::translate("ValueAge", "%1 = %2, read %3 s ago%4")
        .arg(element)
        .arg(value)
        .arg(std::max<qint64>(0, now - readAt) / 1000)
        .arg(stale ? QCoreApplication::translate("ValueAge", " (stale: not confirmed since)") : QString());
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
