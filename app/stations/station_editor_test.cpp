// Editing the station list from the stations window, and the stations'
// rows marked while their alarms wait for acknowledgement.

#include "station_editor.h"

#include "alarms/alarm_engine.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"
#include "stations_model.h"
#include "stations_proxy.h"
#include "stations_window.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Fixture list. The first entry carries site_code, which the editor has no input for, so the save
// test can check that it survives. The second entry has only an address and a name, so the save
// test can check that an entry the editor did not open stays as it was.
const QByteArray ListJson = R"({"stations": [
  {"address": "10.0.0.1", "number": 3, "name": "North", "site_code": "N-17",
   "labels": {"X0": "Door"},
   "alarms": [{"element": "X0", "value": 1, "priority": 1, "text": "Door open"}]},
  {"address": "10.0.0.2", "name": "South"}]})";

// Writes the JSON under a fixed file name in the temporary folder and returns its path. A failed
// open is reported as a test failure, but the path is still returned, so the Open that follows is
// what stops the test.
QString writeList(const QTemporaryDir& dir, const QByteArray& json) {
    const QString path = dir.filePath(QStringLiteral("stations.json"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(json);
    return path;
}

// Builds the snapshot a controller would send for station id: host 10.0.0.<id>, port 4000, and key
// "1_" plus host. The acknowledgements in the alarm test use the same key. inputs must hold at
// least four characters: each '1' sets that input, anything else clears it, and all four are
// marked fresh.
TStationSnapshot snapshot(int id, const char* inputs) {
    TStationSnapshot s;
    s.id = TStationId(id);
    s.host = QStringLiteral("10.0.0.%1").arg(id);
    s.address = s.host + QStringLiteral(":4000");
    s.key = QStringLiteral("1_") + s.host;
    s.number = 1;
    s.listed = true;
    s.changed = TStationSnapshot::Joined | TStationSnapshot::Inputs;
    s.inputsReadAt = 1;
    s.lastReplyAt = 1;
    for (int e = 0; e < 4; ++e) {
        s.inputs[std::size_t(e)] = inputs[e] == '1';
        s.inputQuality[std::size_t(e)] = TValueQuality::Fresh;
    }
    return s;
}

} // namespace

TEST(StationEditor, SavesTheEntryToTheFileKeepingWhatItDoesNotShow) {
    QTemporaryDir dir;
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(writeList(dir, ListJson)));
    // Arguments are the registry, host, identity and station number. Opened on an address that is
    // in the list, the fields are filled from that entry.
    TStationEditor editor(&list, QStringLiteral("10.0.0.1"), QString(), 1);
    EXPECT_EQ(editor.nameEdit()->text(), QStringLiteral("North"));
    EXPECT_EQ(editor.labelEdit(0)->text(), QStringLiteral("Door"));
    ASSERT_EQ(editor.alarmTable()->rowCount(), 1);

    // keyClicks types after the prefilled text, so the name becomes "North gate".
    QTest::keyClicks(editor.nameEdit(), QStringLiteral(" gate"));
    editor.locationEdit()->setText(QStringLiteral("Hill road 4"));
    editor.notesEdit()->setPlainText(QStringLiteral("Key at the farm.\nDog."));
    editor.labelEdit(5)->setText(QStringLiteral("Pump 1")); // Y1
    editor.offlineEdit()->setValue(300);
    // The added rule row uses widgets for the element (column 0) and the priority (column 2) and a
    // plain item for the text (column 3). Its value cell is left untouched, and the reread below
    // expects it to be 1.
    editor.addAlarmButton()->click();
    QTableWidget* rules = editor.alarmTable();
    ASSERT_EQ(rules->rowCount(), 2);
    static_cast<QComboBox*>(rules->cellWidget(1, 0))->setCurrentText(QStringLiteral("X2"));
    static_cast<QSpinBox*>(rules->cellWidget(1, 2))->setValue(2);
    rules->item(1, 3)->setText(QStringLiteral("Flood"));
    // Saves through the dialog's own button, the way a user would. An empty error text and an
    // Accepted result show that the save went through.
    editor.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    EXPECT_EQ(editor.errorText(), QString());
    EXPECT_EQ(editor.result(), QDialog::Accepted);

    // Read again from the file by a registry of its own.
    registry::StationRegistry reread;
    // A separate registry reads the file, so the checks see what reached disk, not what the
    // editor's registry holds in memory.
    ASSERT_TRUE(reread.Open(list.Path()));
    const registry::Entry* north = reread.Find(QStringLiteral("10.0.0.1"), QString());
    ASSERT_NE(north, nullptr);
    EXPECT_EQ(north->name, QStringLiteral("North gate"));
    EXPECT_EQ(north->location, QStringLiteral("Hill road 4"));
    EXPECT_EQ(north->notes, QStringLiteral("Key at the farm.\nDog."));
    // The number has no input in the editor and stays 3.
    EXPECT_EQ(north->number, 3);
    EXPECT_EQ(north->offlineAfterS, 300);
    EXPECT_EQ(north->labels, (QHash<QString, QString>{{QStringLiteral("X0"), QStringLiteral("Door")},
                                                      {QStringLiteral("Y1"), QStringLiteral("Pump 1")}}));
    ASSERT_EQ(north->alarms.size(), 2);
    EXPECT_EQ(north->alarms[0], (registry::AlarmRule{QStringLiteral("X0"), 1, 1, QStringLiteral("Door open")}));
    EXPECT_EQ(north->alarms[1], (registry::AlarmRule{QStringLiteral("X2"), 1, 2, QStringLiteral("Flood")}));
    // site_code has no input in the editor; it survives through the entry's raw JSON.
    EXPECT_EQ(north->raw.value(QStringLiteral("site_code")).toString(), QStringLiteral("N-17"));
    ASSERT_EQ(reread.Current().entries.size(), 2);
    EXPECT_EQ(reread.Current().entries[1].name, QStringLiteral("South")) << "the others untouched";
}

