// The main window against peers that misbehave at the socket level: resets
// at the worst moment, several stations answering at once, floods.

#include "comm/lum_tcp.h"
#include "controls.h"
#include "form_main.h"
#include "tests/support/peer_test_support.h"
#include "terminal/lum_terminal.h"
#include "toolkit/test_printers.h"
#include "toolkit/widgets/rich_pane.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <memory>

using commtest::Peer;
using peertest::InGetRequest;
using peertest::OutGetRequest;
using peertest::Reply;
using peertest::WaitReceived;

namespace {

// Runs a real main window that listens on a port the system picks. The helpers connect peers in
// the order the window's polling expects.
class PeerFaults : public ::testing::Test {
protected:
    void SetUp() override { open({}); }

    // SetUp already opens a window with default settings, so a test that needs other settings
    // resets the window before calling this again.
    void open(TfrmMainSettings settings) {
        // Port 0 lets the system choose a free port. The chosen port is read back below so that
        // peers know where to connect.
        settings.ServerPort = 0;
        window = std::make_unique<TfrmMain>(settings);
        window->show();
        ASSERT_TRUE(window->VLumTcp1->Listening());
        port = window->VLumTcp1->ServerPort();
    }

    QString pane() const { return window->termData->RichEdit()->paneText(); }
    qsizetype count(const QString& text) const { return pane().count(text); }

    // A station that connects first and answers the actualization it starts.
    std::unique_ptr<Peer> firstStation(const char* inputs = "1010", const char* outputs = "0110") {
        auto p = std::make_unique<Peer>();
        EXPECT_TRUE(p->Connect(port));
        // The first request is 15 bytes. After the inputs reply, a total of 30 means the second
        // 15-byte request has arrived too.
        EXPECT_TRUE(WaitReceived(*p, 15));
        p->Send(Reply("44", inputs));
        EXPECT_TRUE(WaitReceived(*p, 30));
        p->Send(Reply("44", outputs));
        // The cycle counts as finished once the actualization button is enabled again. Clearing
        // received afterwards makes later byte counts start from zero.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
        p->received.clear();
        return p;
    }

    // Answers nothing. It returns once the window counts one more client, so any request sent to
    // it afterwards is in its buffer.
    std::unique_ptr<Peer> laterStation() {
        auto p = std::make_unique<Peer>();
        const int before = window->VLumTcp1->ClientCount();
        EXPECT_TRUE(p->Connect(port));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->VLumTcp1->ClientCount() == before + 1; }));
        return p;
    }

    // The four output check boxes in order, to compare with a reply's bit string.
    std::array<bool, 4> outputs() const {
        return {window->chkY[0]->isChecked(), window->chkY[1]->isChecked(),
                window->chkY[2]->isChecked(), window->chkY[3]->isChecked()};
    }

    std::unique_ptr<TfrmMain> window;
    int port = 0;
};

TEST_F(PeerFaults, APeerResetBeforeItsFirstRequestGoesOutLeavesTheWindowRunning) {
    // The reset reaches the system before the window accepts the connection,
    // so the first InGet send fails and removes the station inside its own
    // "Add" notification. The InGet then waits for its reply timer, made
    // short here, as for any station that left.
    window.reset();
    TfrmMainSettings settings;
    settings.ReplyTimeoutMs = 300;
    open(settings);
    // Each round waits for the i-th "op=Remove" line, so one reset is handled before the next peer
    // connects.
    for (int i = 1; i <= 3; ++i) {
        Peer peer;
        ASSERT_TRUE(peer.Connect(port));
        peer.Reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return count(QStringLiteral("op=Remove")) == i; }));
    }
    EXPECT_EQ(window->VLumTcp1->ClientCount(), 0);
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("No connection"));
    EXPECT_EQ(window->edtCnctStatus2->text(),
              QStringLiteral("Listen on TCP port ") + QString::number(window->VLumTcp1->ServerPort()));
    EXPECT_TRUE(window->VLumTcp1->Listening());

    Peer station;
    ASSERT_TRUE(station.Connect(port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->VLumTcp1->ClientCount() == 1; }));
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("Connected"));
    EXPECT_EQ(window->edtCnctStatus2->text(),
              QStringLiteral("127.0.0.1:%1").arg(station.LocalPort()));
    EXPECT_EQ(window->SimpleText(), QStringLiteral("Connected stations: 1"));
    ASSERT_TRUE(WaitReceived(station, 15));
    EXPECT_EQ(station.received.left(15), InGetRequest);
}

