/*
 * Checks VLumGauge's range rules, value text, stored-form round trip, colour event, painting of
 * every kind, transparent face and look, plus TBltBitmap's reset. Most tests build a gauge with
 * makeGauge, call RenderImage over kParent so the result is a plain image, then read pixels with
 * pixelAt and compare them with the known colour constants. Table-driven tests run each case on a
 * fresh gauge under SCOPED_TRACE, so a failure names its case. One test changes the default
 * QLocale and sets it back before asserting, which keeps the other tests independent of it.
 */
#include "gauge/lum_gauge.h"

#include "toolkit/form_definition.h"

#include <QApplication>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

namespace {

// kWhite and kBlack equal the gauge's default BackColor and ForeColor, so an untouched gauge
// paints its track white and its reached part black. kFrame is the colour plain borders are
// expected in, kFace an opaque face distinct from both, and kParent is what RenderImage is given
// as the colour beneath the gauge.
constexpr TColor kWhite = 0xFFFFFF;
constexpr TColor kBlack = 0x000000;
const TColor kFrame = RGBColor(80, 80, 80);
const TColor kGreen = RGBColor(0, 128, 0);
const TColor kFace = RGBColor(240, 240, 240);
const TColor kParent = RGBColor(10, 90, 200);

// Drops alpha and repacks the three channels with RGBColor, so a pixel compares directly with
// TColor constants.
TColor pixelAt(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return RGBColor(qRed(p), qGreen(p), qBlue(p));
}

// Flips each of the low three bytes, e.g. RGB(200, 40, 60) becomes RGB(55, 215, 195); masking
// clears the high byte so the result stays a plain colour rather than a system colour code.
TColor inverse(TColor c) {
    return ~c & 0xFFFFFF;
}

// Six zero-padded hex digits for failure messages, e.g. a value of 0x50 prints as 000050.
std::string hex(TColor c) {
    return QString::number(c, 16).rightJustified(6, u'0').toStdString();
}

// Visits every pixel, so cost is width times height; used to prove a colour is wholly absent, or
// to count an exact fill.
int Count(const QImage& image, TColor c) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += pixelAt(image, x, y) == c;
    return n;
}

// A gauge painted without text on an opaque face of a known colour.
std::unique_ptr<VLumGauge> makeGauge(VLumGauge::VLumGaugeKind kind, int w, int h, bool themed) {
    auto g = std::make_unique<VLumGauge>();
    g->setKind(kind);
    g->resize(w, h);
    // A fixed look keeps results independent of the style of the machine running the tests.
    g->setLook(themed ? VLumGauge::vglThemed : VLumGauge::vglPlain);
    // Text off keeps glyphs out of pixel checks; tests that want text turn it back on or supply it
    // from OnGetColors.
    g->setShowText(false);
    // setColor also clears ParentColor, so the face is kFace whether or not the gauge has a
    // parent.
    g->setColor(kFace);
    return g;
}

// --- Range rules and derived values --------------------------------------------

struct RangeCase {
    // min through showMax are the values expected after act runs on a fresh gauge with the default
    // 0..100 range.
    const char* name;
    std::function<void(VLumGauge&)> act;
    int min, max, progress, showMin, showMax;
};

