// The station list: read from a file, kept when a new version is bad, saved
// without losing what this version does not know, and what the controller
// makes of it.

#include "station_registry.h"

#include "controller/station_controller.h"
#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class StationRegistryTest : public ::testing::Test {
protected:
    // Writes a new file and renames it over path, removing the old one first because QFile::rename
    // does not overwrite; the registry's folder watch must catch this.
    QString path() const { return dir.filePath(QStringLiteral("stations.json")); }
    void write(const QByteArray& data) {
        // As an editor that saves by renaming a new file over the old.
        const QString next = dir.filePath(QStringLiteral("stations.json.new"));
        QFile file(next);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        file.close();
        QFile::remove(path());
        ASSERT_TRUE(QFile::rename(next, path()));
    }

    // Each test gets a fresh folder, removed when the fixture ends.
    QTemporaryDir dir;
};

// Two entries: one matched by address, with number 7, a label and one alarm, and one matched only
// by id, whose number defaults to 1.
const QByteArray Good = R"({"stations": [
  {"address": "10.20.0.7", "number": 7, "name": "Pump station North",
   "labels": {"X0": "Door open"}, "offline_after_s": 300,
   "alarms": [{"element": "X2", "value": 1, "priority": 1, "text": "Flood"}]},
  {"id": "4711", "name": "Behind the carrier"}]})";

TEST_F(StationRegistryTest, AFileWithAFaultIsOneMessageNamingThePlaceAndTheListStays) {
    struct Case {
        const char* json;
        const char* place;
    };
    // Each case is a file with one fault, paired with a part of the message it must give: the
    // place and what is wrong.
    const Case cases[] = {
        {"{\"stations\": [", "not JSON"},
        {"[]", "must be an object"},
        {R"({"stations": {}})", "top level.stations must be a list"},
        {R"({"stations": [{"address": "a", "number": 300}]})", "stations[0].number must be a whole number from 0 to 255"},
        {R"({"stations": [{"address": "a"}, {"number": 2}]})", "stations[1].address or id is needed"},
        {R"({"stations": [{"address": "a", "alarms": [{"element": "Z9"}]}]})", "stations[0].alarms[0].element must be X0..X3"},
        {R"({"stations": [{"address": "a", "labels": {"Q": "x"}}]})", "stations[0].labels"},
        {R"({"stations": [{"address": "a"}, {"address": "a"}]})", "stations[1] has the same address a as stations[0]"},
        {R"({"greeting": "ID:(", "stations": []})", "top level.greeting is not a valid regular expression"},
    };
    // A good list goes first, so each case can show that its two entries stay.
    write(Good);
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(path()));
    ASSERT_EQ(list.Current().entries.size(), 2);
    QSignalSpy failed(&list, &registry::StationRegistry::loadFailed);
    QSignalSpy changed(&list, &registry::StationRegistry::changed);
    for (const Case& c : cases) {
        write(c.json);
        // Exactly one loadFailed per write, because the settle timer folds the remove and the
        // rename into one Reload.
        ASSERT_TRUE(failed.wait(3000)) << c.json;
        // takeFirst empties the spy, so each case starts counting from zero.
        ASSERT_EQ(failed.size(), 1) << c.json;
        const QString message = failed.takeFirst().at(0).toString();
        EXPECT_TRUE(message.contains(path())) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(c.place))) << message.toStdString();
        ASSERT_EQ(list.Current().entries.size(), 2) << c.json;
        EXPECT_EQ(list.Current().entries[0].number, 7);
    }
    // No bad file ever emits changed.
    EXPECT_EQ(changed.size(), 0);
    QFile original(path());
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    // A failed read never rewrites the file, so it still holds the last case.
    EXPECT_EQ(original.readAll(), cases[std::size(cases) - 1].json) << "the file is left as it is";
    original.close();
    // Put right, it is taken.
    write(R"({"stations": [{"address": "10.20.0.8", "number": 3}]})");
    // The first good file after the faults emits changed and replaces the list.
    ASSERT_TRUE(changed.wait(3000));
    ASSERT_EQ(list.Current().entries.size(), 1);
    EXPECT_EQ(list.Find(QStringLiteral("10.20.0.8"), {})->number, 3);
}

TEST_F(StationRegistryTest, LookupsByAddressIdentityAndKey) {
    write(Good);
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(path()));
    const registry::Entry* north = list.Find(QStringLiteral("10.20.0.7"), {});
    ASSERT_NE(north, nullptr);
    EXPECT_EQ(north->name, QStringLiteral("Pump station North"));
    EXPECT_EQ(north->alarms.value(0).text, QStringLiteral("Flood"));
    EXPECT_EQ(list.FindByKey(QStringLiteral("7_10.20.0.7")), north);
    // The same host as the first entry, but the identity pass wins and gives the entry that has
    // only an id.
    const registry::Entry* behind = list.Find(QStringLiteral("10.20.0.7"), QStringLiteral("4711"));
    ASSERT_NE(behind, nullptr);
    EXPECT_EQ(behind->name, QStringLiteral("Behind the carrier"));
    EXPECT_EQ(list.FindByKey(QStringLiteral("id:4711")), behind);
    // An unknown identity falls through to the address pass, and this host matches nothing.
    EXPECT_EQ(list.Find(QStringLiteral("10.9.9.9"), QStringLiteral("1")), nullptr);
    const TStationProfile profile = list.Profile(QStringLiteral("10.20.0.7"), {});
    EXPECT_EQ(profile.number, 7);
    EXPECT_TRUE(profile.listed);
    // An unlisted host gives the default profile, with number 1.
    EXPECT_EQ(list.Profile(QStringLiteral("10.9.9.9"), {}).number, 1);
}

