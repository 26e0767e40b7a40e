/*
 * Turns command enums and outcomes into text. It gives fixed names for origins and actions, a
 * tooltip for how old a read value is, and a failure reason either as English words for storage or
 * in the run's language for display. Both failure functions share one table of untranslated words
 * and one rule for filling in the detail, so the stored and shown texts differ only by
 * translation.
 */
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
    // Reached only for a value outside the enumerators, which gives an empty string.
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
    // The age is clamped at 0, so a readAt later than now shows 0 s, then cut to whole seconds:
    // now - readAt = 125900 ms gives 125.
    return QCoreApplication::translate("ValueAge", "%1 = %2, read %3 s ago%4")
        .arg(element)
        .arg(value)
        .arg(std::max<qint64>(0, now - readAt) / 1000)
        .arg(stale ? QCoreApplication::translate("ValueAge", " (stale: not confirmed since)") : QString());
}

namespace {

// The reasons' words, marked for translation; the history, the log and the
// broker keep them untranslated.
const char* reasonWords(TCmdFailure reason, int detail) {
    // QT_TRANSLATE_NOOP only marks a literal for extraction and yields it unchanged, so every
    // string returned here is English. For ErrorDigit, a negative detail selects words without a
    // placeholder.
    switch (reason) {
    case TCmdFailure::None:
        return nullptr;
    case TCmdFailure::NoReply:
        return QT_TRANSLATE_NOOP("CommandFailure", "no reply after %1 sends");
    case TCmdFailure::BadChecksum:
        return QT_TRANSLATE_NOOP("CommandFailure", "reply with a bad checksum");
    case TCmdFailure::ErrorDigit:
        return detail < 0
                   ? QT_TRANSLATE_NOOP("CommandFailure",
                                       "reply with an error digit that is no hex digit")
                   : QT_TRANSLATE_NOOP("CommandFailure", "error digit %1");
    case TCmdFailure::BadReply:
        return QT_TRANSLATE_NOOP("CommandFailure", "reply rejected");
    case TCmdFailure::Refused:
        return QT_TRANSLATE_NOOP("CommandFailure", "refused: no station to send it to");
    case TCmdFailure::StationLeft:
        return QT_TRANSLATE_NOOP("CommandFailure", "the station disconnected before it answered");
    case TCmdFailure::ModeSwitch:
        return QT_TRANSLATE_NOOP("CommandFailure", "dropped by a change of mode");
    }
    return nullptr;
}

QString withDetail(const QString& words, TCmdFailure reason, int detail) {
    // Fills %1 for NoReply whatever the detail, and otherwise only for a detail of 0 or more. For
    // example, NoReply with 10 gives "no reply after 10 sends".
    return words.contains(u"%1") && (reason == TCmdFailure::NoReply || detail >= 0)
               ? words.arg(detail)
               : words;
}

} // namespace

QString CommandFailureText(TCmdFailure reason, int detail) {
    const char* words = reasonWords(reason, detail);
    // fromLatin1 keeps the words untranslated, so this text is English in every run.
    return words ? withDetail(QString::fromLatin1(words), reason, detail) : QString();
}

QString CommandFailureShownText(TCmdFailure reason, int detail) {
    const char* words = reasonWords(reason, detail);
    // Looks the words up in the CommandFailure context, the same one they were marked in, then
    // fills in the detail by the same rule.
    return words ? withDetail(QCoreApplication::translate("CommandFailure", words), reason, detail)
                 : QString();
}
