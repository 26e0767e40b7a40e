#include "history/history_event.h"

namespace history {

QString EventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Connected:
        return QStringLiteral("connected");
    case EventKind::Disconnected:
        return QStringLiteral("disconnected");
    case EventKind::InputChanged:
        return QStringLiteral("input");
    case EventKind::OutputChanged:
        return QStringLiteral("output");
    case EventKind::OutputSwitched:
        return QStringLiteral("switched");
    case EventKind::CommandFailed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("unknown");
}

} // namespace history