TEST(StationEditor, AStationNotInTheListGetsANewEntry) {
    struct Case {
        const char* name;
        QString host;
        QString identity;
        QString expectAddress;
        QString expectId;
    };
    const Case cases[] = {
        {"by address", QStringLiteral("10.0.0.9"), QString(), QStringLiteral("10.0.0.9"), QString()},
        {"by identity", QStringLiteral("10.0.0.8"), QStringLiteral("4711"), QString(),
         QStringLiteral("4711")},
    };
    // Each case gets a fresh folder and registry, so the second case does not see the entry the
    // first one added.
    for (const Case& c : cases) {
        QTemporaryDir dir;
        registry::StationRegistry list;
        ASSERT_TRUE(list.Open(writeList(dir, ListJson)));
        TStationEditor editor(&list, c.host, c.identity, 7);
        EXPECT_EQ(editor.nameEdit()->text(), QString()) << c.name;
        editor.nameEdit()->setText(QStringLiteral("New one"));
        // save() is called directly; it returns whether the save went through, and the error text
        // gives the reason when it did not.
        ASSERT_TRUE(editor.save()) << c.name << ": " << editor.errorText().toStdString();
        registry::StationRegistry reread;
        ASSERT_TRUE(reread.Open(list.Path()));
        ASSERT_EQ(reread.Current().entries.size(), 3) << c.name;
        // The new entry is appended after the two existing ones. With an identity it is stored
        // under id with an empty address; without one it is stored under address with an empty id.
        const registry::Entry& added = reread.Current().entries[2];
        EXPECT_EQ(added.name, QStringLiteral("New one")) << c.name;
        EXPECT_EQ(added.address, c.expectAddress) << c.name;
        EXPECT_EQ(added.id, c.expectId) << c.name;
        EXPECT_EQ(added.number, 7) << c.name;
    }
}

TEST(StationEditor, AListThatCannotBeSavedSaysWhyAndKeepsTheDialog) {
    QTemporaryDir dir;
    // A folder where the file should be: it can be neither read nor written.
    const QString path = dir.filePath(QStringLiteral("stations.json"));
    ASSERT_TRUE(QDir().mkpath(path));
    registry::StationRegistry list;
    // Open's result is ignored: here it fails, and the editor must still open on the registry.
    list.Open(path);
    TStationEditor editor(&list, QStringLiteral("10.0.0.1"), QString(), 1);
    // Shown, so that isVisible afterwards tells whether accept closed the dialog.
    editor.show();
    editor.nameEdit()->setText(QStringLiteral("North"));
    // A failed save must leave the dialog open, show the error label and keep what was typed.
    editor.accept();
    EXPECT_TRUE(editor.isVisible());
    // Only the fixed start of the message is compared; the reason follows it.
    EXPECT_TRUE(editor.errorText().startsWith(QStringLiteral("Seznam stanic nelze uložit:")))
        << editor.errorText().toStdString();
    EXPECT_TRUE(editor.findChild<QLabel*>(QStringLiteral("lblError"))->isVisible());
    EXPECT_EQ(editor.nameEdit()->text(), QStringLiteral("North")) << "the input stays";
}

