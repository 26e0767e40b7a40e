#pragma once

#include "alarm.h"

#include <QAbstractItemModel>
#include <QPointer>
#include <QString>
#include <vector>

class QTimer;

namespace alarms {

class AlarmEngine;

// The alarm list as a view shows it: every alarm that is raised or shelved,
// most urgent first. In a flood (AlarmEngine::Flooding) the top level
// groups them by cause, one row per cause ("Offline: 2,143 stations") with
// its alarms below; otherwise the alarms are the top level. Rebuilt from the
// engine at most once per event-loop turn after a change, so that ten
// thousand alarms raised at once cost one rebuild; once a rebuild takes
// SlowRefreshMs or more, no sooner than LaterWhenSlowMs after a change. No
// widgets: the window's dock sets it on a tree view.
class AlarmModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column {
        PriorityColumn,
        StationColumn,
        AlarmColumn,
        StateColumn,
        RaisedColumn,
        AcknowledgedColumn,
        ByColumn,
        ColumnCount
    };
    enum Role {
        KeyRole = Qt::UserRole + 1, // the station key
        ElementRole,                // "X2", "offline", "commands"
        StateRole,                  // AlarmState as int
        PriorityRole,
        GroupRole, // true on a cause's row
    };

    static constexpr int SlowRefreshMs = 10;
    static constexpr int LaterWhenSlowMs = 250;

    explicit AlarmModel(AlarmEngine* engine, QObject* parent = nullptr);
    ~AlarmModel() override;

    // Takes the engine's alarms now (the model also does so by itself).
    void Refresh();
    bool Grouped() const { return m_grouped; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // A state in words, in the language of the run (StateName is the word
    // the broker and the history keep).
    static QString StateText(AlarmState state);
    // What a cause is called on its group row.
    static QString CauseOf(const Alarm& alarm);

private:
    struct Group {
        QString cause;
        int priority = 4;
        std::vector<Alarm> alarms;
    };

    QVariant alarmData(const Alarm& alarm, int column, int role) const;
    QVariant groupData(const Group& group, int column, int role) const;

    QPointer<AlarmEngine> m_engine;
    QTimer* m_later;
    bool m_grouped = false;
    // Ungrouped: one group whose alarms are the top level.
    std::vector<Group> m_groups;
};

} // namespace alarms
