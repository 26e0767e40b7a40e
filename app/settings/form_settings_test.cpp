// The settings dialog, the About box and the placement of the windows,
// driven through the main window on the offscreen platform with real
// sockets and a real settings file in a temporary folder.

#include "appinfo/form_bounds.h"
#include "appinfo/lum_app_info.h"
#include "comm/lum_tcp.h"
#include "app/main_window/form_main.h"
#include "form_settings.h"
#include "free_port.h"
#include "app/stations/stations_window.h"
#include "terminal/lum_terminal.h"
#include "toolkit/class_registry.h"
#include "toolkit/error_handler.h"
#include "toolkit/widgets/rich_pane.h"

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace {

// These are the bytes a station is expected to receive first after connecting; the test compares
// the start of what arrives against them as they stand.
const QByteArray InGetRequest("\x02"
                              "0144"
                              "04X0000"
                              "47\x03");

// Each test points user-scope settings at a fresh temporary folder and gives the main window the
// fixture's dialog, so the Settings action opens this instance.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // This is set before the window is built, so whatever settings it reads or writes land in
        // the temporary folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        window = std::make_unique<TfrmMain>(TfrmMainSettings{0, 10000});
        window->frmSettings = &settings;
        window->show();
        ASSERT_TRUE(window->VLumTcp1->Listening());
        // The port the server is first listening on, which later comparisons use as the unchanged
        // value.
        port = window->VLumTcp1->ServerPort();
    }
    void TearDown() override { window.reset(); }

    // The terminal's pane, where the server's starts, stops and failures are logged.
    QString pane() const { return window->termData->RichEdit()->paneText(); }

    // Opens the settings from the menu, types text and closes with OK (or
    // Cancel); returns what the edit showed when the dialog opened.
    QString chooseSettings(const QString& text, bool ok = true) {
        QString before;
        // The zero-delay timer fires only once an event loop runs. The dialog opened by the action
        // runs one, so the callback types and clicks while the dialog is open, and before is set
        // by the time trigger returns. Only pass ports with OK: accept() keeps the dialog open for
        // anything else, and nothing here would close it.
        QTimer::singleShot(0, [&] {
            before = settings.edtTcpPort->text();
            settings.edtTcpPort->setText(text);
            (ok ? settings.btnOk : settings.btnCancel)->click();
        });
        window->Settings1->trigger();
        return before;
    }

    QTemporaryDir dir;
    // Declared before window, so the window, destroyed first, never points at a destroyed dialog.
    TfrmSettings settings;
    std::unique_ptr<TfrmMain> window;
    int port = 0;
};

// A FocusOut built without a reason carries Qt::OtherFocusReason, so the filter runs the check.
// 70000 is above 65535, "abc" fails toInt and becomes -1, and -1 is below 0, so all three become
// 5700. The bounds 0 and 65535 are kept.
TEST_F(SettingsTest, LeavingThePortEditPutsBackTheDefaultForNonPorts) {
    struct Case {
        const char* typed;
        const char* after;
    } cases[] = {{"70000", "5700"}, {"abc", "5700"},    {"-1", "5700"},
                 {"0", "0"},        {"65535", "65535"}, {"5800", "5800"}};
    for (const Case& c : cases) {
        settings.edtTcpPort->setText(QLatin1String(c.typed));
        QFocusEvent out(QEvent::FocusOut);
        QCoreApplication::sendEvent(settings.edtTcpPort, &out);
        EXPECT_EQ(settings.edtTcpPort->text(), QLatin1String(c.after)) << c.typed;
    }
}

// Three choices, none of which may log or move the server: 0, the port already listened on, and a
// free port dismissed with Cancel.
TEST_F(SettingsTest, PortsThatChangeNothingWriteNothing) {
    const QString before = pane();
    chooseSettings(QStringLiteral("0"));
    chooseSettings(QString::number(port));
    const QString cancelled = QString::number(testsupport::FreePort());
    chooseSettings(cancelled, false);
    EXPECT_EQ(pane(), before);
    EXPECT_EQ(window->VLumTcp1->ServerPort(), port);
    EXPECT_TRUE(window->VLumTcp1->Listening());
    // The dialog is only hidden, so on reopening the edit still shows the cancelled text.
    EXPECT_EQ(chooseSettings(QStringLiteral("0")), cancelled) << "the dialog keeps what was typed";
}

