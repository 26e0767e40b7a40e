// End-to-end tests of the main window: real sockets on loopback, scripted
// stations, the offscreen platform.

#include "app/stations/stations_window.h"
#include "comm/lum_tcp.h"
#include "controls.h"
#include "form_main.h"
#include "gauge/lum_gauge.h"
#include "terminal/lum_terminal.h"
#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"
#include "toolkit/test_printers.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"
#include "toolkit/widgets/rich_pane.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

using stationframes::InGetRequest;
using stationframes::OutGetRequest;
// Builds a station reply frame from a command code and data. "44" answers the InGet and OutGet
// reads, and "45" with empty data answers an output set.
constexpr auto reply = stationframes::Reply;
using Station = stationframes::ScriptedStation;

// The exact frame the window must send when chkY[2] is ticked on. Its 16 bytes (1 + 4 + 7 + 1 + 2
// + 1) are why the test takes 16 bytes for it.
const QByteArray OutSetY2On("\x02"
                            "0145"
                            "01Y0002"
                            "1"
                            "79\x03");

// Spins the Qt event loop until pred holds or the timeout passes, so the window's sockets and
// timers keep working while a test waits.
template <class Pred> bool waitFor(Pred pred, int timeoutMs = 5000) {
    return QTest::qWaitFor(pred, timeoutMs);
}

// Each test gets a fresh window that listens on port 0, so the system picks a free port and
// parallel runs do not collide.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { open({0, 10000}); }
    // The window goes first so its timers are gone before the tick source is restored; otherwise a
    // fake clock that reads a test's local counter would reach later tests.
    void TearDown() override {
        window.reset();
        toolkit::SetTickClock({});
    }

    // An ASSERT in a void helper returns only from the helper, so a server that is not listening
    // stops open() but not the test body.
    void open(TfrmMainSettings settings) {
        window = std::make_unique<TfrmMain>(settings);
        window->show();
        ASSERT_TRUE(window->VLumTcp1->Listening());
        // Read back because port 0 was requested; stations connect to this port.
        port = static_cast<quint16>(window->VLumTcp1->ServerPort());
    }

    // The terminal pane's full text, which is where the window logs every step.
    QString pane() const { return window->termData->RichEdit()->paneText(); }

    // Positions of the texts in the pane, in the order given; -1 where missing
    // or out of order.
    bool inOrder(const QStringList& texts) const {
        const QString p = pane();
        // Each search starts after the previous match, so a text found only before an earlier one
        // counts as missing.
        qsizetype from = 0;
        for (const QString& t : texts) {
            const qsizetype at = p.indexOf(t, from);
            if (at < 0) {
                // The whole pane is printed so a failure shows what was logged instead.
                ADD_FAILURE() << "missing or out of order: " << t.toStdString() << "\n"
                              << p.toStdString();
                return false;
            }
            // Example: for texts "A","B" in pane "xAyB", A is found at 1, from becomes 2, and B is
            // found at 3.
            from = at + t.size();
        }
        return true;
    }

    // Connects a station and answers the first actualization.
    std::unique_ptr<Station> connectAndActualize(const char* inputs = "1010",
                                                 const char* outputs = "0110") {
        // A request frame is 15 bytes long. The window sends InGet first and sends OutGet only
        // after the InGet reply arrives.
        auto s = std::make_unique<Station>(port);
        EXPECT_TRUE(s->waitConnected());
        EXPECT_EQ(s->take(15), InGetRequest);
        s->send(reply("44", inputs));
        EXPECT_EQ(s->take(15), OutGetRequest);
        s->send(reply("44", outputs));
        // The indicator timer starts once the actualization has ended, which makes it the signal
        // that both reads are done.
        EXPECT_TRUE(waitFor([&] { return window->tmrIndicator->isActive(); }));
        return s;
    }

    std::unique_ptr<TfrmMain> window;
    quint16 port = 0;
};

TEST_F(MainWindowTest, FirstStationIsLoggedActualizedAndShown) {
    EXPECT_TRUE(inOrder({QStringLiteral("TCP STATE CHANGE: Disconnected"),
                         QStringLiteral("TCP server on port %1 started successfully.").arg(port)}));
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("Waiting for connection"));
    EXPECT_TRUE(window->termData->Form()->isVisible()) << "the terminal opens with the window";

    auto station = connectAndActualize("1010", "0110");
    // The window names its peer by the station socket's local port, so the status field must match
    // this.
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(station->socket.localPort());
    EXPECT_TRUE(inOrder(
        {QStringLiteral("TCP CREATE CLIENT"), QStringLiteral("TCP ERROR: Connected from ") + peer,
         QStringLiteral("InGet: Command begin"), QStringLiteral("<#02>014404X000047<#03>"),
         QStringLiteral("TCP CLIENT CHANGE: addr=2130706433, op=Add"),
         QStringLiteral("InGet: Finished successfully"), QStringLiteral("OutGet: Command begin"),
         QStringLiteral("OutGet: Finished successfully")}));
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("Connected"));
    EXPECT_EQ(window->edtCnctStatus2->text(), peer);

    // Inputs "1010" light shapes 0 and 2 lime and leave 1 and 3 in the button face colour. Outputs
    // "0110" tick boxes 1 and 2.
    const QColor lime(0, 255, 0);
    const QColor face = window->palette().color(QPalette::Button);
    EXPECT_EQ(window->shpX[0]->BrushColor(), lime);
    EXPECT_EQ(window->shpX[1]->BrushColor(), face);
    EXPECT_EQ(window->shpX[2]->BrushColor(), lime);
    EXPECT_EQ(window->shpX[3]->BrushColor(), face);
    EXPECT_FALSE(window->chkY[0]->isChecked());
    EXPECT_TRUE(window->chkY[1]->isChecked());
    EXPECT_TRUE(window->chkY[2]->isChecked());
    EXPECT_FALSE(window->chkY[3]->isChecked());
    // Waits 200 ms for a single byte; an empty result means the window sent nothing.
    EXPECT_EQ(station->take(1, 200), QByteArray())
        << "ticking boxes from a reply must not send OutSet";
    // These controls are only expected to be enabled once an actualization has completed.
    for (QWidget* w :
         {static_cast<QWidget*>(window->TrackBar1),
          static_cast<QWidget*>(window->btnActualizationNow),
          static_cast<QWidget*>(window->chkY[3]), static_cast<QWidget*>(window->VLumGauge1)})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(window->pgbQueue->value(), 0);
    EXPECT_EQ(window->SimpleText(), QStringLiteral("Connected stations: 1"));
}

TEST_F(MainWindowTest, TickingAnOutputSendsOutSetAndKeepsTheBoxOnSuccess) {
    auto station = connectAndActualize("0000", "0000");
    // The box stays disabled while its OutSet is in flight and is enabled again only after the
    // reply.
    window->chkY[2]->click();
    EXPECT_FALSE(window->chkY[2]->isEnabled());
    EXPECT_EQ(station->take(16), OutSetY2On);
    // An empty "45" reply completes the OutSet, so the box keeps the state the click gave it.
    station->send(reply("45", ""));
    ASSERT_TRUE(waitFor([&] { return window->chkY[2]->isEnabled(); }));
    EXPECT_TRUE(window->chkY[2]->isChecked());
    EXPECT_TRUE(window->lblYErr[2]->isHidden());
    EXPECT_TRUE(pane().contains(QStringLiteral("OutSet: Finished successfully")));
}

TEST_F(MainWindowTest, TickingAnOutputWithoutStationPutsTheBoxBackAndShowsItsMarker) {
    // With no station connected, the click is undone at once, the box stays enabled, and the red
    // marker appears instead.
    window->chkY[2]->click();
    EXPECT_FALSE(window->chkY[2]->isChecked());
    EXPECT_TRUE(window->chkY[2]->isEnabled());
    QLabel* marker = window->lblYErr[2];
    EXPECT_FALSE(marker->isHidden());
    EXPECT_EQ(marker->text(), QStringLiteral(" ! "));
    EXPECT_TRUE(marker->autoFillBackground()) << "opaque, so the red is drawn";
    EXPECT_EQ(marker->palette().color(QPalette::Window), QColor(255, 0, 0));
    // Grabbing the label checks that the red is really painted, which depends on the automatic
    // background fill checked above.
    EXPECT_EQ(marker->grab().toImage().pixelColor(0, 0), QColor(255, 0, 0));
    // No OutSet line means the command was never started.
    EXPECT_FALSE(pane().contains(QStringLiteral("OutSet")));
    // Only the clicked output's marker shows.
    EXPECT_TRUE(window->lblYErr[1]->isHidden());
}

TEST_F(MainWindowTest, SilentStationGetsTenSendsThenTheCommandFails) {
    window.reset();
    // The window is reopened with the second setting lowered from 10000 to 20.
    open({0, 20});
    Station station(port);
    ASSERT_TRUE(station.waitConnected());
    ASSERT_TRUE(waitFor([&] { return pane().contains(QStringLiteral("OutGet: Failed")); }));
    // Ten InGet frames of 15 bytes each, 150 bytes in all, come before any OutGet.
    EXPECT_EQ(station.take(10 * 15), InGetRequest.repeated(10));
    EXPECT_EQ(station.take(10 * 15), OutGetRequest.repeated(10));
    QStringList expected{QStringLiteral("InGet: Command begin")};
    // One timeout line per attempt, counting the attempts left down from 9 to 0, so ten timeouts
    // in all before the read fails.
    for (int left = 9; left >= 0; --left)
        expected << QStringLiteral("InGet: Timeout, attemps remaining = %1").arg(left);
    expected << QStringLiteral("InGet: Failed") << QStringLiteral("OutGet: Command begin");
    EXPECT_TRUE(inOrder(expected));
    // Both reads failed, so all four input and all four output markers show.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(window->lblXErr[i]->isHidden());
        EXPECT_FALSE(window->lblYErr[i]->isHidden());
    }
    EXPECT_EQ(window->pgbQueue->value(), 0);
    // The queue is empty and the countdown runs even though both reads failed.
    EXPECT_TRUE(window->tmrIndicator->isActive())
        << "the countdown starts after a failed output read too";
}