TEST_F(StationRegistryTest, SaveKeepsFieldsItDoesNotKnow) {
    // colour, the alarm's sound and the top-level site are not modelled; the alarm has only
    // element, so value and priority take their defaults.
    write(R"({"stations": [{"address": "10.0.0.1", "number": 2, "colour": "red",
              "alarms": [{"element": "X1", "sound": "horn"}]}], "site": "North"})");
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(path()));
    // Edits go to a copy, and Current stays as read until Save takes the new list.
    registry::Registry edited = list.Current();
    edited.entries[0].name = QStringLiteral("Renamed");
    edited.entries[0].alarms[0].priority = 1;
    QString error;
    ASSERT_TRUE(list.Save(edited, &error)) << error.toStdString();
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject top = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(top.value(QStringLiteral("site")).toString(), QStringLiteral("North"));
    const QJsonObject entry = top.value(QStringLiteral("stations"))[0].toObject();
    EXPECT_EQ(entry.value(QStringLiteral("colour")).toString(), QStringLiteral("red"));
    EXPECT_EQ(entry.value(QStringLiteral("name")).toString(), QStringLiteral("Renamed"));
    // sound survives because the alarm is merged with the old alarm at the same index.
    EXPECT_EQ(entry.value(QStringLiteral("alarms"))[0][QStringLiteral("sound")].toString(),
              QStringLiteral("horn"));
    EXPECT_EQ(entry.value(QStringLiteral("alarms"))[0][QStringLiteral("priority")].toInt(), 1);
    // Save took the read-back list as current without waiting for the watcher.
    EXPECT_EQ(list.Current().entries[0].name, QStringLiteral("Renamed"));
}

// The number an entry gives is the number the station's requests carry,
// also after the list changes under a connected station.
TEST_F(StationRegistryTest, TheEntrysNumberIsTheNumberItsRequestsCarry) {
    write(R"({"stations": [{"address": "127.0.0.1", "number": 7}]})");
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(path()));
    TStationControllerSettings settings;
    // Port 0 lets the system choose a port; the station connects to whatever Tcp()->ServerPort()
    // reports.
    settings.ServerPort = 0;
    settings.Fleet = true;
    TStationController controller(settings);
    // The controller asks the list for each connection's profile, and rereads the profiles
    // whenever the list emits changed.
    controller.SetProfileSource(
        [&list](const QString& host, const QString& id) { return list.Profile(host, id); });
    QObject::connect(&list, &registry::StationRegistry::changed, &controller,
                     &TStationController::RefreshProfiles);
    ASSERT_TRUE(controller.Start());
    stationframes::ScriptedStation station(controller.Tcp()->ServerPort());
    ASSERT_TRUE(station.waitConnected());
    // The first request is 15 bytes long, and its bytes 1 and 2 carry the station number.
    QByteArray request = station.take(15);
    ASSERT_EQ(request.size(), 15);
    ASSERT_EQ(controller.Stations().size(), 1u);
    const registry::Entry* entry = list.FindStation(controller, controller.Stations().front()->Id());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->number, 7);
    // An ID with no connection gives null.
    EXPECT_EQ(list.FindStation(controller, 9999), nullptr);
    // The number is written as two hex digits: 7 as "07" and, later, 12 as "0C".
    EXPECT_EQ(request.mid(1, 2), "07") << request.toStdString();
    EXPECT_EQ(request, stationframes::WithChecksum(QByteArray("\x02" "0744" "04X0000")));
    // The station answers as number 7; the list then gives it 12.
    station.send(stationframes::WithChecksum(QByteArray("\x02" "07440") + "1010"));
    // The request after the reply still carries 7.
    request = station.take(15);
    EXPECT_EQ(request.mid(1, 2), "07");
    write(R"({"stations": [{"address": "127.0.0.1", "number": 12}]})");
    QSignalSpy changed(&list, &registry::StationRegistry::changed);
    // changed drives RefreshProfiles, so the connected station takes number 12 without
    // reconnecting.
    ASSERT_TRUE(changed.wait(3000));
    // Answers the request that was pending when the list changed.
    station.send(stationframes::WithChecksum(QByteArray("\x02" "07440") + "0000"));
    // The next actualization is seconds away: ask for one.
    QTest::qWait(50);
    controller.Actualize(controller.Stations().front());
    request = station.take(15);
    // The request asked for after the change carries 12, as "0C".
    EXPECT_EQ(request.mid(1, 2), "0C") << request.toStdString();
}

} // namespace