TEST_F(SettingsTest, AnotherPortRestartsTheServerThereAndStationsArePolledThere) {
    const quint16 next = testsupport::FreePort();
    chooseSettings(QString::number(next));
    const QString p = pane();
    // The old server's stop must be logged before the new one's start.
    const qsizetype stop = p.indexOf(QStringLiteral("Stopping TCP server on port %1").arg(port));
    const qsizetype start =
        p.indexOf(QStringLiteral("TCP server on port %1 started successfully.").arg(next));
    ASSERT_GE(stop, 0) << p.toStdString();
    EXPECT_GT(start, stop);
    EXPECT_EQ(window->edtCnctStatus2->text(), QStringLiteral("Listen on TCP port %1").arg(next));

    // A real socket stands in for a station; the server should send it the request within 5 s of
    // connecting.
    QTcpSocket station;
    QByteArray received;
    QObject::connect(&station, &QTcpSocket::readyRead, [&] { received += station.readAll(); });
    station.connectToHost(QStringLiteral("127.0.0.1"), next);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= InGetRequest.size(); }, 5000));
    EXPECT_EQ(received.left(InGetRequest.size()), InGetRequest);

    QTcpSocket old;
    old.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    // The old port must refuse connections within 2 s.
    EXPECT_FALSE(old.waitForConnected(2000)) << "nothing listens on the old port";

    station.disconnectFromHost();
    // Once the station has gone, the status must still name the new port.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->VLumTcp1->ClientCount() == 0; }));
    EXPECT_EQ(window->edtCnctStatus2->text(), QStringLiteral("Listen on TCP port %1").arg(next))
        << "the port actually listened on, not the one of the start";
}

TEST_F(SettingsTest, APortInUseFailsAndTheWindowKeepsRunning) {
    QTcpServer blocker;
    // Port 0 lets the system choose a free port, which the blocker then holds so the window's
    // server cannot bind it.
    ASSERT_TRUE(blocker.listen(QHostAddress::AnyIPv4, 0));
    chooseSettings(QString::number(blocker.serverPort()));
    EXPECT_TRUE(
        pane().contains(QStringLiteral("TCP server on port %1 FAILED. Address already in use.")
                            .arg(blocker.serverPort())))
        << pane().toStdString();
    EXPECT_FALSE(window->VLumTcp1->Listening());
    // The chosen port is still reported even though nothing listens on it.
    EXPECT_EQ(window->VLumTcp1->ServerPort(), blocker.serverPort());
    EXPECT_EQ(window->edtCnctStatus2->text(), QStringLiteral("Nenaslouchá"));
    EXPECT_TRUE(window->isVisible());
}

// Enter confirms while the focus is still in the edit: what was typed is
// checked then, as leaving the edit checks it, and what is no port keeps
// the dialog open showing the default instead of closing with it.
TEST_F(SettingsTest, EnterChecksWhatWasTypedBeforeTheDialogCloses) {
    // For "abc", toInt fails, the check rewrites it to 5700 and the thrown error reaches the
    // presenter. For 70000, the text parses but is out of range, so it is rewritten silently. In
    // both cases the dialog stays open. A free port is left unchanged and closes the dialog.
    const quint16 next = testsupport::FreePort();
    const struct {
        QString typed;
        QStringList messages;
        bool closes;
        QString after;
    } cases[] = {
        {QStringLiteral("abc"), {QStringLiteral("'abc' is not a valid integer value")}, false,
         QStringLiteral("5700")},
        {QStringLiteral("70000"), {}, false, QStringLiteral("5700")},
        {QString::number(next), {}, true, QString::number(next)},
    };
    for (const auto& c : cases) {
        QStringList shown;
        const toolkit::ErrorPresenter previous =
            toolkit::SetErrorPresenter([&](const QString& message) { shown.append(message); });
        bool stayedOpen = false;
        QString after;
        QTimer::singleShot(0, [&] {
            // The focus stays in the edit, so Return reaches the default OK button without any
            // FocusOut check first.
            settings.edtTcpPort->setFocus();
            settings.edtTcpPort->setText(c.typed);
            QTest::keyClick(settings.edtTcpPort, Qt::Key_Return);
            stayedOpen = settings.isVisible();
            after = settings.edtTcpPort->text();
            // A dialog left open is rejected, so trigger returns and the next case can run.
            if (stayedOpen)
                settings.reject();
        });
        window->Settings1->trigger();
        toolkit::SetErrorPresenter(previous);
        EXPECT_EQ(shown, c.messages) << c.typed.toStdString();
        EXPECT_EQ(!stayedOpen, c.closes) << c.typed.toStdString();
        EXPECT_EQ(after, c.after) << c.typed.toStdString();
    }
    // Only the last case applies a port; the first two never closed with OK.
    EXPECT_EQ(window->VLumTcp1->ServerPort(), next);
    EXPECT_TRUE(window->VLumTcp1->Listening());
}

