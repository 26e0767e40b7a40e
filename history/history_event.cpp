/*
 * Turns events into text: a fixed lower-case word for each kind, and one CSV record per event
 * whose columns follow CsvHeader's order. Each text column goes through csvField, which adds
 * quotes only when the content needs them.
 */
#include "history/history_event.h"

#include <QDateTime>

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
    case EventKind::AlarmChanged:
        return QStringLiteral("alarm");
    case EventKind::AlarmAcknowledged:
        return QStringLiteral("acknowledged");
    case EventKind::AlarmShelved:
        return QStringLiteral("shelved");
    }
    // Reached only for a number outside the enumerators. prepareSchema probes kind numbers and
    // skips those that come back as this word.
    return QStringLiteral("unknown");
}

namespace {

QByteArray csvField(const QString& text) {
    QByteArray bytes = text.toUtf8();
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') ||
        bytes.contains('\r')) {
        // Inner quotes are doubled before the field is wrapped. For example, a"b becomes a""b and
        // then "a""b".
        bytes.replace("\"", "\"\"");
        bytes = '"' + bytes + '"';
    }
    return bytes;
}

} // namespace

QByteArray CsvHeader() {
    return QByteArrayLiteral("time,station,kind,element,value,detail,name,label\r\n");
}

QByteArray CsvLine(const Event& e, const StationNames& names) {
    // The time column is formatted in UTC whatever the local zone is. For example, timeMs 0 gives
    // 1970-01-01T00:00:00.000Z.
    QByteArray out =
        QDateTime::fromMSecsSinceEpoch(e.timeMs, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
    out += ',' + csvField(e.station) + ',' + csvField(EventKindName(e.kind)) + ',' +
           csvField(e.element) + ',';
    // Any negative value leaves the column empty, so an event with no value (-1) shows two
    // adjacent commas there.
    if (e.value >= 0)
        out += QByteArray::number(e.value);
    out += ',' + csvField(e.detail) + ',' + csvField(names.names.value(e.station)) + ',';
    // Events without an element get an empty label column. A station or element missing from names
    // also gives empty text, because QHash::value returns a default string.
    if (!e.element.isEmpty())
        out += csvField(names.labels.value(e.station).value(e.element));
    out += "\r\n";
    return out;
}

} // namespace history