TEST_F(MainWindowTest, RejectedReplyFailsAtOnceAndSplitRepliesAreAssembled) {
    Station station(port);
    ASSERT_TRUE(station.waitConnected());
    EXPECT_EQ(station.take(15), InGetRequest);
    QByteArray bad = reply("44", "1111");
    // Flips the byte just before the closing ETX between '0' and '1', so the frame no longer
    // matches what reply() built for this data.
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
    station.send(bad);
    // A rejected reply fails the InGet without retries or waiting for a timeout, so OutGet goes
    // out straight away.
    EXPECT_EQ(station.take(15), OutGetRequest) << "the next command starts in the same step";
    EXPECT_TRUE(
        inOrder({QStringLiteral("InGet: Failed"), QStringLiteral("OutGet: Command begin")}));
    EXPECT_FALSE(window->lblXErr[0]->isHidden());

    const QByteArray good = reply("44", "1001");
    // The good reply arrives in three pieces (4 bytes, 3 bytes, the rest) with 30 ms between them,
    // so the window must join separate reads into one frame.
    station.send(good.left(4));
    QTest::qWait(30);
    station.send(good.mid(4, 3));
    QTest::qWait(30);
    station.send(good.mid(7));
    ASSERT_TRUE(
        waitFor([&] { return pane().contains(QStringLiteral("OutGet: Finished successfully")); }));
    // Outputs "1001" tick boxes 0 and 3, and the earlier failure marker on output 0 clears.
    EXPECT_TRUE(window->chkY[0]->isChecked());
    EXPECT_TRUE(window->chkY[3]->isChecked());
    EXPECT_TRUE(window->lblYErr[0]->isHidden());
}

TEST_F(MainWindowTest, EveryStationGetsEveryRequestAndTypedText) {
    auto first = connectAndActualize();
    Station second(port);
    ASSERT_TRUE(second.waitConnected());
    ASSERT_TRUE(waitFor([&] { return window->VLumTcp1->ClientCount() == 2; }));
    // A station joining while others are connected is not polled on its own.
    EXPECT_EQ(second.take(1, 200), QByteArray()) << "a second station starts no actualization";

    // A manual actualization sends each request to every connected station.
    window->btnActualizationNow->click();
    EXPECT_EQ(first->take(15), InGetRequest);
    EXPECT_EQ(second.take(15), InGetRequest);
    second.send(reply("44", "0001"));
    EXPECT_EQ(second.take(15), OutGetRequest);
    // The first station still owes its InGet reply, which has the shape of
    // an OutGet reply: the OutGet reaches it once that reply came, and the
    // reply answers nothing.
    first->send(reply("44", "0000"));
    EXPECT_EQ(first->take(15), OutGetRequest);
    first->send(reply("44", "0000"));
    ASSERT_TRUE(waitFor([&] { return window->btnActualizationNow->isEnabled(); }));

    // Text typed in the terminal goes to every station unchanged.
    window->termData->OnTermSendData("AT\r", 3);
    EXPECT_EQ(first->take(3), QByteArray("AT\r"));
    EXPECT_EQ(second.take(3), QByteArray("AT\r"));
}

TEST_F(MainWindowTest, ActualizationRepeatsAfterTheDelayAcrossTheTickWrap) {
    // The clock starts 512 ticks before the 32-bit counter wraps, so elapsed time must come from
    // unsigned subtraction. At 994 ms the counter reads 482, yet the elapsed time is still 994.
    std::atomic<std::uint32_t> now{0xFFFFFE00u};
    toolkit::SetTickClock([&] { return now.load(); });
    auto station = connectAndActualize();
    window->TrackBar1->setValue(0); // 1 s
    now += 500;
    // The gauge shows the share of the delay still to run: 500 of 1000 ms left gives 50.
    ASSERT_TRUE(waitFor([&] { return window->VLumGauge1->progress() == 50; }));
    now += 494; // 994 ms: the rounded share is still 99
    ASSERT_TRUE(waitFor([&] { return window->VLumGauge1->progress() == 1; }));
    // At 994 ms the delay has not run out, so no request may go out yet.
    EXPECT_EQ(station->take(1, 400), QByteArray());
    now += 1; // 995 ms, past the wrap of the counter
    EXPECT_EQ(station->take(15), InGetRequest);

    // A new countdown; moving the delay from 2 min to 1 s acts at the next tick.
    station->send(reply("44", "0000"));
    EXPECT_EQ(station->take(15), OutGetRequest);
    station->send(reply("44", "0000"));
    ASSERT_TRUE(waitFor([&] { return window->tmrIndicator->isActive(); }));
    window->TrackBar1->setValue(6);
    now += 1000;
    // With 1000 ms of 120000 elapsed, the remaining share rounds to 99.
    ASSERT_TRUE(waitFor([&] { return window->VLumGauge1->progress() == 99; }));
    // A full second has already passed, so the shorter delay has expired by the next tick and
    // InGet goes out without the clock moving.
    window->TrackBar1->setValue(0);
    EXPECT_EQ(station->take(15), InGetRequest);
}

