#pragma once

#include "controller/command_request.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// What the stations table shows of one station, as plain values, so that the
// table can compare a new reading with the shown one and repaint only rows
// that changed.
struct TStationRowValues {
    TStationId id = 0;         // the connection the row shows
    int station = -1;          // station number seen in replies; -1 before the first
    QString key;               // "<number>_<ip>" or "id:<identity>"; empty before the first reply
    QString name;              // from the station list; empty: none
    QString address;           // "ip:port"
    qint64 connectedSince = 0; // ms since the epoch
    qint64 lastReplyAt = 0;    // ms since the epoch; 0 = no reply yet
    quint32 requests = 0;
    quint32 validReplies = 0;
    quint32 timeouts = 0;
    quint32 badFrames = 0;
    QString lastFailure;      // "<command>: <reason>"; empty while none failed
    qint64 lastFailureAt = 0; // ms since the epoch
    qint64 inputsReadAt = 0;  // ms since the epoch of the last good read; 0 never
    qint64 outputsReadAt = 0;
    quint32 rttLastMs = 0;
    quint32 rttMaxMs = 0;
    double rttMeanMs = 0;
    quint64 bytesIn = 0;
    quint64 bytesOut = 0;
    std::array<std::int8_t, 4> inputs{-1, -1, -1, -1}; // 0/1, -1 not read yet
    std::array<std::int8_t, 4> outputs{-1, -1, -1, -1};
    std::array<bool, 4> inputFailed{};
    std::array<bool, 4> outputFailed{};

    bool operator==(const TStationRowValues&) const = default;
};

// One row per connected station. Updates are compared with what is shown and
// collected; changed rows are announced together at most every
// UpdateIntervalMs, so a table of 10,000 stations does not repaint for every
// reply. The reply age column is announced once a second as one range.
class TStationsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColStation,
        ColName,
        ColAddress,
        ColConnectedSince,
        ColLastReply,
        ColSuccess,
        ColRttLast,
        ColRttMean,
        ColRttMax,
        ColBytesIn,
        ColBytesOut,
        ColTimeouts,
        ColBadFrames,
        ColLastFailure,
        ColX0,
        ColY0 = ColX0 + 4,
        ColumnCount = ColY0 + 4,
    };
    // Numbers to sort by (display texts would sort "10" before "9").
    static constexpr int SortRole = Qt::UserRole;
    // The row's TStationId.
    static constexpr int IdRole = Qt::UserRole + 1;
    // The most urgent priority (1..4) among the station's alarms that wait
    // for acknowledgement; 0: none.
    static constexpr int AlarmRole = Qt::UserRole + 2;
    static constexpr int UpdateIntervalMs = 250;

    explicit TStationsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Adds the station or, when its connection is shown, takes the new values.
    // A new station's row comes at the end of this event-loop turn (or at
    // flushChanges), together with the others that arrive in the same turn:
    // after a network outage thousands reconnect at once, and one
    // announcement for all of them keeps the table (and a sorting proxy) from
    // doing its work once per row.
    void updateStation(const TStationRowValues& values);
    // The row goes at the end of this event-loop turn (or at flushChanges),
    // together with the others that leave in the same turn: a cell going
    // down takes thousands of stations at once, and one announcement per
    // run of adjacent rows keeps that from costing the whole table per row.
    // rowOf() forgets the connection at once.
    void removeStation(TStationId id);
    int rowOf(TStationId id) const;
    const TStationRowValues* station(int row) const;
    // The row's texts in one case-folded string, for filtering. The reply
    // age is left out: it changes every second and is no thing to look for.
    const QString& searchText(int row) const;

    // The station's alarm on element waits for acknowledgement with this
    // priority (0: it does not). Kept by station key, so that a station
    // answers from a set rather than from the whole alarm list when it is
    // painted; the marks are announced with the other changes.
    void setAlarm(const QString& key, const QString& element, int priority);
    int alarmOf(const QString& key) const;
    // What the station list calls an element of a station ("Door open");
    // empty: nothing.
    void setLabels(std::function<QString(const QString& key, const QString& element)> labels) {
        m_labels = std::move(labels);
    }

    // Announces the collected changes and removes the rows of stations that
    // left, now (the timers do it otherwise).
    void flushChanges();
    // The clock the reply age is measured with (ms since the epoch); tests
    // replace it.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    // A value read longer ago than this is drawn as stale (0: never).
    void setStaleAfterMs(qint64 ms) { m_staleAfterMs = ms; }
    bool isStale(qint64 readAt) const {
        return m_staleAfterMs > 0 && readAt != 0 && m_clock() - readAt > m_staleAfterMs;
    }

private:
    QVariant display(const TStationRowValues& v, int column) const;
    QString toolTip(const TStationRowValues& v, int column) const;
    void announceChanged();
    void removeLeaving();
    void insertArriving();
    QVariant sortValue(const TStationRowValues& v, int column) const;

    std::vector<TStationRowValues> m_rows;
    QHash<TStationId, int> m_index;
    std::vector<int> m_changed; // rows changed since the last announcement
    std::vector<bool> m_isChanged;
    // Built when first asked for after a change; empty means not built.
    mutable std::vector<QString> m_search;
    // Rows of stations that left, still shown until the removal pass.
    std::vector<int> m_leaving;
    // Stations that arrived, not shown yet, and where each is among them.
    std::vector<TStationRowValues> m_arriving;
    QHash<TStationId, std::size_t> m_arrivingAt;
    QTimer m_removal;
    QTimer m_flush;
    QTimer m_ageTick;
    std::function<qint64()> m_clock;
    qint64 m_staleAfterMs = 0;
    // Station key to its waiting alarms: element to priority.
    QHash<QString, QHash<QString, int>> m_alarms;
    bool m_alarmsChanged = false;
    std::function<QString(const QString&, const QString&)> m_labels;
};
