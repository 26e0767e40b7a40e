/*
 * Tests the desktop routines in two groups. The geometry arithmetic is checked against tables of
 * hand-computed cases. The widget-level routines run against Qt's offscreen platform, which main
 * configures with one 2560x1080 primary screen before the application object exists. Expected
 * rectangles are written with edges(), so they use the same right = left + width convention as the
 * code under test.
 */
#include "utils/desktop/desktop.h"
#include "utils/desktop/desktop_geometry.h"
#include "test_messages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QWidget>

#include <ostream>

using desktop_detail::BorderStyle;

namespace {

// The offscreen platform is given one wide primary screen (21:9) so that the
// half-screen limit has something to cut.
constexpr int screenWidth = 2560;
// This shape is wider than 16:9 because 9 * 2560 = 23040 > 16 * 1080 = 17280, so limitToHalf cuts
// the right edge to 2560 / 2 = 1280.
constexpr int screenHeight = 1080;

// Builds a rectangle from its four edges, so a table row can state the edges directly; for
// example, edges(100, 50, 1100, 750) is QRect(100, 50, 1000, 700).
QRect edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

// --- Arithmetic ---------------------------------------------------------------------

TEST(DesktopArea, ClipsToTheFirstMonitorAndHalvesExtremeShapes) {
    const QRect fullHd(0, 0, 1920, 1080);
    const QRect small(0, 0, 1600, 900);
    // A null monitor exercises the branch without a monitor. In the portrait row, 18 * 1080 =
    // 19440 < 16 * 1920 = 30720, so the bottom edge is cut to 1920 / 2 = 960.
    struct {
        QRect work;
        const QRect* monitor;
        QSize screen;
        bool limitToHalf;
        QRect result;
    } const cases[] = {
        {edges(0, 0, 1920, 1040), &fullHd, {1920, 1080}, false, edges(0, 0, 1920, 1040)},
        {edges(0, 0, 1920, 1040), nullptr, {1920, 1080}, false, edges(0, 0, 1920, 1040)},
        {edges(0, 0, 1920, 1040), &small, {1920, 1080}, false, edges(0, 0, 1600, 900)},
        // Every edge takes the smaller value, the left and top ones included.
        {edges(0, 40, 1920, 1080), &fullHd, {1920, 1080}, false, edges(0, 0, 1920, 1080)},
        // Exactly 16:9 is not wider than 16:9.
        {edges(0, 0, 1920, 1040), &fullHd, {1920, 1080}, true, edges(0, 0, 1920, 1040)},
        {edges(0, 0, 2560, 1040), nullptr, {2560, 1080}, true, edges(0, 0, 1280, 1040)},
        {edges(0, 0, 2560, 1040), nullptr, {2560, 1080}, false, edges(0, 0, 2560, 1040)},
        // Portrait, narrower than 8:9: the upper half.
        {edges(0, 0, 1080, 1880), nullptr, {1080, 1920}, true, edges(0, 0, 1080, 960)},
        // Exactly 8:9 keeps its height.
        {edges(0, 0, 800, 900), nullptr, {800, 900}, true, edges(0, 0, 800, 900)},
        // A work area already inside the half stays as it is.
        {edges(0, 0, 1000, 1040), nullptr, {2560, 1080}, true, edges(0, 0, 1000, 1040)},
    };
    // The rows have no names, so the failure message prints each row's inputs to identify which
    // case broke.
    for (const auto& c : cases)
        EXPECT_EQ(desktop_detail::DesktopArea(c.work, c.monitor, c.screen, c.limitToHalf), c.result)
            << c.work.x() << "," << c.work.y() << " " << c.work.width() << "x" << c.work.height()
            << " screen " << c.screen.width() << "x" << c.screen.height() << " half "
            << c.limitToHalf;
}

TEST(KeepCaptionRect, KeepsAGrabbablePieceOfTheCaption) {
    // For the Sizeable off-left row, c = 3 * 14 + 2 = 44. The rectangle's right edge is -500 + 300
    // = -200, and -200 - 44 - 10 < 100, so the left edge becomes 100 + 44 + 10 - 300 = -146.
    const QRect area = edges(100, 50, 1100, 750);
    const int bw = 14;
    const int bh = 12;
    struct {
        const char* what;
        QRect rect;
        BorderStyle style;
        QRect result;
    } const cases[] = {
        {"inside", QRect(200, 100, 300, 200), BorderStyle::Sizeable, QRect(200, 100, 300, 200)},
        {"off right", QRect(1090, 100, 300, 200), BorderStyle::Sizeable,
         QRect(1100 - bw - 10, 100, 300, 200)},
        {"just inside right", QRect(1100 - bw - 10, 100, 300, 200), BorderStyle::Sizeable,
         QRect(1100 - bw - 10, 100, 300, 200)},
        {"off bottom", QRect(200, 745, 300, 200), BorderStyle::Sizeable, QRect(200, 740, 300, 200)},
        // Off the left the buttons must not be all that shows.
        {"off left sizeable", QRect(-500, 100, 300, 200), BorderStyle::Sizeable,
         QRect(100 + 3 * bw + 2 + 10 - 300, 100, 300, 200)},
        {"off left single", QRect(-500, 100, 300, 200), BorderStyle::Single,
         QRect(100 + 3 * bw + 2 + 10 - 300, 100, 300, 200)},
        {"off left none", QRect(-500, 100, 300, 200), BorderStyle::None,
         QRect(100 + 10 - 300, 100, 300, 200)},
        {"off left dialog", QRect(-500, 100, 300, 200), BorderStyle::Dialog,
         QRect(100 + bw + 1 + 10 - 300, 100, 300, 200)},
        {"off left tool", QRect(-500, 100, 300, 200), BorderStyle::ToolWindow,
         QRect(100 + bw + 1 + 10 - 300, 100, 300, 200)},
        {"off top", QRect(200, -300, 300, 200), BorderStyle::Sizeable,
         QRect(200, 50 - bh, 300, 200)},
        {"just inside top", QRect(200, 50 - bh, 300, 200), BorderStyle::Sizeable,
         QRect(200, 50 - bh, 300, 200)},
        // A window wider than the area, pushed back from the right, keeps its size.
        {"wide", QRect(1095, 745, 3000, 200), BorderStyle::Sizeable,
         QRect(1100 - bw - 10, 740, 3000, 200)},
    };
    // For the wide row, 1095 + 14 + 10 > 1100 moves the left edge to 1076, and 745 + 10 > 750
    // moves the top to 740; the width of 3000 is left alone.
    for (const auto& c : cases) {
        // KeepCaptionRect edits its argument in place, so each case works on a copy of the table's
        // rectangle.
        QRect rect = c.rect;
        desktop_detail::KeepCaptionRect(rect, area, c.style, bw, bh);
        EXPECT_EQ(rect, c.result) << c.what;
    }
}

// --- Widgets on the offscreen screen ----------------------------------------------------------

TEST(BorderStyleOf, FollowsWindowFlagsAndFixedSize) {
    // A plain widget's minimum and maximum sizes differ, so it counts as sizeable.
    QWidget plain;
    EXPECT_EQ(desktop_detail::BorderStyleOf(&plain), BorderStyle::Sizeable);

    QWidget fixed;
    fixed.setFixedSize(200, 100);
    EXPECT_EQ(desktop_detail::BorderStyleOf(&fixed), BorderStyle::Single);

    QWidget frameless(nullptr, Qt::Window | Qt::FramelessWindowHint);
    EXPECT_EQ(desktop_detail::BorderStyleOf(&frameless), BorderStyle::None);

    QWidget tool(nullptr, Qt::Tool);
    EXPECT_EQ(desktop_detail::BorderStyleOf(&tool), BorderStyle::SizeToolWindow);
    tool.setFixedSize(200, 100);
    EXPECT_EQ(desktop_detail::BorderStyleOf(&tool), BorderStyle::ToolWindow);

    // The frameless flag is tested before the window type, so it wins even over Qt::Tool.
    QWidget framelessTool(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    EXPECT_EQ(desktop_detail::BorderStyleOf(&framelessTool), BorderStyle::None);

    QDialog dialog;
    EXPECT_EQ(desktop_detail::BorderStyleOf(&dialog), BorderStyle::Dialog);
}

TEST(GetDesktopArea, IsThePrimaryScreensWorkArea) {
    // Every later expectation assumes this screen; the assertion stops the test here if the
    // offscreen configuration written by main did not take effect.
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, screenWidth, screenHeight))
        << "the offscreen screen configuration was not applied";
    QRect area;
    ASSERT_TRUE(GetDesktopArea(area, false));
    EXPECT_EQ(area, QGuiApplication::primaryScreen()->availableGeometry());
    ASSERT_TRUE(GetDesktopArea(area, true));
    // The wide screen halves to a right edge of 1280. The expected height is the full screen
    // height, since the offscreen work area is expected to cover the whole screen.
    EXPECT_EQ(area, edges(0, 0, screenWidth / 2, screenHeight));
}

// The result is compared with frameGeometry while the input goes through setGeometry, so the cases
// expect no frame margin on this platform.
struct FitCase {
    const char* what;
    QRect bounds;
    bool limitToHalf;
    QRect result;
};

// Lets gtest print a failing parameter by its description instead of as raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.what;
}

class FitFormToDesktopTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitFormToDesktopTest, MovesAndShrinksIntoTheArea) {
    const FitCase& c = GetParam();
    QWidget form;
    form.setGeometry(c.bounds);
    FitFormToDesktop(&form, c.limitToHalf);
    EXPECT_EQ(form.frameGeometry(), c.result);
}

// In the off bottom right case, 2400 + 400 > 2560 puts the left edge at 2560 - 400 = 2160, and 900
// + 300 > 1080 puts the top at 1080 - 300 = 780. In the wider than half case, the width is capped
// to 1280, which forces the left edge to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitFormToDesktopTest,
    testing::Values(
        FitCase{"inside", QRect(100, 100, 400, 300), false, QRect(100, 100, 400, 300)},
        FitCase{"off bottom right", QRect(2400, 900, 400, 300), false,
                QRect(screenWidth - 400, screenHeight - 300, 400, 300)},
        FitCase{"off top left", QRect(-50, -20, 400, 300), false, QRect(0, 0, 400, 300)},
        FitCase{"too wide", QRect(100, 100, 3000, 300), false, QRect(0, 100, screenWidth, 300)},
        FitCase{"too high", QRect(100, -500, 400, 3000), false, QRect(100, 0, 400, screenHeight)},
        FitCase{"left half", QRect(1200, 100, 400, 300), true,
                QRect(screenWidth / 2 - 400, 100, 400, 300)},
        FitCase{"wider than half", QRect(1200, 100, 2000, 300), true,
                QRect(0, 100, screenWidth / 2, 300)}),
    [](const testing::TestParamInfo<FitCase>& info) {
        // gtest parameter names may contain only letters, digits and underscores, so the spaces in
        // each description become underscores.
        std::string name = info.param.what;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

// Subtracts 4 just as KeepCaptionOnScreen does, so the expected positions follow whatever style is
// in use.
int captionButton(const QWidget& w, QStyle::PixelMetric metric) {
    return w.style()->pixelMetric(metric, nullptr, &w) - 4;
}

TEST(KeepCaptionOnScreen, MovesTheFormBackToTheRightEdge) {
    QWidget form;
    form.setGeometry(5000, 100, 400, 300);
    KeepCaptionOnScreen(&form);
    const int bw = captionButton(form, QStyle::PM_TitleBarHeight);
    // The form starts at x = 5000, which is past the screen's right edge, so it moves to 2560 - bw
    // - 10; its top of 100 is already inside and does not change.
    EXPECT_EQ(form.frameGeometry(), QRect(screenWidth - bw - 10, 100, 400, 300));

    QWidget inside;
    inside.setGeometry(300, 200, 400, 300);
    KeepCaptionOnScreen(&inside);
    EXPECT_EQ(inside.frameGeometry(), QRect(300, 200, 400, 300));
}

TEST(KeepCaptionOnScreen, ToolWindowsUseSmallCaptionButtonsUnlessMinimized) {
    QWidget tool(nullptr, Qt::Tool);
    const int small = captionButton(tool, QStyle::PM_SmallIconSize);
    const int large = captionButton(tool, QStyle::PM_TitleBarHeight);
    // If both metrics were equal, the test could not show which one KeepCaptionOnScreen picked.
    ASSERT_NE(small, large) << "the style gives no way to tell the two sizes apart";

    QRect rect(5000, 100, 400, 300);
    KeepCaptionOnScreen(&tool, rect);
    EXPECT_EQ(rect.x(), screenWidth - small - 10);

    // Once the tool window is minimized, it should use the title-bar size instead of the
    // small-icon size.
    tool.setWindowState(Qt::WindowMinimized);
    rect = QRect(5000, 100, 400, 300);
    KeepCaptionOnScreen(&tool, rect);
    EXPECT_EQ(rect.x(), screenWidth - large - 10);
}

TEST(OwnerForm, FollowsTheOwnerChainToTheNearestWindow) {
    QWidget main;
    auto* panel = new QWidget(&main);
    auto* component = new QObject(panel);
    // A dialog is a window in its own right, so the search from dialogPart stops at the dialog and
    // does not reach main.
    auto* dialog = new QDialog(&main);
    auto* dialogPart = new QObject(dialog);
    QObject orphan;

    EXPECT_EQ(OwnerForm(component), &main);
    EXPECT_EQ(OwnerForm(panel), &main);
    EXPECT_EQ(OwnerForm(&main), &main);
    EXPECT_EQ(OwnerForm(dialogPart), dialog);
    EXPECT_EQ(OwnerForm(&orphan), nullptr);
    EXPECT_EQ(OwnerForm(nullptr), nullptr);
}

// Each routine returns before doing anything when given a null form, which leaves the rectangle
// untouched.
TEST(DesktopRoutines, NullFormsAreIgnored) {
    QRect rect(5000, 0, 10, 10);
    FitFormToDesktop(nullptr);
    KeepCaptionOnScreen(nullptr);
    KeepCaptionOnScreen(nullptr, rect);
    EXPECT_EQ(rect, QRect(5000, 0, 10, 10));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);

    // The screen configuration must be written and named in QT_QPA_PLATFORM before QApplication is
    // constructed, because the platform plugin is chosen at that point. The program exits with 2
    // if the temporary file cannot be created.
    QTemporaryDir dir;
    if (!dir.isValid())
        return 2;
    const QString config = dir.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 2;
    file.write(QStringLiteral(R"({"screens": [{"name": "Wide", "x": 0, "y": 0, "width": %1,
                                   "height": %2, "logicalDpi": 96}]})")
                   .arg(screenWidth)
                   .arg(screenHeight)
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());

    // This is a QApplication rather than a QGuiApplication because the tests create widgets.
    QApplication app(argc, argv);
    testsupport::InstallMessageGuard();
    return RUN_ALL_TESTS();
}
