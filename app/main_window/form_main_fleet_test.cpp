// The main window in fleet mode: the panel shows and switches one station,
// requests go only to the station they are for, and the mode can be switched
// from the menu. Real sockets on loopback, the offscreen platform.

#include "app/stations/stations_window.h"
#include "controller/station_controller.h"
#include "controls.h"
#include "form_main.h"
#include "terminal/lum_terminal.h"
#include "terminal/term_kind.h"
#include "tests/support/peer_test_support.h"
#include "toolkit/widgets/rich_pane.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

using commtest::Peer;
using peertest::InGetRequest;
using peertest::OutGetRequest;
using peertest::Reply;
using stationframes::OutSetRequest;

class FleetWindowTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(TCommandCycle::ReplyTimeoutMs); }
    // A new window in fleet mode whose commands wait replyTimeoutMs per send.
    void reopen(int replyTimeoutMs) {
        window.reset();
        TfrmMainSettings settings;
        settings.ServerPort = 0;
        settings.Fleet = true;
        settings.ReplyTimeoutMs = replyTimeoutMs;
        window = std::make_unique<TfrmMain>(settings);
        window->show();
        ASSERT_TRUE(window->VLumTcp1->Listening());
        port = window->VLumTcp1->ServerPort();
    }

    // Connects a station and answers its own first actualization.
    std::unique_ptr<Peer> station(const char* inputs, const char* outputs) {
        auto p = std::make_unique<Peer>();
        EXPECT_TRUE(p->Connect(port));
        EXPECT_TRUE(peertest::WaitReceived(*p, 15));
        EXPECT_EQ(p->received, InGetRequest);
        p->Send(Reply("44", inputs));
        EXPECT_TRUE(peertest::WaitReceived(*p, 30));
        EXPECT_EQ(p->received.mid(15), OutGetRequest);
        p->Send(Reply("44", outputs));
        p->received.clear();
        return p;
    }
    std::array<bool, 4> outputs() const {
        return {window->chkY[0]->isChecked(), window->chkY[1]->isChecked(),
                window->chkY[2]->isChecked(), window->chkY[3]->isChecked()};
    }
    std::array<bool, 4> inputsLit() const {
        std::array<bool, 4> lit{};
        for (std::size_t i = 0; i < 4; ++i)
            lit[i] = window->shpX[i]->BrushColor() == QColor(0, 255, 0);
        return lit;
    }
    // Nothing arrives at the peer for a while.
    static bool staysQuiet(Peer& peer, int ms = 300) {
        QTest::qWait(ms);
        peer.Read();
        return peer.received.isEmpty();
    }

    std::unique_ptr<TfrmMain> window;
    int port = 0;
};

TEST_F(FleetWindowTest, ThePanelShowsAndSwitchesOneStationAtATime) {
    EXPECT_TRUE(window->actFleetMode->isChecked());
    auto a = station("1010", "0110");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    auto b = station("0001", "1000");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->Controller->Stations().at(1)->OutputsReadAt() != 0; }));
    EXPECT_TRUE(staysQuiet(*a)) << "B's actualization goes to B only";

    TStationLink* la = window->Controller->Stations().at(0);
    TStationLink* lb = window->Controller->Stations().at(1);
    EXPECT_EQ(window->PanelStation(), la) << "the first station until another is picked";
    EXPECT_EQ(outputs(), (std::array<bool, 4>{false, true, true, false}));
    EXPECT_EQ(inputsLit(), (std::array<bool, 4>{true, false, true, false}));

    // The operator's switch reaches the panel's station only.
    window->chkY[3]->click();
    EXPECT_FALSE(window->chkY[3]->isEnabled()) << "locked while its command runs";
    ASSERT_TRUE(peertest::WaitReceived(*a, 16));
    EXPECT_EQ(a->received, OutSetRequest(3, 1));
    a->Send(Reply("45", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->chkY[3]->isEnabled(); }));
    EXPECT_FALSE(window->lblYErr[3]->isVisible());
    EXPECT_TRUE(staysQuiet(*b));
    a->received.clear();

    // A switch asked for elsewhere (the bridge) locks the box and shows its value.
    TCommandRequest set;
    set.station = la->Id();
    set.action = TCommandAction::SwitchOutput;
    set.output = 1;
    set.value = false;
    set.origin = TCommandOrigin::Mqtt;
    window->Controller->Request(set);
    EXPECT_FALSE(window->chkY[1]->isEnabled());
    ASSERT_TRUE(peertest::WaitReceived(*a, 16));
    EXPECT_EQ(a->received, OutSetRequest(1, 0));
    a->Send(Reply("45", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->chkY[1]->isEnabled(); }));
    EXPECT_FALSE(window->chkY[1]->isChecked());
    a->received.clear();

    // Picking B's row in the stations window puts B on the panel.
    window->StationsWindow->selectStation(lb);
    EXPECT_EQ(window->PanelStation(), lb);
    EXPECT_EQ(outputs(), (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(inputsLit(), (std::array<bool, 4>{false, false, false, true}));
    EXPECT_EQ(window->edtCnctStatus2->text(), QStringLiteral("127.0.0.1:%1").arg(b->LocalPort()));
    window->chkY[0]->click();
    ASSERT_TRUE(peertest::WaitReceived(*b, 16));
    EXPECT_EQ(b->received, OutSetRequest(0, 0));
    // B stays silent: the failure is marked on the panel showing B.
    EXPECT_TRUE(staysQuiet(*a));

    // B leaving hands the panel back to A.
    b.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Controller->StationCount() == 1; }));
    EXPECT_EQ(window->PanelStation(), la);
    EXPECT_EQ(outputs(), (std::array<bool, 4>{false, false, true, true}));
    EXPECT_FALSE(window->lblYErr[0]->isVisible()) << "B's failure is not shown for A";
}