TEST_F(MainWindowTest, LastStationLeavingStopsTheCountdown) {
    auto station = connectAndActualize();
    ASSERT_TRUE(window->tmrIndicator->isActive());
    // When the last station leaves, the countdown stops and both status fields go back to their
    // waiting texts.
    station->socket.disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return window->VLumTcp1->ClientCount() == 0; }));
    EXPECT_FALSE(window->tmrIndicator->isActive());
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("No connection"));
    EXPECT_EQ(window->edtCnctStatus2->text(), QStringLiteral("Listen on TCP port %1").arg(port));
    EXPECT_TRUE(pane().contains(QStringLiteral("op=Remove")));
}

// Every control an operator can reach says what it is for: the main
// window's, the stations window's and the terminal's find and filter bars.
TEST_F(MainWindowTest, EveryControlHasATooltip) {
    window->termData->OpenFind();
    window->termData->OpenFilter();
    const auto isControl = [](const QWidget* w) {
        // Parts Qt builds inside a control (a line edit's clear button, a
        // combo box's editor, scroll bars) belong to that control.
        const QWidget* parent = w->parentWidget();
        if (qobject_cast<const QLineEdit*>(parent) || qobject_cast<const QComboBox*>(parent) ||
            qobject_cast<const QAbstractScrollArea*>(parent) ||
            (parent && qobject_cast<const QAbstractScrollArea*>(parent->parentWidget())))
            return false;
        // Only these classes count as operator controls; labels and plain containers need no
        // tooltip.
        return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
               qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
               qobject_cast<const QProgressBar*>(w) || qobject_cast<const TShape*>(w) ||
               qobject_cast<const VLumGauge*>(w);
    };
    QStringList without;
    for (QWidget* top : {static_cast<QWidget*>(window.get()), window->termData->Form(),
                         static_cast<QWidget*>(window->StationsWindow)}) {
        for (const QWidget* w : top->findChildren<QWidget*>()) {
            // Scroll bars, controls that have a tooltip, and widgets named with Qt's "qt_" prefix
            // are skipped.
            if (!isControl(w) || qobject_cast<const QScrollBar*>(w) || !w->toolTip().isEmpty() ||
                w->objectName().startsWith(QLatin1String("qt_")))
                continue;
            // Class, object name and button text are recorded so the failure message shows which
            // controls lack a tooltip.
            without << QStringLiteral("%1 %2 \"%3\"")
                           .arg(QLatin1String(w->metaObject()->className()), w->objectName(),
                                qobject_cast<const QAbstractButton*>(w)
                                    ? qobject_cast<const QAbstractButton*>(w)->text()
                                    : QString());
        }
    }
    EXPECT_TRUE(without.isEmpty()) << without.join(u'\n').toStdString();
}

TEST(MainWindowStart, PortAlreadyTakenIsReportedAndTheWindowStillOpens) {
    QTcpServer blocker;
    // The blocker holds a system-chosen port, so the window's own listen on that port must fail.
    ASSERT_TRUE(blocker.listen(QHostAddress::AnyIPv4, 0));
    // The window must still open and log the failure.
    TfrmMain window({blocker.serverPort(), 10000});
    window.show();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.termData->RichEdit()->paneText().contains(
        QStringLiteral("TCP server on port %1 FAILED.").arg(blocker.serverPort())));
}

TEST(MainWindowStart, ConnectionImageBlinksWhileNoStationIsConnected) {
    TfrmMain window({0, 10000});
    int toggles = 0;
    bool last = window.imgConnection->isVisible();
    // The blink interval is cut to 20 ms before showing, so 300 ms of sampling every 5 ms can see
    // many toggles. At least 4 are required.
    window.tmrAnimate->setInterval(20);
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) {
        QTest::qWait(5);
        if (window.imgConnection->isVisibleTo(&window) != last) {
            last = !last;
            ++toggles;
        }
    }
    EXPECT_GE(toggles, 4);
}

} // namespace