TEST(VLumGaugeRange, SettersReconcileTheRange) {
    const RangeCase cases[] = {
        {"progress above the range is clipped", [](VLumGauge& g) { g.setProgress(150); }, 0, 100,
         100, 0, 100},
        {"progress below the range is clipped", [](VLumGauge& g) { g.setProgress(-5); }, 0, 100, 0,
         0, 100},
        {"min above max drags max and progress along",
         [](VLumGauge& g) {
             // Raising min to 200 above max 100 pushes max and progress to 200; AutoShowVals is on
             // by default, so the shown range copies 200..200.
             g.setProgress(50);
             g.setMinValue(200);
         },
         200, 200, 200, 200, 200},
        {"max below min drags min and progress along",
         [](VLumGauge& g) {
             g.setProgress(50);
             g.setMaxValue(-10);
         },
         -10, -10, -10, -10, -10},
        {"raising min lifts progress",
         [](VLumGauge& g) {
             g.setProgress(10);
             g.setMinValue(30);
         },
         30, 100, 30, 30, 100},
        {"lowering max cuts progress",
         [](VLumGauge& g) {
             g.setProgress(90);
             g.setMaxValue(60);
         },
         0, 60, 60, 0, 60},
        {"without AutoShowVals the shown range stays",
         [](VLumGauge& g) {
             // With AutoShowVals off the range moves to 200..200 but ShowMinValue and ShowMaxValue
             // keep 0..100.
             g.setAutoShowVals(false);
             g.setMinValue(200);
         },
         200, 200, 200, 0, 100},
        {"min may equal max",
         [](VLumGauge& g) {
             // Lowering max to 0 gives the empty range 0..0, which is allowed; progress 40 is cut
             // to 0.
             g.setProgress(40);
             g.setMaxValue(0);
         },
         0, 0, 0, 0, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gauge per case, so every act starts from the header defaults.
        VLumGauge g;
        c.act(g);
        EXPECT_EQ(g.minValue(), c.min);
        EXPECT_EQ(g.maxValue(), c.max);
        EXPECT_EQ(g.progress(), c.progress);
        EXPECT_EQ(g.showMinValue(), c.showMin);
        EXPECT_EQ(g.showMaxValue(), c.showMax);
    }
}

struct TextCase {
    const char* name;
    std::function<void(VLumGauge&)> act;
    QString text;
    double percent;
};

TEST(VLumGaugeText, ValueTextAndPercent) {
    // The current locale's separator, so the decimal expectations hold on any machine.
    const QString dp = QLocale().decimalPoint();
    const TextCase cases[] = {
        {"defaults", [](VLumGauge& g) { g.setProgress(37); }, QStringLiteral("37%"), 37},
        {"shown range kept when max shrinks",
         [](VLumGauge& g) {
             // The shown range stays 0..100 while the range shrinks to 0..50, so progress 50 is
             // shown as 100 and Percent is 100.
             g.setAutoShowVals(false);
             g.setMaxValue(50);
             g.setProgress(50);
         },
         QStringLiteral("100%"), 100},
        {"two decimals on the kept shown range",
         [](VLumGauge& g) {
             // 1 of 0..3 mapped onto the kept 0..100 gives 33.333…, written with two decimals as
             // 33.33.
             g.setAutoShowVals(false);
             g.setDigitsAfterPoint(2);
             g.setMaxValue(3);
             g.setProgress(1);
         },
         QStringLiteral("33") + dp + QStringLiteral("33%"), 100.0 / 3},
        {"two decimals on a shown range that followed the range",
         [](VLumGauge& g) {
             // Here the shown range follows the range to 0..3, so the shown value is 1, written
             // 1.00, while Percent stays 33.33….
             g.setDigitsAfterPoint(2);
             g.setMaxValue(3);
             g.setProgress(1);
         },
         QStringLiteral("1") + dp + QStringLiteral("00%"), 100.0 / 3},
        {"a single blank means no unit",
         [](VLumGauge& g) {
             g.setProgress(37);
             g.setUnits(QStringLiteral(" "));
         },
         QStringLiteral("37"), 37},
        {"empty units",
         [](VLumGauge& g) {
             g.setProgress(37);
             g.setUnits(QString());
         },
         QStringLiteral("37"), 37},
        {"other units",
         [](VLumGauge& g) {
             g.setProgress(37);
             g.setUnits(QStringLiteral(" s"));
         },
         QStringLiteral("37 s"), 37},
        {"empty range shows the middle of the shown range",
         [](VLumGauge& g) {
             // Range 0..0 is empty: the text shows the middle of 100..200, i.e. 150, and Percent
             // is 0.
             g.setAutoShowVals(false);
             g.setShowMinValue(100);
             g.setShowMaxValue(200);
             g.setMaxValue(0);
         },
         QStringLiteral("150%"), 0},
        {"halves round up, not to even",
         [](VLumGauge& g) {
             // 1 of 0..8 is 12.5 percent; rounding half up gives 13, where rounding to even would
             // give 12.
             g.setMaxValue(8);
             g.setShowMaxValue(100);
             g.setProgress(1);
         },
         QStringLiteral("13%"), 13},
        {"negative shown range",
         [](VLumGauge& g) {
             // 25 percent of the way from -100 to 0 is -75, while Percent stays 25.
             g.setShowMinValue(-100);
             g.setShowMaxValue(0);
             g.setProgress(25);
         },
         QStringLiteral("-75%"), 25},
        {"the widest range does not overflow",
         [](VLumGauge& g) {
             // The span INT_MAX - INT_MIN is 4294967295, beyond int; progress 0 lies 2147483648
             // above min, just over half the span, which rounds to 50.
             g.setMinValue(INT_MIN);
             g.setMaxValue(INT_MAX);
             g.setShowMinValue(0);
             g.setShowMaxValue(100);
             g.setProgress(0);
         },
         QStringLiteral("50%"), 50},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        VLumGauge g;
        c.act(g);
        EXPECT_EQ(g.ValueText().toStdString(), c.text.toStdString());
        // A tolerance is needed because 100/3 has no exact double.
        EXPECT_NEAR(g.Percent(), c.percent, 1e-9);
    }
}

TEST(VLumGaugeText, DecimalsUseTheLocaleSeparatorWithoutGrouping) {
    // The previous default locale is kept so it can be set back right after ValueText, before any
    // expectation runs.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic));
    VLumGauge g;
    g.setAutoShowVals(false);
    // 1 of 0..3 on 0..200000 is 66666.666…; the expected 66666,67 has the Czech comma and no
    // thousands separator.
    g.setShowMaxValue(200000);
    g.setMaxValue(3);
    g.setProgress(1);
    g.setDigitsAfterPoint(2);
    const QString text = g.ValueText();
    QLocale::setDefault(saved);
    EXPECT_EQ(text.toStdString(), "66666,67%");
}

TEST(VLumGaugeText, DigitsAfterPointIsLimited) {
    VLumGauge g;
    // Out-of-range digit counts are clamped into 0..9.
    g.setDigitsAfterPoint(12);
    EXPECT_EQ(g.digitsAfterPoint(), 9);
    g.setDigitsAfterPoint(-3);
    EXPECT_EQ(g.digitsAfterPoint(), 0);
}

// --- Stored form ------------------------------------------------------------------

TEST(VLumGaugeForm, StoredValuesComeBackInOrder) {
    // The copy below uses the same object names, so the written definition is read back onto the
    // matching gauge.
    QWidget form;
    form.setObjectName(QStringLiteral("frmTest"));
    auto* g = new VLumGauge(&form);
    g->setObjectName(QStringLiteral("VLumGauge1"));
    // Min 150 first drags max and progress to 150, then max goes to 300; with AutoShowVals the
    // shown range ends at 150..300.
    g->setMinValue(150);
    g->setMaxValue(300);
    g->setProgress(200);
    // Empty Units has no declared default, so it is not written; the reader leaves the
    // constructor's "%" in place, as checked at the end.
    g->setUnits(QString());
    g->setKind(VLumGauge::vgkPie);
    const QString text = toolkit::WriteDefinition(&form);
    EXPECT_FALSE(text.contains(QStringLiteral("Units"))) << text.toStdString();
    // ShowText is still at its default True, so it is not written either.
    EXPECT_FALSE(text.contains(QStringLiteral("ShowText"))) << text.toStdString();

    QWidget copy;
    copy.setObjectName(QStringLiteral("frmTest"));
    auto* h = new VLumGauge(&copy);
    h->setObjectName(QStringLiteral("VLumGauge1"));
    // Properties are applied in declaration order; MinValue and MaxValue come first, otherwise
    // Progress 200 would be clipped to the copy's 0..100.
    ASSERT_TRUE(toolkit::ReadDefinition(&copy, text));
    EXPECT_EQ(h->minValue(), 150);
    EXPECT_EQ(h->maxValue(), 300);
    EXPECT_EQ(h->progress(), 200);
    EXPECT_EQ(h->showMinValue(), 150);
    EXPECT_EQ(h->showMaxValue(), 300);
    EXPECT_EQ(h->kind(), VLumGauge::vgkPie);
    EXPECT_EQ(h->units().toStdString(), "%");
}

TEST(VLumGaugeForm, ZeroProgressAndBlankUnitsAreStored) {
    QWidget form;
    form.setObjectName(QStringLiteral("frmTest"));
    auto* g = new VLumGauge(&form);
    g->setObjectName(QStringLiteral("VLumGauge1"));
    // A single blank is not empty, so it is stored and comes back unchanged.
    g->setUnits(QStringLiteral(" "));
    // clNone as Color is written, and applying it on load clears ParentColor, as setColor always
    // does.
    g->setColor(clNone);
    const QString text = toolkit::WriteDefinition(&form);
    // Progress has no declared default, so it is written even when it is 0.
    EXPECT_TRUE(text.contains(QStringLiteral("Progress = 0"))) << text.toStdString();

    QWidget copy;
    copy.setObjectName(QStringLiteral("frmTest"));
    auto* h = new VLumGauge(&copy);
    h->setObjectName(QStringLiteral("VLumGauge1"));
    ASSERT_TRUE(toolkit::ReadDefinition(&copy, text));
    EXPECT_EQ(h->units().toStdString(), " ");
    EXPECT_EQ(h->color(), clNone);
    EXPECT_FALSE(h->parentColor());
}

// --- Colours event ----------------------------------------------------------------

TEST(VLumGaugeColors, HandlerGetsTheRecordAtEveryPaint) {
    VLumGauge g;
    g.setProgress(37);
    g.setForeColor(kGreen);
    int calls = 0;
    VLumGaugePaintColors seen;
    // The handler keeps a copy of the last record it was given and counts the calls.
    g.OnGetColors = [&](VLumGauge* sender, VLumGaugePaintColors& colors) {
        EXPECT_EQ(sender, &g);
        seen = colors;
        ++calls;
    };
    // Each RenderImage paints once, so two renders give two calls.
    g.RenderImage(kParent);
    g.RenderImage(kParent);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen.ForeColor, kGreen);
    EXPECT_EQ(seen.BackColor, kWhite);
    // FaceColor arrives as the clWindow code itself, not the resolved colour nor the parent's.
    EXPECT_EQ(seen.FaceColor, 0xFF000005u); // clWindow, not yet resolved
    EXPECT_EQ(seen.FrameColor, kFrame);
    EXPECT_EQ(seen.TextColor, g.fontColor());
    EXPECT_EQ(seen.Text.toStdString(), "37%");

    // With ShowText off the record's Text is empty, but the handler is still called.
    g.setShowText(false);
    g.RenderImage(kParent);
    EXPECT_TRUE(seen.Text.isEmpty());

    // Design mode still paints and calls the handler, bringing the count to three.
    g.setDesignMode(true);
    g.RenderImage(kParent);
    EXPECT_EQ(calls, 3);
}

TEST(VLumGaugeColors, HandlerChangesWhatIsPainted) {
    // Plain bar 201 by 9 at 50: the inner width is 199, so column 20 lies well inside the reached
    // part.
    auto g = makeGauge(VLumGauge::vgkHorizontalBar, 201, 9, false);
    g->setProgress(50);
    const QImage plain = g->RenderImage(kParent);
    g->OnGetColors = [](VLumGauge*, VLumGaugePaintColors& c) {
        // clNone as ForeColor paints no bar, leaving the face visible.
        c.ForeColor = clNone;
        // Text set by the handler is painted even with ShowText off.
        c.Text = QStringLiteral("x");
    };
    const QImage changed = g->RenderImage(kParent);
    // No bar: the face shows where it would be.
    EXPECT_EQ(pixelAt(plain, 20, 4), kBlack);
    EXPECT_EQ(pixelAt(changed, 20, 4), kFace);
    // The handler's text is drawn although ShowText is off.
    int textPixels = 0;
    for (int y = 0; y < 9; ++y)
        for (int x = 60; x < 201; ++x)
            textPixels += pixelAt(plain, x, y) != pixelAt(changed, x, y);
    EXPECT_GT(textPixels, 0);
}

TEST(VLumGaugeColors, DisablingDoesNotChangeThePicture) {
    QWidget parent;
    auto* g = new VLumGauge(&parent);
    g->resize(120, 30);
    g->setProgress(40);
    // fontColor reads the active palette, so disabling must not change a single pixel; QImage
    // equality compares all of them.
    const QImage enabled = g->RenderImage(kParent);
    g->setEnabled(false);
    EXPECT_TRUE(enabled == g->RenderImage(kParent));
}

// --- Bars --------------------------------------------------------------------

struct BarCase {
    bool themed;
    int progress;
    // The first track column is 1 plus the number of bar columns, which counts from the left
    // inset.
    int edge; // first column of the track
};

TEST(VLumGaugeBar, MainWindowBarAtItsEdgeColumn) {
    // Plain: inset 1, inner width 199; 37 percent is 73.63, rounded 74 columns, 1..74, so the edge
    // is 75; 100 percent gives 199 columns and edge 200. Themed: inset 3, inner width 195; 37
    // percent is 72.15, so 72 columns, 3..74, edge 75; 100 percent gives edge 198.
    const BarCase cases[] = {
        {false, 0, 1}, {false, 37, 75}, {false, 100, 200},
        {true, 0, 3},  {true, 37, 75},  {true, 100, 198},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(std::string(c.themed ? "themed " : "plain ") + std::to_string(c.progress));
        auto g = makeGauge(VLumGauge::vgkHorizontalBar, 201, 9, c.themed);
        g->setForeColor(kGreen);
        g->setProgress(c.progress);
        const QImage img = g->RenderImage(kParent);
        const int inset = c.themed ? 3 : 1;
        // Only the inner area is checked here; the border is checked below, and its width differs
        // between looks.
        for (int y = inset; y < 9 - inset; ++y) {
            for (int x = inset; x < 201 - inset; ++x) {
                const TColor want = x < c.edge ? kGreen : kWhite;
                if (pixelAt(img, x, y) != want) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << hex(pixelAt(img, x, y));
                    // Stops at the first wrong pixel instead of reporting hundreds of them.
                    return;
                }
            }
        }
        // The plain look is a one-pixel frame all round, including the corners.
        if (!c.themed) {
            for (int x = 0; x < 201; ++x) {
                EXPECT_EQ(pixelAt(img, x, 0), kFrame) << x;
                EXPECT_EQ(pixelAt(img, x, 8), kFrame) << x;
            }
            for (int y = 0; y < 9; ++y) {
                EXPECT_EQ(pixelAt(img, 0, y), kFrame) << y;
                EXPECT_EQ(pixelAt(img, 200, y), kFrame) << y;
            }
        } else {
            // Key-coloured corners, a track-coloured ring round the inner area,
            // the bevel in blends of frame and track colour.
            EXPECT_EQ(pixelAt(img, 0, 0), kWhite);
            EXPECT_EQ(pixelAt(img, 200, 8), kWhite);
            EXPECT_EQ(pixelAt(img, 1, 0), RGBColor(167, 167, 167));
            EXPECT_EQ(pixelAt(img, 100, 0), kFrame);
            EXPECT_EQ(pixelAt(img, 100, 1), RGBColor(185, 185, 185));
            EXPECT_EQ(pixelAt(img, 100, 2), kWhite);
            EXPECT_EQ(pixelAt(img, 100, 6), kWhite);
            EXPECT_EQ(pixelAt(img, 100, 7), RGBColor(220, 220, 220));
            EXPECT_EQ(pixelAt(img, 100, 8), kFrame);
        }
    }
}