TEST_F(FleetWindowTest, TheMenuEntrySwitchesToOneCycleForAllStationsAndBack) {
    auto a = station("1010", "0110");
    auto b = station("0001", "1000");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->Controller->Stations().at(1)->OutputsReadAt() != 0; }));

    window->actFleetMode->trigger();
    EXPECT_FALSE(window->Controller->Fleet());
    EXPECT_EQ(window->PanelStation(), nullptr);
    EXPECT_TRUE(window->termData->RichEdit()->paneText().contains(
        QStringLiteral("Klasický režim: jeden cyklus příkazů pro všechny stanice")));
    // Classic mode polls every station with one request.
    ASSERT_TRUE(peertest::WaitReceived(*a, 15));
    ASSERT_TRUE(peertest::WaitReceived(*b, 15));
    EXPECT_EQ(a->received, InGetRequest);
    EXPECT_EQ(b->received, InGetRequest);
    a->Send(Reply("44", "1111"));
    b->Send(Reply("44", "1111"));
    ASSERT_TRUE(peertest::WaitReceived(*a, 30));
    EXPECT_EQ(a->received.mid(15), OutGetRequest);
    a->Send(Reply("44", "0011"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    EXPECT_EQ(outputs(), (std::array<bool, 4>{false, false, true, true}));

    window->actFleetMode->trigger();
    EXPECT_TRUE(window->Controller->Fleet());
    EXPECT_EQ(window->PanelStation(), window->Controller->Stations().at(0));
}

// Four stations side by side: one honest, one whose reply has a bad
// checksum, one that reports error 2 and one that stays silent. Every line
// of the terminal names its station (its key once known), a failure says
// why, the station filter shows that station's lines alone, its requests
// included, and the export names the station on every row.
TEST_F(FleetWindowTest, EveryTerminalLineNamesItsStationAndAFailureItsReason) {
    reopen(40);
    VLumTerminal* term = window->termData;

    auto honest = station("1010", "0000");
    const auto connectAndAsk = [&] {
        auto p = std::make_unique<Peer>();
        EXPECT_TRUE(p->Connect(port));
        EXPECT_TRUE(peertest::WaitReceived(*p, 15));
        EXPECT_EQ(p->received, InGetRequest);
        p->received.clear();
        return p;
    };
    auto badChecksum = connectAndAsk();
    QByteArray bad = Reply("44", "0000");
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
    badChecksum->Send(bad);
    auto errorTwo = connectAndAsk();
    errorTwo->Send(stationframes::WithChecksum(QByteArray("\x02"
                                                          "01442"
                                                          "0000")));
    auto silent = connectAndAsk();
    const auto stations = window->Controller->Stations();
    ASSERT_EQ(stations.size(), 4u);
    const QString honestAt = stations[0]->AddressText();
    const QString badAt = stations[1]->AddressText();
    const QString errorAt = stations[2]->AddressText();
    const QString silentAt = stations[3]->AddressText();

    const auto pane = [&] { return term->RichEdit()->paneText(); };
    // A line of that station (the tag, then the kind's prefix) with that text.
    const auto has = [&](const QString& station, const QString& text) {
        const QString tag = u'[' + station + QStringLiteral("] ");
        for (const QString& line : pane().split(QStringLiteral("\r\n")))
            if (line.contains(tag) && line.endsWith(text))
                return true;
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return has(silentAt, QStringLiteral("InGet: Failed (no reply after 10 sends)")); },
        5000))
        << pane().toStdString();
    EXPECT_TRUE(has(badAt, QStringLiteral("InGet: Failed (reply with a bad checksum)")));
    EXPECT_TRUE(has(errorAt,
                    QStringLiteral("InGet: Failed (error digit 2: the station reported error 2)")));
    EXPECT_TRUE(has(silentAt, QStringLiteral("InGet: Timeout, attemps remaining = 9")));
    EXPECT_TRUE(has(honestAt + QStringLiteral(" 1_127.0.0.1"),
                    QStringLiteral("OutGet: Finished successfully")))
        << "the key once a reply showed it";

    // Every line of the station traffic belongs to a station.
    const std::vector<TTermLineRecord> records = term->LineRecords();
    for (const TTermLineRecord& r : records) {
        if (r.kind == tkSent || r.kind == tkReceived || r.kind == tkError) {
            EXPECT_FALSE(r.station.isEmpty()) << r.bytes.constData();
        }
    }

    // The filter on the silent station: its requests, timeouts and failure only.
    term->setFilterStation(silentAt);
    const auto visible = [&] {
        QStringList out;
        const toolkit::RichPane* p = term->RichEdit();
        for (int i = 0; i < p->blockCount(); ++i)
            if (p->lineVisible(i) && !p->lineText(i).isEmpty())
                out << p->lineText(i);
        return out;
    };
    const QStringList shown = visible();
    int sends = 0;
    for (const QString& line : shown) {
        EXPECT_TRUE(line.contains(u'[' + silentAt)) << line.toStdString();
        sends += line.contains(QStringLiteral("<#02>0144")) ? 1 : 0;
    }
    EXPECT_GE(sends, 10) << "its ten requests are its lines too";

    // The export: a station on every row of its traffic, the kind as a word.
    term->setFilterStation({});
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("traffic.csv"));
    ASSERT_TRUE(term->ExportCsv(csv));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = file.readAll().split('\n');
    int stationRows = 0;
    for (const QByteArray& row : rows) {
        if (row.contains(",sent,") || row.contains(",received,") || row.contains(",error,")) {
            const bool named = row.contains(honestAt.toLatin1()) ||
                               row.contains(badAt.toLatin1()) || row.contains(errorAt.toLatin1()) ||
                               row.contains(silentAt.toLatin1());
            EXPECT_TRUE(named) << row.constData();
            ++stationRows;
        }
    }
    EXPECT_GT(stationRows, 20);
}

