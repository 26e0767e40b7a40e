// The main window polling a station on a serial line: the simulator's station
// logic answers on the far end of a pseudo-terminal pair.

#include "comm/lum_tcp.h"
#include "form_main.h"
#include "pty_station.h"
#include "serial/vlscomm32.h"
#include "composition/serial_station.h"
#include "terminal/lum_terminal.h"
#include "toolkit/timer.h"
#include "toolkit/widgets/rich_pane.h"

#include <QCheckBox>
#include <QCommandLineParser>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace {

using serialtest::PtyStation;

// Each test gets a pseudo-terminal pair. The station logic answers on one end, and the window
// opens the other end by its path.
class SerialWindowTest : public ::testing::Test {
protected:
    void Open(int replyTimeoutMs = 10000) {
        window = std::make_unique<TfrmMain>(TfrmMainSettings{0, replyTimeoutMs});
        window->UseSerialStation(far.pty.slavePath(), 38400);
        window->show();
    }
    QString pane() const { return window->termData->RichEdit()->paneText(); }
    // Polls the pane until the text appears or the timeout runs out, five seconds by default.
    bool paneHas(const QString& text, int timeoutMs = 5000) {
        return QTest::qWaitFor([&] { return pane().contains(text); }, timeoutMs);
    }

    PtyStation far;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(SerialWindowTest, InputsAndOutputsAreReadOverTheLine) {
    // The station's state is set before Open, so the window's first reads see these values.
    far.station.setInputs({true, false, true, false});
    far.station.setOutput(1, true);
    Open();
    ASSERT_NE(window->SerialStation, nullptr);
    EXPECT_TRUE(window->VLumTcp1->Listening()) << "TCP stations are welcome as well";
    ASSERT_TRUE(paneHas(QStringLiteral("OutGet: Finished successfully"))) << pane().toStdString();
    EXPECT_TRUE(pane().contains(QStringLiteral("InGet: Finished successfully")));
    EXPECT_EQ(window->edtCnctStatus->text(), QStringLiteral("Connected"));
    EXPECT_EQ(window->edtCnctStatus2->text(), far.pty.slavePath() + QStringLiteral(" at 38400 Bd"));
    // Output 1 was switched on at the station before the window opened, so only that box is
    // ticked.
    EXPECT_TRUE(window->chkY[1]->isChecked());
    EXPECT_FALSE(window->chkY[0]->isChecked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->tmrIndicator->isActive(); }));
    EXPECT_EQ(window->SimpleText(), QStringLiteral("Connected stations: 1"));

    // Reads the line settings from the slave end to check that the window applied 38400 to the
    // device itself.
    termios t{};
    tcgetattr(far.pty.slave(), &t);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
}

TEST_F(SerialWindowTest, TickingAnOutputSwitchesItAtTheStation) {
    Open();
    ASSERT_TRUE(paneHas(QStringLiteral("OutGet: Finished successfully")));
    window->chkY[3]->click();
    ASSERT_TRUE(paneHas(QStringLiteral("OutSet: Finished successfully")));
    EXPECT_TRUE(far.station.output(3));
    EXPECT_TRUE(window->chkY[3]->isChecked());
    // The box is usable again once the switch has been confirmed.
    EXPECT_TRUE(window->chkY[3]->isEnabled());
}

TEST_F(SerialWindowTest, SilentStationTimesOutAndIsAskedAgain) {
    far.station.faults().silent = true;
    // A reply timeout of 100 ms makes the retries come quickly.
    Open(100);
    ASSERT_TRUE(paneHas(QStringLiteral("InGet: Timeout, attemps remaining = 8")));
    // The third send follows the second timeout.
    EXPECT_TRUE(QTest::qWaitFor([&] { return far.requests >= 3; }));
    // The same request frame appears three times in a row: the first send and two resends, each
    // after a timeout.
    EXPECT_TRUE(far.pty.received.startsWith(QByteArray("\x02"
                                                       "014404X000047\x03")
                                                .repeated(3)));
    // Answering again lets the next send succeed.
    far.station.faults().silent = false;
    EXPECT_TRUE(paneHas(QStringLiteral("InGet: Finished successfully")));
}

// The path does not exist, so opening fails. The error goes to the pane, and the status still
// names the device and speed.
TEST_F(SerialWindowTest, MissingPortIsReportedAndTried) {
    window = std::make_unique<TfrmMain>(TfrmMainSettings{0, 10000});
    window->UseSerialStation(QStringLiteral("/dev/brantle-no-such-port"), 19200);
    window->show();
    EXPECT_TRUE(paneHas(QStringLiteral("SERIAL ERROR: Cannot open /dev/brantle-no-such-port")));
    EXPECT_EQ(window->edtCnctStatus2->text(),
              QStringLiteral("Sériový port /dev/brantle-no-such-port, 19200 Bd"));
    EXPECT_NE(window->edtCnctStatus->text(), QStringLiteral("Connected"));
}

TEST(SerialOptions, BaudMustBeASpeedOfTheSystem) {
    struct Case {
        QStringList args;
        bool ok;
        int baud;
    };
    // The device alone gives the default of 19200. 115200 is accepted. 14400 is refused because it
    // is not a system speed. A baud without a device is refused.
    const Case cases[] = {
        {{QStringLiteral("--serial"), QStringLiteral("/dev/ttyUSB0")}, true, 19200},
        {{QStringLiteral("--serial"), QStringLiteral("COM2"), QStringLiteral("--baud"),
          QStringLiteral("115200")},
         true,
         115200},
        {{QStringLiteral("--serial"), QStringLiteral("COM2"), QStringLiteral("--baud"),
          QStringLiteral("14400")},
         false,
         0},
        {{QStringLiteral("--baud"), QStringLiteral("9600")}, false, 0},
    };
    for (const Case& c : cases) {
        QCommandLineParser parser;
        AddSerialOptions(parser);
        // The program name goes first, standing in the place of argv[0].
        ASSERT_TRUE(parser.parse(QStringList{QStringLiteral("brantle")} + c.args));
        QString device, error;
        int baud = 0;
        EXPECT_EQ(ReadSerialOptions(parser, device, baud, error), c.ok)
            << c.args.join(u' ').toStdString();
        // On failure only the error text is checked, because the baud value is not defined then.
        if (c.ok)
            EXPECT_EQ(baud, c.baud);
        else
            EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace
