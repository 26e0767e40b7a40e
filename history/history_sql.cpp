/*
 * Reads the events table through Qt SQL and hands each row to a callback, and the CSV export is
 * built on that stream. SelectEvents prepares one query with bound values and adds the station
 * filter only for a non-empty station. eventAt maps columns by position, so the SELECT list and
 * eventAt must keep the same order. ExportEvents writes the header and then one CSV line per
 * event, and it commits the file only when every row was read and written.
 */
#include "history/history_sql.h"

#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace history::sql {

namespace {

// Columns are read by index 0 to 6 in the order of the SELECT in SelectEvents, so a change to one
// needs the same change in the other.
Event eventAt(const QSqlQuery& q) {
    Event e;
    e.timeMs = q.value(0).toLongLong();
    e.station = q.value(1).toString();
    e.address = q.value(2).toString();
    e.kind = EventKind(q.value(3).toInt());
    e.element = q.value(4).toString();
    e.value = q.value(5).toInt();
    e.detail = q.value(6).toString();
    return e;
}

} // namespace

bool SelectEvents(QSqlDatabase& db, const QString& station, qint64 fromMs, qint64 toMs,
                  QString* error, const std::function<bool(const Event&)>& each) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QString sql =
        QStringLiteral("SELECT time_ms, station, address, kind, element, value, detail FROM events "
                       "WHERE time_ms >= ? AND time_ms < ?");
    if (!station.isEmpty())
        sql += QStringLiteral(" AND station = ?");
    sql += QStringLiteral(" ORDER BY time_ms, id");
    bool ok = q.prepare(sql);
    if (ok) {
        q.addBindValue(fromMs);
        q.addBindValue(toMs);
        if (!station.isEmpty())
            q.addBindValue(station);
        ok = q.exec();
    }
    // Rows are read only when prepare and exec both succeeded. A false from each returns at once
    // and leaves error untouched, which ExportEvents uses to tell a stopped write from a failed
    // query.
    while (ok && q.next())
        if (!each(eventAt(q)))
            return false;
    if (!ok)
        *error = q.lastError().text();
    return ok;
}

bool ExportEvents(QSqlDatabase& db, const QString& station, qint64 fromMs, qint64 toMs,
                  const QString& fileName, const StationNames& names, qint64* rows,
                  QString* error) {
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(CsvHeader());
    *rows = 0;
    const bool ok = SelectEvents(db, station, fromMs, toMs, error, [&](const Event& e) {
        ++*rows;
        return file.write(CsvLine(e, names)) >= 0;
    });
    if (!ok) {
        // An empty error means the query ran and the stop came from a failed write, so the file's
        // own message is reported instead.
        if (error->isEmpty())
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace history::sql