TEST(VLumGaugeBar, ThemedShadingDependsOnThickness) {
    // Three blend strengths used for the shaded rows at the edges of a themed bar.
    const TColor b80 = BlendColors(kGreen, kWhite, 100, 80);
    const TColor b50 = BlendColors(kGreen, kWhite, 100, 50);
    const TColor b20 = BlendColors(kGreen, kWhite, 100, 20);
    {
        SCOPED_TRACE("horizontal, 18 high: three pairs");
        // 18 high with the themed inset of 3 leaves inner rows 3..14, twelve rows: three shaded
        // rows at each edge and six solid ones between.
        auto g = makeGauge(VLumGauge::vgkHorizontalBar, 60, 18, true);
        g->setForeColor(kGreen);
        g->setProgress(100);
        const QImage img = g->RenderImage(kParent);
        const TColor rows[] = {b80,    b50,    b20,    kGreen, kGreen, kGreen,
                               kGreen, kGreen, kGreen, b20,    b50,    b80};
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(pixelAt(img, 30, 3 + i), rows[i]) << "row " << 3 + i;
    }
    {
        SCOPED_TRACE("horizontal, 9 high: none");
        // 9 high leaves three inner rows, and all of them are expected solid.
        auto g = makeGauge(VLumGauge::vgkHorizontalBar, 60, 9, true);
        g->setForeColor(kGreen);
        g->setProgress(100);
        const QImage img = g->RenderImage(kParent);
        for (int y = 3; y < 6; ++y)
            EXPECT_EQ(pixelAt(img, 30, y), kGreen) << "row " << y;
    }
    {
        SCOPED_TRACE("vertical, 9 wide: shading by width");
        auto g = makeGauge(VLumGauge::vgkVerticalBar, 9, 60, true);
        g->setForeColor(kGreen);
        g->setProgress(100);
        const QImage img = g->RenderImage(kParent);
        // Inner width 3: only the lightest pair fits.
        EXPECT_EQ(pixelAt(img, 3, 30), b20);
        EXPECT_EQ(pixelAt(img, 4, 30), kGreen);
        EXPECT_EQ(pixelAt(img, 5, 30), b20);
    }
}

TEST(VLumGaugeBar, VerticalBarGrowsFromTheBottom) {
    auto g = makeGauge(VLumGauge::vgkVerticalBar, 9, 101, false);
    g->setForeColor(kGreen);
    g->setProgress(37);
    const QImage img = g->RenderImage(kParent);
    // Inner height 99: the bar covers nearest(36.63) = 37 rows above the bottom inset.
    EXPECT_EQ(pixelAt(img, 4, 62), kWhite);
    EXPECT_EQ(pixelAt(img, 4, 63), kGreen);
    EXPECT_EQ(pixelAt(img, 4, 99), kGreen);
    EXPECT_EQ(pixelAt(img, 4, 1), kWhite);
    EXPECT_EQ(pixelAt(img, 4, 100), kFrame);
}

// --- Pie and needle ------------------------------------------------------------