// A station's row shows while its alarms wait for acknowledgement, in the
// colour of the most urgent; acknowledged, the mark goes.
TEST(StationsWindowAlarms, UnacknowledgedAlarmsMarkTheirStationsRow) {
    QTemporaryDir dir;
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(writeList(dir, R"({"stations": [
      {"address": "10.0.0.1", "alarms": [{"element": "X0", "priority": 3, "text": "Door"},
                                         {"element": "X1", "priority": 1, "text": "Flood"}]},
      {"address": "10.0.0.2", "labels": {"X1": "Flood sensor"},
       "alarms": [{"element": "X1", "priority": 2, "text": "Flood"}]}]})")));
    // The controller is never started; the only stations are the snapshots that the steps emit
    // through its signal.
    TStationController controller;
    alarms::AlarmEngine engine(&controller, &list);
    QMainWindow main;
    auto* window = new TStationsWindow(&controller, &main);
    window->setStationList(&list, &engine);
    TStationsModel* model = window->model();

    // Returns the station's alarm priority, 0 for none, and checks that the background colour is
    // present exactly when there is a mark. flushChanges runs first because a new station's row
    // exists only after a flush, and alarm changes are announced then as well.
    const auto markOf = [&](int id) {
        model->flushChanges();
        const QModelIndex cell = model->index(model->rowOf(TStationId(id)), TStationsModel::ColStation);
        const int priority = cell.data(TStationsModel::AlarmRole).toInt();
        const bool coloured = cell.data(Qt::BackgroundRole).isValid();
        EXPECT_EQ(coloured, priority != 0) << "station " << id;
        return priority;
    };
    // Acknowledges one element's alarm through the engine, addressing the station by the same key
    // the snapshot carries.
    const auto acknowledge = [&](int id, const char* element) {
        alarms::AlarmRequest r;
        r.key = QStringLiteral("1_10.0.0.%1").arg(id);
        r.element = QLatin1String(element);
        r.user = QStringLiteral("jana");
        ASSERT_TRUE(engine.Request(r).ok);
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        int first;
        int second;
    };
    // Station 1 has X0 at priority 3 and X1 at priority 1; station 2 has X1 at priority 2. The
    // mark is the most urgent, that is the lowest, unacknowledged priority: "1100" gives min(3,1)
    // = 1, and acknowledging X1 leaves X0's 3. Station 2's input dropping back keeps its mark
    // until it is acknowledged. Acknowledging X0 while its input is still on clears station 1.
    const Step steps[] = {
        {"no alarm", [&] { emit controller.stationChanged(snapshot(1, "0000"));
                            emit controller.stationChanged(snapshot(2, "0000")); }, 0, 0},
        {"door at 1", [&] { emit controller.stationChanged(snapshot(1, "1000")); }, 3, 0},
        {"flood at 1 is more urgent", [&] { emit controller.stationChanged(snapshot(1, "1100")); }, 1, 0},
        {"flood at 2", [&] { emit controller.stationChanged(snapshot(2, "0100")); }, 1, 2},
        {"flood at 1 acknowledged", [&] { acknowledge(1, "X1"); }, 3, 2},
        {"returned, not yet acknowledged", [&] { emit controller.stationChanged(snapshot(2, "0000")); }, 3, 2},
        {"all acknowledged", [&] { acknowledge(1, "X0"); acknowledge(2, "X1"); }, 0, 0},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(markOf(1), step.first) << step.what;
        EXPECT_EQ(markOf(2), step.second) << step.what;
    }
    // The station list's names for elements are in the cells' tips.
    const QModelIndex x1 = model->index(model->rowOf(TStationId(2)), TStationsModel::ColX0 + 1);
    EXPECT_TRUE(x1.data(Qt::ToolTipRole).toString().startsWith(QStringLiteral("X1 (Flood sensor)")))
        << x1.data(Qt::ToolTipRole).toString().toStdString();
}
