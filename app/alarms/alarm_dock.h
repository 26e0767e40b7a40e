#pragma once

#include "alarms/alarm.h"

#include <QDockWidget>
#include <QIdentityProxyModel>
#include <QPointer>
#include <QString>
#include <utility>
#include <vector>

class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;
class QTimer;
class QTreeView;

namespace alarms {
class AlarmEngine;
class AlarmModel;
} // namespace alarms

// What the alarm list looks like: priority colours, an unacknowledged
// alarm blinking, times as the operator reads them. The blinking is a flag
// the view asks for at paint time, so that a blink repaints what is on the
// screen and never touches the model underneath (ten thousand rows in a
// flood).
class TAlarmListProxy : public QIdentityProxyModel {
    Q_OBJECT
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // The half of the blink in which unacknowledged rows show their colour.
    bool blinkOn() const { return m_blinkOn; }
    void setBlinkOn(bool on) { m_blinkOn = on; }

    // A legible background for each priority, 1 (most urgent) to 4.
    static QColor PriorityColour(int priority);

private:
    bool m_blinkOn = true;
};

// The alarm list as a dock of the main window: the engine's alarms, most
// urgent first (grouped by cause in a flood), and the operator's
// acknowledgements, which go to the engine as requests from the panel with
// the operator's login name. It keeps the main window's title counting the
// alarms that wait for acknowledgement.
class TAlarmDock : public QDockWidget {
    Q_OBJECT
public:
    static constexpr int BlinkIntervalMs = 500;

    TAlarmDock(alarms::AlarmEngine* engine, QMainWindow* parent);
    ~TAlarmDock() override;

    // Checkable "Alarms" action for the main window's menu.
    QAction* toggleAction() const;

    // Alarms that wait for acknowledgement (unacknowledged and
    // returned-unacknowledged).
    int unacknowledgedCount() const { return m_unacknowledged; }
    // The title a main window whose own title is base shows with count
    // alarms waiting; base itself at none.
    static QString TitleFor(const QString& base, int count);

    // Who acknowledges: the login name of the operator.
    QString user() const { return m_user; }
    void setUser(const QString& user) { m_user = user; }

    // Acknowledges the selected alarms (a cause's row: every alarm below
    // it), every alarm in the list, or every alarm of the selected row's
    // station. Each returns how many were acknowledged.
    int acknowledgeSelected();
    int acknowledgeAll();
    int acknowledgeStation();

    // The main window put this dock back where it was: its first show
    // keeps that place instead of the default one below the main window.
    void keepRestoredPlace() { m_placed = true; }

    alarms::AlarmModel* model() const { return m_model; }
    TAlarmListProxy* proxy() const { return m_proxy; }
    QTreeView* tree() const { return m_tree; }

signals:
    void unacknowledgedCountChanged(int count);

protected:
    void showEvent(QShowEvent* event) override;

private:
    using AlarmId = std::pair<QString, QString>; // key, element
    std::vector<AlarmId> idsUnder(const QModelIndex& index) const;
    std::vector<AlarmId> selectedIds() const;
    int acknowledge(const std::vector<AlarmId>& ids);
    void summaryChanged();
    void blink();
    void rememberSelection();
    void restoreSelection();
    void updateButtons();
    void contextMenu(const QPoint& at);

    QPointer<alarms::AlarmEngine> m_engine;
    alarms::AlarmModel* m_model;
    TAlarmListProxy* m_proxy;
    QTreeView* m_tree = nullptr;
    QLabel* m_count = nullptr;
    QPushButton* m_ackSelected = nullptr;
    QPushButton* m_ackStation = nullptr;
    QPushButton* m_ackAll = nullptr;
    QTimer* m_blink;
    QString m_user;
    QString m_baseTitle;
    int m_unacknowledged = 0;
    bool m_placed = false;
    // Across a rebuild of the model: what was selected and which causes
    // were open.
    std::vector<AlarmId> m_keptSelection;
    QStringList m_keptOpen;
};