TEST(VLumGaugePie, ReachedPartGrowsClockwiseFromTwelve) {
    const TColor red = RGBColor(200, 0, 0);
    struct Case {
        int progress;
        std::initializer_list<QPoint> reached;
        std::initializer_list<QPoint> track;
    };
    // 41 by 41 centres the pie at (20, 20) with radius 20; at 25 only the upper-right quadrant (x
    // above 20, y below 20) is reached, at 50 the right half, and the corners lie outside the
    // circle on the face.
    const Case cases[] = {
        {0, {}, {{20, 20}, {20, 4}, {36, 20}, {20, 36}, {4, 20}}},
        {25, {{28, 12}}, {{28, 28}, {12, 28}, {12, 12}}},
        {50, {{30, 20}, {28, 12}, {28, 28}}, {{10, 20}, {12, 12}}},
        {100, {{20, 20}, {20, 4}, {36, 20}, {20, 36}, {4, 20}, {12, 12}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        auto g = makeGauge(VLumGauge::vgkPie, 41, 41, false);
        g->setForeColor(red);
        g->setProgress(c.progress);
        const QImage img = g->RenderImage(kParent);
        for (QPoint p : c.reached)
            EXPECT_EQ(pixelAt(img, p.x(), p.y()), red) << p.x() << "," << p.y();
        for (QPoint p : c.track)
            EXPECT_EQ(pixelAt(img, p.x(), p.y()), kWhite) << p.x() << "," << p.y();
        EXPECT_EQ(pixelAt(img, 0, 0), kFace);
        EXPECT_EQ(pixelAt(img, 40, 40), kFace);
        // At 0 no pixel at all may be in the reached colour, not just the sampled points.
        if (c.progress == 0) {
            EXPECT_EQ(Count(img, red), 0);
        }
        // At 100 no track pixel may remain anywhere.
        if (c.progress == 100) {
            EXPECT_EQ(Count(img, kWhite), 0);
        }
    }
}

TEST(VLumGaugePie, ThemedPieShowsReachedPartInsideTheBevel) {
    auto g = makeGauge(VLumGauge::vgkPie, 41, 41, true);
    // With a transparent face the corner outside the circle shows the parent colour; the centre
    // shows the default black ForeColor at 100.
    g->setColor(clNone);
    g->setProgress(100);
    const QImage full = g->RenderImage(kParent);
    EXPECT_EQ(pixelAt(full, 20, 20), kBlack);
    EXPECT_EQ(pixelAt(full, 0, 0), kParent);
    g->setProgress(0);
    const QImage empty = g->RenderImage(kParent);
    EXPECT_EQ(pixelAt(empty, 20, 20), kWhite);
    EXPECT_EQ(Count(empty, kBlack), 0);
}

TEST(VLumGaugePie, AReachedPartThinnerThanAPixelIsNotAFullPie) {
    auto g = makeGauge(VLumGauge::vgkPie, 21, 21, false);
    // 3 of 0..1000 with one decimal gives Percent 0.3, a sweep of about 1.08 degrees, which must
    // still leave only track and no black.
    g->setDigitsAfterPoint(1);
    g->setMaxValue(1000);
    g->setProgress(3);
    ASSERT_GT(g->Percent(), 0);
    const QImage img = g->RenderImage(kParent);
    EXPECT_EQ(pixelAt(img, 10, 10), kWhite);
    EXPECT_EQ(Count(img, kBlack), 0);
}

TEST(VLumGaugeNeedle, PointsLeftUpAndRight) {
    const TColor red = RGBColor(200, 0, 0);
    struct Case {
        const char* name;
        int min, max, progress;
        std::initializer_list<QPoint> on;
        std::initializer_list<QPoint> off;
    };
    // 41 x 21: the needle starts at (20, 20) and is 20 pixels long.
    const Case cases[] = {
        {"minimum", 0, 100, 0, {{0, 20}, {5, 20}, {15, 20}}, {{20, 5}, {35, 20}}},
        {"half", 0, 100, 50, {{20, 0}, {20, 5}, {20, 15}}, {{5, 20}, {35, 20}}},
        {"maximum", 0, 100, 100, {{25, 20}, {35, 20}, {40, 20}}, {{5, 20}, {20, 5}}},
        {"empty range points up", 7, 7, 7, {{20, 2}, {20, 15}}, {{5, 20}, {35, 20}}},
    };
    // Every needle case is drawn in both looks.
    for (bool themed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (themed ? " themed" : " plain"));
            auto g = makeGauge(VLumGauge::vgkNeedle, 41, 21, themed);
            g->setForeColor(red);
            // For 7..7, setMinValue first lifts progress to 7, then setMaxValue makes the range
            // empty; an empty range points the needle straight up, like the middle.
            g->setMinValue(c.min);
            g->setMaxValue(c.max);
            g->setProgress(c.progress);
            const QImage img = g->RenderImage(kParent);
            for (QPoint p : c.on) {
                // The themed dial is inset by two pixels on every side.
                const QPoint q =
                    themed ? QPoint(std::clamp(p.x(), 2, 37), std::clamp(p.y(), 2, 18)) : p;
                // Minimum points left along row 20, the middle up along column 20, the maximum
                // right along row 20.
                EXPECT_EQ(pixelAt(img, q.x(), q.y()), red) << q.x() << "," << q.y();
            }
            for (QPoint p : c.off)
                EXPECT_NE(pixelAt(img, p.x(), p.y()), red) << p.x() << "," << p.y();
        }
    }
}

// --- Text over light and dark parts ---------------------------------------------

TEST(VLumGaugeText, TextIsInvertedOverDarkPartsOnly) {
    const TColor textColor = RGBColor(200, 40, 60);
    struct Case {
        const char* name;
        VLumGauge::VLumGaugeKind kind;
        TColor face;
        TColor back;
        // Columns left of darkUntil lie over a dark part, the rest over a light part.
        int darkUntil; // columns left of this lie over a dark part
    };
    // Plain 120 wide with inset 1: 50 percent of 118 is 59 bar columns, 1..59, so dark ends at 60.
    // Text on a black back is dark across all 120 columns; on white with no face, nowhere.
    const Case cases[] = {
        {"bar: dark bar, light track", VLumGauge::vgkHorizontalBar, kFace, kWhite, 60},
        {"text on a dark back", VLumGauge::vgkText, kFace, kBlack, 120},
        {"text on white over a transparent face", VLumGauge::vgkText, clNone, kWhite, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = makeGauge(c.kind, 120, 30, false);
        g->setColor(c.face);
        g->setBackColor(c.back);
        g->setProgress(50);
        // The render without text is the reference, so any differing pixel in the next render
        // belongs to the text.
        const QImage bare = g->RenderImage(kParent);
        g->OnGetColors = [&](VLumGauge*, VLumGaugePaintColors& colors) {
            colors.TextColor = textColor;
            colors.Text = QStringLiteral("50% WWW");
        };
        const QImage text = g->RenderImage(kParent);
        // over[0] counts text pixels over light parts, over[1] those over dark parts.
        int over[2] = {0, 0};
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 120; ++x) {
                if (pixelAt(bare, x, y) == pixelAt(text, x, y))
                    continue;
                const bool dark = x < c.darkUntil;
                ++over[dark];
                // Text pixels must be exactly TextColor over light parts and its inverse over dark
                // parts.
                const TColor want = dark ? inverse(textColor) : textColor;
                if (pixelAt(text, x, y) != want) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is "
                                  << hex(pixelAt(text, x, y));
                    return;
                }
            }
        }
        // Each region that should carry text really carries some, so an empty render cannot pass.
        EXPECT_EQ(over[1] > 0, c.darkUntil > 0);
        EXPECT_EQ(over[0] > 0, c.darkUntil < 120);
    }
}