TEST_F(SettingsTest, ClosingTheDialogDoesNotRewriteWhatWasTyped) {
    settings.edtTcpPort->setText(QStringLiteral("70000"));
    // A focus loss caused by window deactivation is skipped by the filter, so 70000 survives.
    QFocusEvent deactivated(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(settings.edtTcpPort, &deactivated);
    EXPECT_EQ(settings.edtTcpPort->text(), QStringLiteral("70000"));
}

TEST_F(SettingsTest, AboutShowsTheNameAndTheFileVersion) {
    EXPECT_TRUE(window->actAbout->isEnabled());
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QTimer::singleShot(0, [&] {
        // The box is read from the active modal widget and accepted, so trigger returns.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->accept();
    });
    window->actAbout->trigger();
    EXPECT_EQ(text, QStringLiteral("Brantle\n\rversion 1.3.0.7"));
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

TEST(ClassRegistry, TheProgramsComponentsCanBeCreatedByName) {
    for (const char* name :
         {"VLumAppInfo", "VLumImprovedForm", "TFileVersionInfo", "VLumTerminal", "VLumGauge"}) {
        // Each name must be creatable through the registry and yield an object whose meta class
        // has exactly that name.
        std::unique_ptr<QObject> o(toolkit::CreateByClassName(QLatin1String(name)));
        ASSERT_NE(o, nullptr) << name;
        EXPECT_STREQ(o->metaObject()->className(), name);
    }
}

// --- Window placement ---------------------------------------------------------------

TEST(TerminalPlacement, FillsTheScreenRightOfTheMainWindowOrComesOntoItsScreen) {
    const QSize preferred(400, 450);
    const struct {
        const char* what;
        QRect main, screen, expected;
    } cases[] = {
        {"room to the right", {100, 50, 281, 376}, {0, 0, 1280, 1024}, {381, 50, 899, 974}},
        {"second monitor right of the first", {1380, 50, 281, 376}, {1280, 0, 1280, 1024},
         {1661, 50, 899, 974}},
        {"main window near the right edge", {1100, 50, 281, 376}, {0, 0, 1280, 1024},
         {880, 50, 400, 450}},
        {"main window past the right edge", {1300, 50, 281, 376}, {0, 0, 1280, 1024},
         {880, 50, 400, 450}},
        {"main window near the bottom", {100, 950, 281, 376}, {0, 0, 1280, 1024},
         {880, 574, 400, 450}},
        {"monitor left of the first, near its right edge", {-300, 100, 281, 376},
         {-1280, 0, 1280, 1024}, {-400, 100, 400, 450}},
        {"screen smaller than the terminal", {600, 10, 281, 376}, {0, 0, 640, 400},
         {240, 0, 400, 400}},
    };
    for (const auto& c : cases) {
        const QRect bounds = TfrmMain::TerminalBounds(c.main, c.screen, preferred);
        EXPECT_EQ(bounds, c.expected) << c.what;
        // Every result must lie within its own screen, including the one left of the origin.
        EXPECT_TRUE(c.screen.contains(bounds)) << c.what;
    }
}

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    }
    // Reads what the windows stored under Options/Forms/ in the same user-scope settings the
    // program uses.
    QVariant stored(const QString& key) const {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                    QStringLiteral("Brantle"));
        return s.value(QStringLiteral("Options/Forms/") + key);
    }
    QTemporaryDir dir;
};