TEST_F(PeerFaults, TextAndRequestsReachTheStationAfterOneWhoseSendFails) {
    auto a = firstStation();
    auto b = laterStation();
    auto c = laterStation();

    a->Reset(); // the window learns of it only when it sends
    window->termData->OnTermSendData("AT\r", 3);
    // b and c still get the text even though the send to a, which comes first, fails.
    EXPECT_TRUE(WaitReceived(*b, 3));
    EXPECT_TRUE(WaitReceived(*c, 3));
    EXPECT_EQ(b->received, QByteArray("AT\r"));
    EXPECT_EQ(c->received, QByteArray("AT\r"));

    b->Reset();
    window->btnActualizationNow->click();
    // c's buffer already holds the 3 text bytes, so 3 + 15 waits for the request behind them;
    // mid(3) skips the text.
    EXPECT_TRUE(WaitReceived(*c, 3 + 15));
    EXPECT_EQ(c->received.mid(3), InGetRequest);
    EXPECT_EQ(window->VLumTcp1->ClientCount(), 1);
}

TEST_F(PeerFaults, ALateInputReplyFromAnotherStationIsNotTakenForTheOutputs) {
    auto a = firstStation("1010", "0110");
    auto b = laterStation();
    // Taken before the cycle, so the wait below looks for exactly two more lines of this kind.
    const qsizetype inputReplies = count(QStringLiteral("014401010"));
    window->btnActualizationNow->click();
    ASSERT_TRUE(WaitReceived(*a, 15));
    ASSERT_TRUE(WaitReceived(*b, 15));
    a->Send(Reply("44", "1010"));
    ASSERT_TRUE(WaitReceived(*a, 30));
    // b's InGet reply arrives only now, while the OutGet waits; b gets the
    // OutGet after it, so the reply cannot pass for its outputs.
    b->Send(Reply("44", "1010"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return count(QStringLiteral("014401010")) == inputReplies + 2; }));
    ASSERT_TRUE(WaitReceived(*b, 30));
    EXPECT_EQ(b->received, InGetRequest + OutGetRequest);
    a->Send(Reply("44", "0110"));
    b->Send(Reply("44", "0110"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    // The boxes follow the "0110" replies, read as false, true, true, false. The earlier "1010"
    // from b was not taken as outputs.
    EXPECT_EQ(outputs(), (std::array<bool, 4>{false, true, true, false}));
    for (QLabel* marker : window->lblYErr)
        EXPECT_TRUE(marker->isHidden());
}

TEST_F(PeerFaults, AConnectionAnsweringEveryRequestWithAnEmptyFrameDoesNotFailTheReads) {
    auto a = firstStation("1010", "0110");
    auto junk = laterStation();
    window->btnActualizationNow->click();
    ASSERT_TRUE(WaitReceived(*junk, 15));
    // The two bytes 0x02 then 0x03 with nothing between them; the pane shows them as <#02><#03>.
    junk->Send(QByteArray("\x02\x03"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(QStringLiteral("<#02><#03>")) == 1; }));
    ASSERT_TRUE(WaitReceived(*a, 15));
    a->Send(Reply("44", "0101"));
    ASSERT_TRUE(WaitReceived(*junk, 30));
    junk->Send(QByteArray("\x02\x03"));
    ASSERT_TRUE(WaitReceived(*a, 30));
    a->Send(Reply("44", "1001"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    // The outputs match a's "1001", the reply sent after junk's second empty frame, so the empty
    // frames were not used.
    EXPECT_EQ(outputs(), (std::array<bool, 4>{true, false, false, true}));
    // Bit 1 of a's "0101" input reply is set, so that input's shape is green.
    EXPECT_EQ(window->shpX[1]->BrushColor(), QColor(0, 255, 0));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(window->lblXErr[i]->isHidden());
        EXPECT_TRUE(window->lblYErr[i]->isHidden());
    }
    EXPECT_EQ(count(QStringLiteral("Failed")), 0);
}

TEST_F(PeerFaults, AFloodIsReadWholeButDrawnOnlyInPartWithALineSayingHowMuchWasLeftOut) {
    auto a = firstStation();
    auto flood = laterStation();
    // A byte no line of the pane holds otherwise, in either language.
    flood->Send(QByteArray(100000, '~'));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // Flush is repeated while waiting because the window may not take all 100000 bytes at
        // once.
        flood->Flush();
        return flood->OutboxEmpty() && pane().contains(QStringLiteral("Nezobrazeno přijatých bajtů"));
    }));
    // Every byte is accounted for: drawn, or counted in a "not shown" line.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        qsizetype notShown = 0;
        // Static, so the expression is built only once across all the polls.
        static const QRegularExpression line(QStringLiteral("Nezobrazeno přijatých bajtů: (\\d+)"));
        for (auto it = line.globalMatch(pane()); it.hasNext();)
            notShown += it.next().captured(1).toLongLong();
        // For example, if 4000 tildes are drawn, the not-shown lines must add up to 96000.
        return notShown + count(QStringLiteral("~")) == 100000;
    }));
    window->btnActualizationNow->click();
    ASSERT_TRUE(WaitReceived(*a, 15));
    // After the flood, the first station gets just the request, with nothing in front of it.
    EXPECT_EQ(a->received, InGetRequest);
}

