/*
 * Builds a dialog over one entry of the station registry. The constructor copies the matching
 * entry, or starts a new one from the identity or the host, and fills the widgets from it. entry()
 * reads the widgets back into a copy, and save() writes that copy into the registry's current
 * list. accept(), reached through Save, closes the dialog only when save() succeeds; otherwise the
 * fault stays in the red label and the input is kept. m_entry holds the last saved state and is
 * what save() matches against, so edits in the dialog never change which list entry gets replaced.
 */
#include "station_editor.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// AlarmColumns is not a column; it is the column count the table is created with.
enum AlarmColumn { ElementColumn, ValueColumn, PriorityColumn, TextColumn, AlarmColumns };

// Indices 0..7 map to X0..X3 and then Y0..Y3, e.g. 5 gives "Y" + 5 % 4 = "Y1".
QString elementName(int i) {
    return (i < 4 ? QStringLiteral("X") : QStringLiteral("Y")) + QString::number(i % 4);
}

// Entries are matched as the registry matches them: by identity, else by
// address.
bool sameStation(const registry::Entry& a, const registry::Entry& b) {
    // With a non-empty identity only the identities decide and addresses are ignored; with both
    // identities empty they compare equal, so the addresses decide.
    return a.id == b.id && (!a.id.isEmpty() || a.address == b.address);
}

} // namespace

TStationEditor::TStationEditor(registry::StationRegistry* stations, const QString& host,
                               const QString& identity, int number, QWidget* parent)
    : QDialog(parent), m_stations(stations) {
    setObjectName(QStringLiteral("StationEditor"));
    // A null registry skips the lookup and starts a new entry. The index is the found pointer's
    // offset into Current().entries.
    if (const registry::Entry* found = stations ? stations->Find(host, identity) : nullptr) {
        m_entry = *found;
        m_index = int(found - stations->Current().entries.constData());
    } else {
        // A new entry gets either the identity or the host address, never both, so sameStation
        // later matches it the same way.
        if (identity.isEmpty())
            m_entry.address = host;
        else
            m_entry.id = identity;
        // A negative number, e.g. -1, falls back to station number 1.
        m_entry.number = number >= 0 ? number : 1;
    }
    const QString who = m_entry.id.isEmpty() ? m_entry.address
                                             : tr("identity %1").arg(m_entry.id);
    setWindowTitle(tr("Station %1").arg(who));

    m_name = new QLineEdit(m_entry.name, this);
    m_name->setObjectName(QStringLiteral("edtName"));
    m_location = new QLineEdit(m_entry.location, this);
    m_location->setObjectName(QStringLiteral("edtLocation"));
    m_notes = new QPlainTextEdit(m_entry.notes, this);
    m_notes->setObjectName(QStringLiteral("edtNotes"));
    m_notes->setTabChangesFocus(true);
    // Four text lines tall plus 12 px for the frame and margins.
    m_notes->setFixedHeight(m_notes->fontMetrics().lineSpacing() * 4 + 12);
    m_offline = new QSpinBox(this);
    m_offline->setObjectName(QStringLiteral("spnOfflineAfter"));
    // Thirty days in seconds, 2592000, is the upper bound. The minimum 0 is shown as the special
    // text, so 0 means no offline alarm.
    m_offline->setRange(0, 30 * 24 * 3600);
    m_offline->setSuffix(tr(" s"));
    m_offline->setSpecialValueText(tr("no offline alarm"));
    m_offline->setValue(m_entry.offlineAfterS);
    m_offline->setToolTip(tr("An offline alarm after this long without a valid reply"));

    auto* form = new QFormLayout;
    form->addRow(tr("&Name:"), m_name);
    form->addRow(tr("&Location:"), m_location);
    form->addRow(tr("N&otes:"), m_notes);
    form->addRow(tr("O&ffline after:"), m_offline);

    auto* labels = new QGroupBox(tr("What the elements are called"), this);
    auto* grid = new QGridLayout(labels);
    // Row i % 4 and column (i / 4) * 2 put X0..X3 in columns 0–1 and Y0..Y3 in columns 2–3. For
    // example, i = 6 (Y2) puts its caption in row 2, column 2 and its edit in column 3.
    for (int i = 0; i < 8; ++i) {
        const QString element = elementName(i);
        auto* edit = new QLineEdit(m_entry.labels.value(element), labels);
        edit->setObjectName(QStringLiteral("edtLabel") + element);
        auto* caption = new QLabel(element, labels);
        caption->setBuddy(edit);
        grid->addWidget(caption, i % 4, (i / 4) * 2);
        grid->addWidget(edit, i % 4, (i / 4) * 2 + 1);
        m_labels[std::size_t(i)] = edit;
    }

    auto* alarms = new QGroupBox(tr("Element alarms"), this);
    m_alarms = new QTableWidget(0, AlarmColumns, alarms);
    m_alarms->setObjectName(QStringLiteral("tblAlarmRules"));
    m_alarms->setHorizontalHeaderLabels({tr("Element"), tr("Value"), tr("Priority"), tr("Text")});
    m_alarms->horizontalHeader()->setStretchLastSection(true);
    m_alarms->verticalHeader()->hide();
    m_alarms->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (const registry::AlarmRule& rule : std::as_const(m_entry.alarms))
        addAlarmRow(rule);
    m_addAlarm = new QPushButton(tr("A&dd alarm"), alarms);
    m_addAlarm->setObjectName(QStringLiteral("btnAddAlarm"));
    m_removeAlarm = new QPushButton(tr("&Remove alarm"), alarms);
    m_removeAlarm->setObjectName(QStringLiteral("btnRemoveAlarm"));
    // A new rule starts on X0 with AlarmRule's other defaults, and the cursor goes to its text
    // cell for typing.
    connect(m_addAlarm, &QPushButton::clicked, this, [this] {
        registry::AlarmRule rule;
        rule.element = QStringLiteral("X0");
        addAlarmRow(rule);
        m_alarms->setCurrentCell(m_alarms->rowCount() - 1, TextColumn);
    });
    // With no current row, currentRow() is -1 and nothing is removed.
    connect(m_removeAlarm, &QPushButton::clicked, this, [this] {
        const int row = m_alarms->currentRow();
        if (row >= 0)
            m_alarms->removeRow(row);
    });
    auto* alarmButtons = new QHBoxLayout;
    alarmButtons->addWidget(m_addAlarm);
    alarmButtons->addWidget(m_removeAlarm);
    alarmButtons->addStretch(1);
    auto* alarmLayout = new QVBoxLayout(alarms);
    alarmLayout->addWidget(m_alarms, 1);
    alarmLayout->addLayout(alarmButtons);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("lblError"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_error->hide();

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Save goes through this class's accept(), so the dialog closes only after a successful save.
    connect(m_buttons, &QDialogButtonBox::accepted, this, &TStationEditor::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(labels);
    layout->addWidget(alarms, 1);
    layout->addWidget(m_error);
    layout->addWidget(m_buttons);
    resize(560, 620);
}

void TStationEditor::addAlarmRow(const registry::AlarmRule& rule) {
    // Each row holds widgets in the first three cells and an item in the text cell; entry() casts
    // the cell widgets back on exactly this layout.
    const int row = m_alarms->rowCount();
    m_alarms->insertRow(row);
    auto* element = new QComboBox(m_alarms);
    for (int i = 0; i < 8; ++i)
        element->addItem(elementName(i));
    // The combo is not editable, so an element name not in the list leaves it on its first item,
    // X0.
    element->setCurrentText(rule.element);
    m_alarms->setCellWidget(row, ElementColumn, element);
    auto* value = new QSpinBox(m_alarms);
    // QSpinBox clamps out-of-range stored values into 0..1 for the value and 1..4 for the
    // priority.
    value->setRange(0, 1);
    value->setValue(rule.value);
    m_alarms->setCellWidget(row, ValueColumn, value);
    auto* priority = new QSpinBox(m_alarms);
    priority->setRange(1, 4);
    priority->setValue(rule.priority);
    priority->setToolTip(tr("1 most urgent .. 4"));
    m_alarms->setCellWidget(row, PriorityColumn, priority);
    m_alarms->setItem(row, TextColumn, new QTableWidgetItem(rule.text));
}

registry::Entry TStationEditor::entry() const {
    // The copy starts from m_entry, so fields the dialog does not show, such as identity, address
    // and number, are carried over unchanged.
    registry::Entry e = m_entry;
    e.name = m_name->text().trimmed();
    e.location = m_location->text().trimmed();
    e.notes = m_notes->toPlainText();
    e.offlineAfterS = m_offline->value();
    e.labels.clear();
    // Labels are trimmed, and empty ones are left out of the map rather than stored as empty
    // strings.
    for (int i = 0; i < 8; ++i)
        if (const QString label = m_labels[std::size_t(i)]->text().trimmed(); !label.isEmpty())
            e.labels.insert(elementName(i), label);
    e.alarms.clear();
    // Rules keep the table's row order. For example, a row on Y1 with no text, where Y1 is
    // labelled "Door", gets the text "Door"; with Y1 unlabelled it gets "Y1".
    for (int row = 0; row < m_alarms->rowCount(); ++row) {
        registry::AlarmRule rule;
        rule.element = static_cast<QComboBox*>(m_alarms->cellWidget(row, ElementColumn))->currentText();
        rule.value = static_cast<QSpinBox*>(m_alarms->cellWidget(row, ValueColumn))->value();
        rule.priority = static_cast<QSpinBox*>(m_alarms->cellWidget(row, PriorityColumn))->value();
        const QTableWidgetItem* text = m_alarms->item(row, TextColumn);
        rule.text = text ? text->text().trimmed() : QString();
        // Without a text the alarm is called what its element is called.
        if (rule.text.isEmpty())
            rule.text = e.labels.value(rule.element, rule.element);
        e.alarms.append(rule);
    }
    return e;
}

bool TStationEditor::save(QString* error) {
    QString fault;
    if (!m_stations) {
        fault = tr("There is no station list to save to.");
    } else {
        // The list as it is now: the file may have changed while the dialog
        // was open, and only this entry is the operator's to change.
        registry::Registry list = m_stations->Current();
        const registry::Entry edited = entry();
        qsizetype at = -1;
        // The loop does not stop at the first match, so if the list holds duplicates, the last
        // matching entry is the one replaced.
        for (qsizetype i = 0; i < list.entries.size(); ++i)
            if (sameStation(list.entries[i], m_entry))
                at = i;
        if (at >= 0)
            list.entries[at] = edited;
        else
            list.entries.append(edited);
        QString why;
        // m_entry and m_index change only after a successful save, so a failed save leaves the
        // next attempt matching the same entry. An appended entry's index is the list's new size
        // minus one.
        if (m_stations->Save(list, &why)) {
            m_entry = edited;
            m_index = int(at >= 0 ? at : list.entries.size() - 1);
        } else {
            fault = tr("The station list could not be saved: %1").arg(why);
        }
    }
    // An empty fault clears and hides the label, which is why errorText() is empty after a good
    // save.
    m_error->setText(fault);
    m_error->setVisible(!fault.isEmpty());
    if (error)
        *error = fault;
    return fault.isEmpty();
}

QString TStationEditor::errorText() const {
    return m_error->text();
}

void TStationEditor::accept() {
    // When save() fails, the dialog stays open with the fault shown and every field as typed.
    if (save())
        QDialog::accept();
}