TEST_F(PlacementTest, TheTerminalsFrameIsCountedSoItEndsAtTheScreensBottom) {
    TfrmMain window({0, 10000});
    window.show();
    QWidget* term = window.termData->Form();
    ASSERT_TRUE(term->isWindow());
    const QSize screen = window.screen()->geometry().size();
    // The expected rectangle includes the frame, so its bottom reaching the screen's height proves
    // the frame is counted. The non-null margin check keeps this from passing on a frameless
    // platform.
    const QRect expected = TfrmMain::TerminalBounds(FormBounds(&window),
                                                    window.screen()->geometry(), QSize(400, 450));
    ASSERT_TRUE(QTest::qWaitFor([&] { return FormBounds(term) == expected; }, 2000))
        << FormBounds(term).height() << " against " << expected.height();
    EXPECT_FALSE(FrameMarginsOf(term).isNull()) << "this platform gives windows a frame";
    EXPECT_EQ(FormBounds(term).y() + FormBounds(term).height(), screen.height());
}

TEST_F(PlacementTest, WindowsComeBackWhereTheyWereClosed) {
    {
        TfrmMain window({0, 10000});
        TfrmSettings settings;
        window.frmSettings = &settings;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Closing stores these bounds; the stored values are read back after the window is
        // destroyed.
        SetFormBounds(&window, {150, 90, 320, 420});
        window.close();
    }
    EXPECT_EQ(stored(QStringLiteral("frmMain/Left")).toInt(), 150);
    EXPECT_EQ(stored(QStringLiteral("frmMain/Height")).toInt(), 420);
    EXPECT_EQ(stored(QStringLiteral("termData_Form/Visible")).toInt(), -1);
    EXPECT_EQ(stored(QStringLiteral("frmSettings/Visible")).toInt(), 0);
    // ZOrder is a '|'-separated list of form names, and each of the three forms must appear in it.
    const QStringList order = stored(QStringLiteral("ZOrder")).toString().split(u'|');
    EXPECT_TRUE(order.contains(QStringLiteral("frmMain")) &&
                order.contains(QStringLiteral("termData_Form")) &&
                order.contains(QStringLiteral("frmSettings")))
        << order.join(u' ').toStdString();

    TfrmMain again({0, 10000});
    again.show();
    EXPECT_EQ(FormBounds(&again), QRect(150, 90, 320, 420));
    // The terminal is not restored from storage but recomputed beside the restored main window.
    const QRect term =
        TfrmMain::TerminalBounds(QRect(150, 90, 320, 420), again.screen()->geometry(),
                                 QSize(400, 450));
    EXPECT_TRUE(QTest::qWaitFor([&] { return FormBounds(again.termData->Form()) == term; }, 2000))
        << "the terminal is placed beside the main window at every start";
}

TEST_F(PlacementTest, TheStationsWindowComesBackShownWhereItWas) {
    const QRect where(420, 300, 700, 280);
    {
        TfrmMain window({0, 10000});
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.StationsWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.StationsWindow));
        // The stations window is shown and floating before being moved, so the stored geometry is
        // a floating one.
        window.StationsWindow->setGeometry(where);
        window.close();
    }
    TfrmMain again({0, 10000});
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    EXPECT_TRUE(QTest::qWaitFor([&] { return again.StationsWindow->isVisible(); }, 2000));
    EXPECT_TRUE(again.StationsWindow->isFloating());
    EXPECT_TRUE(QTest::qWaitFor([&] { return again.StationsWindow->geometry() == where; }, 2000))
        << again.StationsWindow->x() << ", " << again.StationsWindow->y();
    EXPECT_TRUE(again.StationsWindow->toggleAction()->isChecked());
}

TEST_F(PlacementTest, AStationsWindowClosedHiddenStaysHidden) {
    {
        TfrmMain window({0, 10000});
        window.show();
        window.StationsWindow->show();
        // Shown and then hidden before closing, the stations window must stay hidden at the next
        // start.
        window.StationsWindow->hide();
        window.close();
    }
    TfrmMain again({0, 10000});
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    EXPECT_FALSE(again.StationsWindow->isVisible());
}

} // namespace
