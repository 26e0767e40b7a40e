// The main window in fleet mode: the panel shows and switches one station,
// requests go only to the station they are for, and the mode can be switched
// from the menu. Real sockets on loopback, the offscreen platform.

#include "controller/station_controller.h"
#include "controls.h"
#include "form_main.h"
#include "tests/support/peer_test_support.h"
#include "app/stations/stations_window.h"
#include "terminal/lum_terminal.h"
#include "toolkit/widgets/rich_pane.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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
    void SetUp() override {
        TfrmMainSettings settings;
        settings.ServerPort = 0;
        settings.Fleet = true;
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
        QStringLiteral("Classic mode: one command cycle for all stations")));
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

} // namespace
