#pragma once

// Reading events back through Qt SQL, shared by the backends whose tables
// have the same columns (events: time_ms, station, address, kind, element,
// value, detail, id). Internal to brantle_history.

#include "history/history_event.h"

#include <QSqlDatabase>
#include <QString>
#include <functional>

namespace history::sql {

// Calls each(event) for the events of a range, oldest first and in the order
// they were stored within a millisecond; stops early (false) when each does.
bool SelectEvents(QSqlDatabase& db, const QString& station, qint64 fromMs, qint64 toMs,
                  QString* error, const std::function<bool(const Event&)>& each);

// Writes the CSV through a temporary file that replaces fileName only when
// complete, so a failed export leaves no half file behind.
bool ExportEvents(QSqlDatabase& db, const QString& station, qint64 fromMs, qint64 toMs,
                  const QString& fileName, const StationNames& names, qint64* rows,
                  QString* error);

// Null strings would bind as SQL NULL; the columns hold empty texts instead.
inline QString NotNull(const QString& s) {
    return s.isNull() ? QStringLiteral("") : s;
}

} // namespace history::sql
