#pragma once

#include "registry/station_registry.h"

#include <QDialog>
#include <QPointer>
#include <array>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

// Edits one entry of the station list: name, location, notes, what the
// elements are called, when it counts as offline and its element alarms.
// Saving writes the whole list through the registry (atomically, keeping
// what the file holds beyond this dialog); a list that cannot be saved says
// why in the dialog, which stays open with the operator's input.
class TStationEditor : public QDialog {
    Q_OBJECT
public:
    // The entry that matches host and identity, or a new one for them (with
    // number as its station number) when the list has none.
    TStationEditor(registry::StationRegistry* stations, const QString& host,
                   const QString& identity, int number, QWidget* parent = nullptr);

    // The entry as the dialog shows it now.
    registry::Entry entry() const;
    // Saves; false with the reason shown (and returned in error).
    bool save(QString* error = nullptr);

    // The last save's fault, empty after a good one.
    QString errorText() const;

    QLineEdit* nameEdit() const { return m_name; }
    QLineEdit* locationEdit() const { return m_location; }
    QPlainTextEdit* notesEdit() const { return m_notes; }
    QLineEdit* labelEdit(int element) const { return m_labels[std::size_t(element)]; }
    QSpinBox* offlineEdit() const { return m_offline; }
    QTableWidget* alarmTable() const { return m_alarms; }
    QPushButton* addAlarmButton() const { return m_addAlarm; }
    QPushButton* removeAlarmButton() const { return m_removeAlarm; }

    void accept() override;

private:
    void addAlarmRow(const registry::AlarmRule& rule);

    QPointer<registry::StationRegistry> m_stations;
    registry::Entry m_entry;
    // Where the entry is in the list; -1 for a new one.
    int m_index = -1;
    QLineEdit* m_name;
    QLineEdit* m_location;
    QPlainTextEdit* m_notes;
    // X0..X3, Y0..Y3.
    std::array<QLineEdit*, 8> m_labels{};
    QSpinBox* m_offline;
    QTableWidget* m_alarms;
    QPushButton* m_addAlarm;
    QPushButton* m_removeAlarm;
    QLabel* m_error;
    QDialogButtonBox* m_buttons;
};