TEST_F(PeerFaults, AConnectionSendingOnlyJunkIsClosedAtTheLimit) {
    window.reset();
    TfrmMainSettings settings;
    // The limit is 20000, below the 30000 junk bytes sent below, so this peer has to be closed.
    settings.JunkLimit = 20000;
    open(settings);
    auto a = firstStation();
    auto junk = laterStation();
    junk->Send(QByteArray(30000, 'j'));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // Pump lets the peer read from its socket and notice the close.
        junk->Pump();
        return junk->closedByRemote;
    }));
    EXPECT_TRUE(pane().contains(QStringLiteral(" closed: ")));
    EXPECT_TRUE(pane().contains(QStringLiteral("bytes without a reply")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->VLumTcp1->ClientCount() == 1; }));

    // A station that answers is never closed, however much it sends first.
    window->btnActualizationNow->click();
    ASSERT_TRUE(WaitReceived(*a, 15));
    // The two sends carry 15000 stray bytes each, 30000 in all and past the limit, yet the test
    // expects a to stay connected because it replies.
    a->Send(QByteArray(15000, 'n') + Reply("44", "1010"));
    ASSERT_TRUE(WaitReceived(*a, 30));
    a->Send(QByteArray(15000, 'n') + Reply("44", "0110"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->btnActualizationNow->isEnabled(); }));
    EXPECT_EQ(window->VLumTcp1->ClientCount(), 1);
}

TEST_F(PeerFaults, AConnectionThatTakesNothingIsClosedOnceItsUnsentBytesPassTheLimit) {
    auto a = firstStation();
    auto deaf = std::make_unique<Peer>();
    ASSERT_TRUE(deaf->Connect(port, true, 4096));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->VLumTcp1->ClientCount() == 2; }));
    const QByteArray block(16384, 't');
    // Sends up to 200 blocks of 16384 bytes, stopping as soon as the window drops the peer that
    // reads nothing.
    for (int i = 0; i < 200 && window->VLumTcp1->ClientCount() == 2; ++i) {
        window->termData->OnTermSendData(block.constData(), static_cast<int>(block.size()));
        QTest::qWait(1);
        // a keeps reading every round, so its own unsent bytes never grow and it is not the one
        // closed.
        a->Read();
    }
    EXPECT_EQ(window->VLumTcp1->ClientCount(), 1);
    EXPECT_TRUE(pane().contains(QStringLiteral("sent bytes not taken")));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        a->Read();
        // a still receives at least one whole block after the other peer is closed.
        return a->received.size() >= block.size();
    }));
}

} // namespace