// --- Transparent face --------------------------------------------------------------

TEST(VLumGaugeTransparent, ParentShowsWhereNothingIsPaintedAndWhiteStays) {
    struct Case {
        const char* name;
        VLumGauge::VLumGaugeKind kind;
        bool themed;
        QPoint parent; // left to the parent
        QPoint track;  // the white track
    };
    const Case cases[] = {
        {"themed bar", VLumGauge::vgkHorizontalBar, true, {0, 0}, {150, 4}},
        {"plain pie", VLumGauge::vgkPie, false, {0, 0}, {20, 20}},
        {"plain needle", VLumGauge::vgkNeedle, false, {1, 1}, {30, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bar is 201 by 9, the pie and needle 41 by 41.
        const int w = c.kind == VLumGauge::vgkHorizontalBar ? 201 : 41;
        const int h = c.kind == VLumGauge::vgkHorizontalBar ? 9 : 41;
        auto g = makeGauge(c.kind, w, h, c.themed);
        g->setColor(clNone);
        const QImage img = g->RenderImage(kParent);
        // With face clNone the sampled point outside the drawn shape takes the colour beneath,
        // while the white track keeps its white.
        EXPECT_EQ(pixelAt(img, c.parent.x(), c.parent.y()), kParent);
        EXPECT_EQ(pixelAt(img, c.track.x(), c.track.y()), kWhite);
    }
}

TEST(VLumGaugeTransparent, WithoutWhitePartsOnlyTheKeyIsDropped) {
    auto g = makeGauge(VLumGauge::vgkHorizontalBar, 201, 9, true);
    g->setColor(clNone);
    // A yellow back leaves no white in the picture; only the corner takes the parent colour, and
    // the track and the black bar at column 50 stay as painted.
    g->setBackColor(RGBColor(255, 255, 0));
    g->setProgress(50);
    const QImage img = g->RenderImage(kParent);
    EXPECT_EQ(pixelAt(img, 0, 0), kParent);
    EXPECT_EQ(pixelAt(img, 150, 4), RGBColor(255, 255, 0));
    EXPECT_EQ(pixelAt(img, 50, 4), kBlack);
}

TEST(VLumGaugeTransparent, PaintsOverItsParentInsideAWindow) {
    QWidget parent;
    parent.resize(240, 60);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, ToQColor(kParent));
    parent.setPalette(pal);
    auto* g = new VLumGauge(&parent);
    // The gauge occupies 201 by 30 at (20, 10), the same rectangle cropped from the grabbed parent
    // below.
    g->setGeometry(20, 10, 201, 30);
    g->setLook(VLumGauge::vglThemed);
    g->setColor(clNone);
    g->setProgress(50);
    // The widget's own paint, text and raster operations included, gives the
    // same picture as painting into an image over the parent's colour.
    const QImage shown = parent.grab().toImage().copy(20, 10, 201, 30);
    const QImage rendered = g->RenderImage(kParent);
    // A transparent face shows the parent's Window colour set on the palette above.
    EXPECT_EQ(pixelAt(shown, 0, 0), kParent);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 201; ++x)
            if (pixelAt(shown, x, y) != pixelAt(rendered, x, y)) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << hex(pixelAt(shown, x, y))
                              << ", rendered " << hex(pixelAt(rendered, x, y));
                return;
            }
}

// --- Look --------------------------------------------------------------------------

TEST(VLumGaugeLook, AutoFollowsTheWidgetStyle) {
    // The styles are owned here, and the test stops when either one cannot be created.
    std::unique_ptr<QStyle> classic(QStyleFactory::create(QStringLiteral("Windows")));
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    ASSERT_TRUE(classic && fusion);
    VLumGauge g;
    g.resize(201, 9);
    g.setColor(kFace);
    g.setStyle(fusion.get());
    EXPECT_TRUE(g.themed());
    // Fusion counts as themed, whose corner is white here; the classic style gives the plain frame
    // at the corner instead.
    EXPECT_EQ(pixelAt(g.RenderImage(kParent), 0, 0), kWhite);
    g.setStyle(classic.get());
    EXPECT_FALSE(g.themed());
    EXPECT_EQ(pixelAt(g.RenderImage(kParent), 0, 0), kFrame);
    // An explicit look overrides the style.
    g.setLook(VLumGauge::vglThemed);
    EXPECT_TRUE(g.themed());
    // Returns the gauge to the application style before the test ends.
    g.setStyle(nullptr);
}