// A station that stops answering: its values turn stale once a period and
// every resend have passed without a reading, the connection box says how
// long it has been silent, and a failed switch's marker says why.
TEST_F(FleetWindowTest, ASilentStationsValuesTurnStaleAndItsMarkersSayWhy) {
    reopen(40);
    window->Controller->SetDelayIndex(0); // 1 s: stale after 1 s + 10 x 40 ms
    auto a = station("1000", "0000");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("Connected"));
    EXPECT_EQ(window->shpX[0]->BrushColor(), QColor(0, 255, 0));

    // From now on it says nothing; the operator's switch fails.
    window->chkY[2]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->lblYErr[2]->isVisible(); }, 5000));
    EXPECT_TRUE(window->lblYErr[2]->toolTip().startsWith(
        QStringLiteral("OutSet: žádná odpověď po 10 odesláních v ")))
        << window->lblYErr[2]->toolTip().toStdString();

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->edtCnctStatus->text().startsWith(QStringLiteral("mlčí ")); },
        5000))
        << window->edtCnctStatus->text().toStdString();
    EXPECT_NE(window->shpX[0]->BrushColor(), QColor(0, 255, 0)) << "no longer drawn as fresh";
    EXPECT_NE(window->shpX[1]->BrushColor(), window->palette().color(QPalette::Button));
    EXPECT_TRUE(window->shpX[0]->toolTip().contains(QStringLiteral("(zastaralé")))
        << window->shpX[0]->toolTip().toStdString();
}

} // namespace