TEST(VLumGaugeLook, FaceFollowsTheParentUntilColorIsSet) {
    QWidget parent;
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(10, 20, 30));
    parent.setPalette(pal);
    auto* g = new VLumGauge(&parent);
    // ParentColor starts true, so the face is the parent's Window colour until a colour is set.
    EXPECT_EQ(g->faceColor(), RGBColor(10, 20, 30));
    g->setColor(kGreen);
    EXPECT_FALSE(g->parentColor());
    EXPECT_EQ(g->faceColor(), kGreen);
    g->setParentColor(true);
    EXPECT_EQ(g->faceColor(), RGBColor(10, 20, 30));
}

// --- Odd sizes and empty ranges -------------------------------------------------

TEST(VLumGaugeSafety, EveryKindAtTinySizesAndEmptyRange) {
    // Five kinds by five sizes by two looks, two ranges and two faces make 200 renders.
    const VLumGauge::VLumGaugeKind kinds[] = {VLumGauge::vgkText, VLumGauge::vgkHorizontalBar,
                                              VLumGauge::vgkVerticalBar, VLumGauge::vgkPie,
                                              VLumGauge::vgkNeedle};
    const int sizes[] = {0, 1, 2, 3, 5};
    for (auto kind : kinds) {
        for (int size : sizes) {
            for (bool themed : {false, true}) {
                for (bool empty : {false, true}) {
                    for (TColor face : {kFace, clNone}) {
                        SCOPED_TRACE(QStringLiteral("kind %1 size %2 themed %3 empty %4 face %5")
                                         .arg(kind)
                                         .arg(size)
                                         .arg(themed)
                                         .arg(empty)
                                         .arg(face)
                                         .toStdString());
                        auto g = makeGauge(kind, size, size, themed);
                        // Text is turned on again so even tiny gauges draw their value text.
                        g->setShowText(true);
                        g->setColor(face);
                        g->setProgress(60);
                        if (empty)
                            g->setMaxValue(0);
                        const QImage img = g->RenderImage(kParent);
                        // A gauge with no area gives a null image, as RenderImage promises.
                        if (size == 0) {
                            EXPECT_TRUE(img.isNull());
                            continue;
                        }
                        // ASSERT ends the test at the first wrong size.
                        ASSERT_EQ(img.size(), QSize(size, size));
                    }
                }
            }
        }
    }
}

TEST(VLumGaugeSafety, EmptyRangeShowsTheMiddleOrNothingReached) {
    {
        SCOPED_TRACE("bar: middle, halves to even");
        // Plain 199 wide gives inner width 197; the middle of an empty range is 98.5, drawn as 98
        // columns, 1..98.
        auto g = makeGauge(VLumGauge::vgkHorizontalBar, 199, 9, false);
        g->setMaxValue(0);
        const QImage img = g->RenderImage(kParent);
        // Inner width 197: nearest(98.5) = 98 columns of bar.
        EXPECT_EQ(pixelAt(img, 98, 4), kBlack);
        EXPECT_EQ(pixelAt(img, 99, 4), kWhite);
    }
    {
        SCOPED_TRACE("vertical bar: middle");
        // 101 high gives inner height 99; half is 49.5, drawn as 50 rows from row 99 up to row 50.
        auto g = makeGauge(VLumGauge::vgkVerticalBar, 9, 101, false);
        g->setMaxValue(0);
        const QImage img = g->RenderImage(kParent);
        // Inner height 99: nearest(49.5) = 50 rows of bar.
        EXPECT_EQ(pixelAt(img, 4, 49), kWhite);
        EXPECT_EQ(pixelAt(img, 4, 50), kBlack);
    }
    {
        SCOPED_TRACE("pie: track only");
        auto g = makeGauge(VLumGauge::vgkPie, 41, 41, false);
        // An empty range on a pie reaches nothing: no black pixel, white centre.
        g->setMaxValue(0);
        const QImage img = g->RenderImage(kParent);
        EXPECT_EQ(pixelAt(img, 20, 20), kWhite);
        EXPECT_EQ(Count(img, kBlack), 0);
    }
}

// --- Off-screen bitmap ----------------------------------------------------------

TEST(TBltBitmapTest, ClearToSizeOfTakesSizeAndWindowFrameColour) {
    // 7 by 3 gives 21 pixels, all of which must take the filled colour.
    const QImage other(7, 3, QImage::Format_RGB32);
    TBltBitmap b;
    b.ClearToSizeOf(other);
    ASSERT_EQ(b.size(), QSize(7, 3));
    // The expected colour is resolved from the system colour code with ColorToRGB, the same code
    // the test name calls the window-frame colour.
    const TColor frame = ColorToRGB(0xFF000006);
    EXPECT_EQ(Count(b, frame), 21) << hex(frame);
    // A null other image leaves the bitmap null as well.
    b.ClearToSizeOf(QImage());
    EXPECT_TRUE(b.isNull());
}

} // namespace
