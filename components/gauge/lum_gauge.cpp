#include "gauge/lum_gauge.h"

#include "toolkit/error_handler.h"

#include <QFontMetrics>
#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <numbers>

namespace {

constexpr TColor kWhite = 0xFFFFFF;
constexpr TColor kBlack = 0x000000;
constexpr TColor kWindowFrame = 0xFF000006; // clWindowFrame
constexpr double kPi = std::numbers::pi;

QColor toColor(TColor c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

TColor resolve(TColor c) {
    return c == clNone ? clNone : ColorToRGB(c) & 0xFFFFFF;
}

// Rounds halves to even (the default floating-point rounding mode); the
// clamp keeps the conversion defined for any input.
int nearest(double x) {
    return static_cast<int>(std::nearbyint(std::clamp(x, -1e9, 1e9)));
}

TColor blend(TColor a, TColor b, int percent) {
    return BlendColors(a, b, 100, percent);
}

enum class Pass { Normal, Mask };

// Everything one paint needs, with colours already resolved to RGB.
struct Scene {
    int W = 0;
    int H = 0;
    VLumGauge::VLumGaugeKind kind = VLumGauge::vgkHorizontalBar;
    bool themed = false;
    bool singleBorder = true;
    bool emptyRange = false;
    double f = 0;       // position within the range, 0..1 (0.5 for an empty range)
    double percent = 0; // as the gauge reports it
    TColor fore = kBlack;
    TColor back = kWhite;
    TColor face = kWhite;
    TColor frame = kBlack;
    TColor textColor = kBlack;
    QString text;
    QFont font;
};

// In the mask pass an area is white where its normal colour is dark and
// black where it is light, so that text over it can be inverted there.
TColor area(TColor c, Pass pass) {
    if (pass == Pass::Normal || c == clNone)
        return c;
    return IsDarkColor(c) ? kWhite : kBlack;
}

// GDI-like drawing on an image: rectangles and boxes are given by their
// left/top and exclusive right/bottom edges; colours are RGB or clNone,
// and nothing is drawn in clNone.
class Canvas {
public:
    explicit Canvas(QImage& image) : m_painter(&image) {
        m_painter.setRenderHint(QPainter::Antialiasing, false);
    }

    QPainter& painter() { return m_painter; }

    void fill(int l, int t, int r, int b, TColor c) {
        if (c == clNone || r <= l || b <= t)
            return;
        m_painter.fillRect(QRect(l, t, r - l, b - t), toColor(c));
    }

    void pixel(int x, int y, TColor c) { fill(x, y, x + 1, y + 1, c); }

    // The end point is left out unless asked for: in a polyline it belongs to
    // the next segment, drawn in that segment's colour.
    void line(QPoint a, QPoint b, TColor c, bool withEnd) {
        if (c == clNone)
            return;
        if (a.y() == b.y() && a.x() != b.x()) {
            const int step = a.x() < b.x() ? 1 : -1;
            const int last = withEnd ? b.x() : b.x() - step;
            fill(std::min(a.x(), last), a.y(), std::max(a.x(), last) + 1, a.y() + 1, c);
            return;
        }
        int x = a.x();
        int y = a.y();
        const int dx = std::abs(b.x() - x);
        const int dy = -std::abs(b.y() - y);
        const int sx = x < b.x() ? 1 : -1;
        const int sy = y < b.y() ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            if (x == b.x() && y == b.y()) {
                if (withEnd)
                    pixel(x, y, c);
                return;
            }
            pixel(x, y, c);
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y += sy;
            }
        }
    }

    void polyline(std::initializer_list<QPoint> points, TColor c) {
        const QPoint* prev = nullptr;
        for (const QPoint& p : points) {
            if (prev)
                line(*prev, p, c, false);
            prev = &p;
        }
    }

    void ellipse(int l, int t, int r, int b, TColor brush, TColor pen) {
        QRectF box;
        if (!shapeBox(l, t, r, b, pen, box))
            return;
        QPainterPath path;
        path.addEllipse(box);
        draw(path, brush, pen);
    }

    // A pie in the box from the direction of from counter-clockwise to the
    // direction of to; directions that meet give the full ellipse.
    void pie(int l, int t, int r, int b, QPointF from, QPointF to, TColor brush, TColor pen) {
        QRectF box;
        if (!shapeBox(l, t, r, b, pen, box))
            return;
        const QPointF c = box.center();
        const double a = box.width() / 2;
        const double h = box.height() / 2;
        // QPainterPath takes the angle of the ellipse's parametric form; the
        // direction of a point is its true angle, so scale it into that form.
        const auto angle = [&](QPointF p) {
            return std::atan2(a * (c.y() - p.y()), h * (p.x() - c.x()));
        };
        const double start = angle(from);
        double sweep = std::fmod(angle(to) - start, 2 * kPi);
        if (sweep < 0)
            sweep += 2 * kPi;
        QPainterPath path;
        if (from == to || sweep < 1e-9) {
            path.addEllipse(box);
        } else {
            path.moveTo(c);
            path.arcTo(box, start * 180 / kPi, sweep * 180 / kPi);
            path.closeSubpath();
        }
        draw(path, brush, pen);
    }

private:
    // A shape with a pen covers its box including the right and bottom
    // pixel of the pen's path; without a pen the fill covers the pixels whose
    // centres lie inside. Both end up on the pixels l..r-1, t..b-1.
    static bool shapeBox(int l, int t, int r, int b, TColor pen, QRectF& box) {
        if (r - l < 1 || b - t < 1)
            return false;
        box = pen == clNone ? QRectF(l, t, r - l, b - t) : QRectF(l, t, r - l - 1, b - t - 1);
        return true;
    }

    void draw(const QPainterPath& path, TColor brush, TColor pen) {
        if (brush == clNone && pen == clNone)
            return;
        m_painter.setPen(pen == clNone ? QPen(Qt::NoPen) : QPen(toColor(pen), 1));
        m_painter.setBrush(brush == clNone ? QBrush(Qt::NoBrush) : QBrush(toColor(brush)));
        m_painter.drawPath(path);
    }

    QPainter m_painter;
};

void PaintFace(Canvas& cv, const Scene& s) {
    if (s.face == clNone)
        return;
    cv.fill(0, 0, s.W, s.H, s.face);
    cv.fill(0, 0, s.W, 1, s.frame);
    cv.fill(0, s.H - 1, s.W, s.H, s.frame);
    cv.fill(0, 0, 1, s.H, s.frame);
    cv.fill(s.W - 1, 0, s.W, s.H, s.frame);
}

void PaintPlain(Canvas& cv, const Scene& s, Pass pass) {
    cv.fill(0, 0, s.W, s.H, area(s.back, pass));
}

void PaintBar(Canvas& cv, const Scene& s, Pass pass, TColor corner) {
    const int W = s.W;
    const int H = s.H;
    const bool vertical = s.kind == VLumGauge::vgkVerticalBar;
    int c = 1;
    // The outline keeps its normal colours in the mask pass too.
    if (!s.themed) {
        cv.fill(0, 0, W, 1, s.frame);
        cv.fill(0, H - 1, W, H, s.frame);
        cv.fill(0, 0, 1, H, s.frame);
        cv.fill(W - 1, 0, W, H, s.frame);
    } else {
        c = 3;
        const TColor b50 = blend(s.frame, s.back, 50);
        const TColor b60 = blend(s.frame, s.back, 60);
        const TColor b80 = blend(s.frame, s.back, 80);
        for (QPoint p : {QPoint(0, 0), QPoint(W - 1, 0), QPoint(W - 1, H - 1), QPoint(0, H - 1)})
            cv.pixel(p.x(), p.y(), corner);
        for (QPoint p : {QPoint(1, 0), QPoint(W - 1, 1), QPoint(W - 1, H - 2), QPoint(W - 2, H - 1),
                         QPoint(1, H - 1), QPoint(0, H - 2), QPoint(0, 1)})
            cv.pixel(p.x(), p.y(), b50);
        cv.polyline({{W - 1, 2},
                     {W - 1, H - 3},
                     {W - 3, H - 1},
                     {2, H - 1},
                     {0, H - 3},
                     {0, 2},
                     {2, 0},
                     {W - 2, 0},
                     {W - 2, 2}},
                    s.frame);
        cv.polyline({{1, H - 3}, {1, 2}, {2, 2}, {2, 1}, {W - 3, 1}, {W - 2, 2}, {W - 2, 3}}, b60);
        cv.polyline({{W - 2, 3}, {W - 2, H - 3}, {W - 3, H - 2}, {1, H - 2}}, b80);
        cv.polyline({{3, 2}, {W - 3, 2}, {W - 3, H - 3}, {2, H - 3}, {2, 2}}, s.back);
    }

    const int m = W - 2 * c;
    const int h = H - 2 * c;
    const int t = W - c;
    const int u = H - c;
    const TColor track = area(s.back, pass);
    const TColor bar = area(s.fore, pass);
    const bool shade = s.themed && pass == Pass::Normal;
    // Pairs of shading lines along the long edges, lightest outside; which
    // pairs fit depends on the bar's thickness.
    struct Shade {
        int percent;
        bool fits;
    };

    if (!vertical) {
        const int v = c + (s.emptyRange ? nearest(m * 0.5) : nearest(s.f * m));
        cv.fill(v, c, t, u, track);
        if (v > c) {
            int k = 0;
            if (shade) {
                for (Shade sh : {Shade{80, h >= 12}, Shade{50, h >= 7}, Shade{20, h > 9}}) {
                    if (!sh.fits)
                        continue;
                    const TColor col = blend(s.fore, s.back, sh.percent);
                    cv.fill(c, c + k, v, c + k + 1, col);
                    cv.fill(c, u - 1 - k, v, u - k, col);
                    ++k;
                }
            }
            cv.fill(c, c + k, v, u - k, bar);
        }
    } else {
        const int v = H - c - (s.emptyRange ? nearest(h * 0.5) : nearest(s.f * h));
        cv.fill(c, c, t, v, track);
        if (v < H - c) {
            int k = 0;
            if (shade) {
                for (Shade sh : {Shade{80, m >= 7}, Shade{50, m >= 5}, Shade{20, m > 2}}) {
                    if (!sh.fits)
                        continue;
                    const TColor col = blend(s.fore, s.back, sh.percent);
                    cv.fill(c + k, v, c + k + 1, u, col);
                    cv.fill(t - 1 - k, v, t - k, u, col);
                    ++k;
                }
            }
            cv.fill(c + k, v, t - k, u, bar);
        }
    }
}

// The point of angle alpha on the client ellipse: 0 at 9 o'clock, pi/2 at
// 12 o'clock, growing clockwise.
QPoint anglePoint(const Scene& s, double alpha) {
    const int cx = s.W / 2;
    const int cy = s.H / 2;
    return {nearest(cx - cx * std::cos(alpha)), nearest(cy - cy * std::sin(alpha))};
}

void DrawSlice(Canvas& cv, const Scene& s, int inset, double alpha1, double alpha2, TColor c) {
    const QPoint p1 = anglePoint(s, alpha1);
    const QPoint p2 = anglePoint(s, alpha2);
    const int r = s.W - inset;
    const int b = s.H - inset;
    if (p1 == p2 && std::abs(alpha1 - alpha2) > 0.7)
        cv.ellipse(inset, inset, r, b, c, clNone);
    else
        cv.pie(inset, inset, r, b, p1, p2, c, clNone);
}

void PaintPie(Canvas& cv, const Scene& s, Pass pass, TColor background) {
    const int W = s.W;
    const int H = s.H;
    cv.fill(0, 0, W, H, background);
    int i = 0;
    if (s.themed) {
        i = 2;
        const TColor b60 = blend(s.frame, s.back, 60);
        const TColor b80 = blend(s.frame, s.back, 80);
        cv.ellipse(0, 0, W + 1, H + 1, blend(s.frame, s.back, 50), clNone);
        cv.ellipse(1, 1, W, H, s.frame, clNone);
        cv.pie(2, 2, W - 1, H - 1, QPointF(0, H), QPointF(W, 0), b60, clNone);
        cv.pie(2, 2, W - 1, H - 1, QPointF(W, 0), QPointF(0, H), b80, clNone);
        cv.ellipse(3, 3, W - 2, H - 2, s.back, clNone);
    }
    int right = W - i;
    int bottom = H - i;
    if (s.face != clNone) {
        if (s.singleBorder) {
            ++right;
            ++bottom;
        }
        cv.fill(0, 0, W, H, area(s.face, pass));
    }

    // An empty range has no angle; the pie then shows only its track.
    const double f = s.emptyRange ? 0.0 : s.f;
    const double A = (f + 0.25) * 2 * kPi;
    DrawSlice(cv, s, i, kPi / 2, A, area(s.back, pass));
    // A reached part thinner than a pixel at the rim would have both its
    // edges in one pixel, and a pie whose edges meet is a full ellipse: the
    // gauge would look full just above its minimum. Such a part is left out.
    const bool hairline = anglePoint(s, A) == anglePoint(s, 5 * kPi / 2) && f < 0.5;
    if (s.percent > 0 && !hairline) {
        if (pass == Pass::Mask) {
            DrawSlice(cv, s, i, A, 5 * kPi / 2, area(s.fore, pass));
        } else if (s.themed) {
            DrawSlice(cv, s, i + 1, A, 5 * kPi / 2, blend(s.fore, s.back, 80));
            DrawSlice(cv, s, i + 2, A, 5 * kPi / 2, blend(s.fore, s.back, 50));
            DrawSlice(cv, s, i + 3, A, 5 * kPi / 2, blend(s.fore, s.back, 20));
            DrawSlice(cv, s, i + 4, A, 5 * kPi / 2, s.fore);
        } else {
            DrawSlice(cv, s, i, A, 5 * kPi / 2, s.fore);
        }
    }
    if (!s.themed)
        cv.ellipse(i, i, right, bottom, clNone, area(s.frame, pass));
}

void PaintNeedle(Canvas& cv, const Scene& s, Pass pass, TColor background) {
    const int W = s.W;
    const int H = s.H;
    cv.fill(0, 0, W, H, background);
    int i = 0;
    if (s.themed) {
        i = 2;
        cv.pie(-1, -1, W + 1, 2 * H + 1, QPointF(W + 1, H + 1), QPointF(-1, H + 1),
               blend(s.frame, s.back, 50), clNone);
        cv.pie(0, 0, W, 2 * H - 1, QPointF(W, H), QPointF(0, H), s.frame, clNone);
        cv.pie(1, 1, W - 1, 2 * H - 3, QPointF(W - 1, 1), QPointF(1, H - 1),
               blend(s.frame, s.back, 60), clNone);
        cv.pie(1, 1, W - 1, 2 * H - 3, QPointF(W - 1, H - 1), QPointF(W - 1, 1),
               blend(s.frame, s.back, 80), clNone);
    }
    const int L = i;
    const int T = i;
    const int R = W - i;
    const int B = H - i;
    cv.pie(L, T, R, 2 * B - 1, QPointF(L + R, B), QPointF(L, B), area(s.back, pass),
           s.themed ? clNone : area(s.frame, pass));
    // An empty range has no angle; the needle then points straight up, as
    // the bars show the middle.
    const double d = s.f * kPi;
    const QPoint tip(nearest((R - i - 1) / 2.0 * (1 - std::cos(d)) + L),
                     nearest((1 - std::sin(d)) * (B - 1 - i) + T));
    cv.line(QPoint((L + R) / 2, B - 1), tip, area(s.fore, pass), true);
}

void paintKind(Canvas& cv, const Scene& s, Pass pass, TColor cornerOrBackground) {
    switch (s.kind) {
    case VLumGauge::vgkText:
        PaintPlain(cv, s, pass);
        break;
    case VLumGauge::vgkHorizontalBar:
    case VLumGauge::vgkVerticalBar:
        PaintBar(cv, s, pass, cornerOrBackground);
        break;
    case VLumGauge::vgkPie:
        PaintPie(cv, s, pass, cornerOrBackground);
        break;
    case VLumGauge::vgkNeedle:
        PaintNeedle(cv, s, pass, cornerOrBackground);
        break;
    }
}

void PaintValueText(Canvas& cv, const Scene& s, TColor colour) {
    if (s.textColor == clNone || s.text.isEmpty())
        return;
    QPainter& p = cv.painter();
    p.save();
    p.setFont(s.font);
    p.setPen(toColor(colour));
    p.setBrush(Qt::NoBrush);
    p.setClipRect(0, 0, s.W, s.H);
    const QFontMetrics fm = p.fontMetrics();
    const int x = (s.W - fm.horizontalAdvance(s.text) - 1) / 2;
    const int y = (s.H - fm.height() - 1) / 2;
    p.drawText(x, y + fm.ascent(), s.text);
    p.restore();
}

// Draws image onto the screen with the pixels of the key colour left out.
void drawKeyed(QPainter& screen, const QImage& image, TColor key) {
    QImage keyed = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb k = toColor(key).rgb() & 0xFFFFFF;
    for (int y = 0; y < keyed.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x)
            if ((line[x] & 0xFFFFFF) == k)
                line[x] = 0;
    }
    screen.drawImage(0, 0, keyed);
}

void ComposeTransparent(QPainter& screen, QImage& image, const Scene& s) {
    if (s.face != clNone) {
        screen.drawImage(0, 0, image);
        return;
    }
    drawKeyed(screen, image, kWhite);
    // White parts went with the key; draw them again against a black key.
    if (s.fore == kWhite || s.back == kWhite || s.frame == kWhite) {
        {
            Canvas cv(image);
            paintKind(cv, s, Pass::Normal, kBlack);
            PaintValueText(cv, s, kBlack);
        }
        drawKeyed(screen, image, kBlack);
    }
}

// image := image XOR other, pixel by pixel.
void xorInto(QImage& image, const QImage& other) {
    QPainter p(&image);
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.drawImage(0, 0, other);
}

} // namespace

// --- TBltBitmap ----------------------------------------------------------------

void TBltBitmap::ClearToSizeOf(const QImage& other) {
    if (other.isNull() || other.width() <= 0 || other.height() <= 0) {
        *this = QImage();
        return;
    }
    *this = QImage(other.size(), QImage::Format_RGB32);
    fill(toColor(resolve(kWindowFrame)));
}

// --- VLumGauge -----------------------------------------------------------------

VLumGauge::VLumGauge(QWidget* owner) : QWidget(owner) {
    resize(100, 100);
}

VLumGauge::~VLumGauge() = default;

void VLumGauge::setColor(TColor c) {
    if (c == m_color && !m_parentColor)
        return;
    m_color = c;
    m_parentColor = false;
    update();
}

void VLumGauge::setParentColor(bool on) {
    if (on == m_parentColor)
        return;
    m_parentColor = on;
    update();
}

void VLumGauge::setDigitsAfterPoint(int digits) {
    digits = std::clamp(digits, 0, 9);
    if (digits == m_digitsAfterPoint)
        return;
    m_digitsAfterPoint = digits;
    update();
}

void VLumGauge::setKind(VLumGaugeKind kind) {
    if (kind == m_kind)
        return;
    m_kind = kind;
    repaintWithParent();
    update();
}

void VLumGauge::setShowText(bool on) {
    if (on == m_showText)
        return;
    m_showText = on;
    update();
}

void VLumGauge::setBorderStyle(TBorderStyle style) {
    if (style == m_borderStyle)
        return;
    m_borderStyle = style;
    update();
}

void VLumGauge::setForeColor(TColor c) {
    if (c == m_foreColor)
        return;
    m_foreColor = c;
    update();
}

void VLumGauge::setBackColor(TColor c) {
    if (c == m_backColor)
        return;
    m_backColor = c;
    update();
}

void VLumGauge::setMinValue(int v) {
    if (v == m_minValue)
        return;
    if (m_maxValue < v)
        setMaxValue(v);
    m_minValue = v;
    if (m_progress < v)
        setProgress(v);
    if (m_autoShowVals)
        setShowMinValue(v);
    update();
}

void VLumGauge::setMaxValue(int v) {
    if (v == m_maxValue)
        return;
    if (v < m_minValue)
        setMinValue(v);
    m_maxValue = v;
    if (m_progress > v)
        setProgress(v);
    if (m_autoShowVals)
        setShowMaxValue(v);
    update();
}

void VLumGauge::setProgress(int v) {
    v = std::clamp(v, m_minValue, m_maxValue);
    if (v == m_progress)
        return;
    m_progress = v;
    update();
}

void VLumGauge::setShowMinValue(int v) {
    if (v == m_showMinValue)
        return;
    m_showMinValue = v;
    update();
}

void VLumGauge::setShowMaxValue(int v) {
    if (v == m_showMaxValue)
        return;
    m_showMaxValue = v;
    update();
}

void VLumGauge::setUnits(const QString& units) {
    if (units == m_units)
        return;
    m_units = units;
    update();
}

void VLumGauge::setLook(VLumGaugeLook look) {
    if (look == m_look)
        return;
    m_look = look;
    update();
}

bool VLumGauge::themed() const {
    switch (m_look) {
    case vglPlain:
        return false;
    case vglThemed:
        return true;
    case vglAuto:
        break;
    }
    return style()->name().compare(u"windows", Qt::CaseInsensitive) != 0;
}

TColor VLumGauge::faceColor() const {
    if (m_parentColor) {
        if (const QWidget* parent = parentWidget())
            return FromQColor(parent->palette().color(QPalette::Active, parent->backgroundRole()));
    }
    return m_color;
}

// The active colours are used whether or not the gauge is enabled: the main
// window disables its countdown gauge without meaning to grey it out.
TColor VLumGauge::fontColor() const {
    return FromQColor(palette().color(QPalette::Active, foregroundRole()));
}

double VLumGauge::Percent() const {
    if (m_maxValue == m_minValue)
        return 0;
    const double p = 100.0 * (static_cast<double>(m_progress) - m_minValue) /
                     (static_cast<double>(m_maxValue) - m_minValue);
    return m_digitsAfterPoint <= 0 ? std::floor(p + 0.5) : p;
}

double VLumGauge::ShownValue() const {
    const double span = static_cast<double>(m_showMaxValue) - m_showMinValue;
    double v;
    if (m_maxValue == m_minValue)
        v = m_showMinValue + span / 2;
    else
        v = m_showMinValue + span * (static_cast<double>(m_progress) - m_minValue) /
                                 (static_cast<double>(m_maxValue) - m_minValue);
    return m_digitsAfterPoint <= 0 ? std::floor(v + 0.5) : v;
}

QString VLumGauge::ValueText() const {
    QString text;
    if (m_digitsAfterPoint <= 0) {
        text = QString::number(static_cast<qint64>(ShownValue()));
    } else {
        QLocale locale;
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
        text = locale.toString(ShownValue(), 'f', m_digitsAfterPoint);
    }
    if (m_units != u" ")
        text += m_units;
    return text;
}

void VLumGauge::Paint(QPainter& screen) {
    const int W = width();
    const int H = height();
    if (W <= 0 || H <= 0)
        return;

    VLumGaugePaintColors colors;
    colors.ForeColor = m_foreColor;
    colors.BackColor = m_backColor;
    colors.FaceColor = faceColor();
    colors.FrameColor = RGBColor(80, 80, 80);
    colors.TextColor = fontColor();
    colors.Text = m_showText ? ValueText() : QString();
    if (!designMode() && OnGetColors)
        toolkit::RunGuarded([&] { OnGetColors(this, colors); });

    Scene s;
    s.W = W;
    s.H = H;
    s.kind = m_kind;
    s.themed = themed();
    s.singleBorder = m_borderStyle == bsSingle;
    s.emptyRange = m_maxValue == m_minValue;
    s.f = s.emptyRange ? 0.5
                       : (static_cast<double>(m_progress) - m_minValue) /
                             (static_cast<double>(m_maxValue) - m_minValue);
    s.percent = Percent();
    s.fore = resolve(colors.ForeColor);
    s.back = resolve(colors.BackColor);
    s.face = resolve(colors.FaceColor);
    s.frame = resolve(colors.FrameColor);
    s.textColor = resolve(colors.TextColor);
    s.text = colors.Text;
    s.font = font();
    // The text is drawn three times and combined pixel by pixel, which only
    // works when every text pixel is fully on or off.
    s.font.setStyleStrategy(QFont::NoAntialias);

    screen.save();
    screen.setCompositionMode(QPainter::CompositionMode_SourceOver);
    screen.setClipRect(0, 0, W, H, Qt::IntersectClip);

    QImage main(W, H, QImage::Format_RGB32);
    main.fill(toColor(kWhite));
    TBltBitmap second;
    second.ClearToSizeOf(main);
    {
        Canvas cv(main);
        PaintFace(cv, s);
        paintKind(cv, s, Pass::Normal, kWhite);
    }
    if (s.text.isEmpty()) {
        ComposeTransparent(screen, main, s);
        screen.restore();
        return;
    }

    // The scene with black text goes to the screen first; then an image that
    // is black except on the text, where it holds the text colour over light
    // parts and its inverse over dark parts, is ORed onto it.
    {
        Canvas cv(main);
        PaintValueText(cv, s, kBlack);
    }
    ComposeTransparent(screen, main, s);

    second.fill(toColor(kBlack));
    {
        Canvas cv(second);
        paintKind(cv, s, Pass::Mask, kBlack);
    }
    main = second.copy();
    {
        Canvas cv(main);
        PaintValueText(cv, s, kBlack);
    }
    xorInto(second, main); // the mask remains on the text pixels only

    main.fill(toColor(kBlack));
    {
        Canvas cv(main);
        PaintValueText(cv, s, s.textColor);
    }
    xorInto(main, second);

    screen.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
    screen.drawImage(0, 0, main);
    screen.restore();
}

QImage VLumGauge::RenderImage(TColor underneath) {
    if (width() <= 0 || height() <= 0)
        return {};
    QImage image(width(), height(), QImage::Format_RGB32);
    image.fill(toColor(resolve(underneath)));
    {
        QPainter p(&image);
        Paint(p);
    }
    return image;
}

void VLumGauge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Paint(p);
}

void VLumGauge::repaintWithParent() {
    if (QWidget* parent = parentWidget())
        parent->update(geometry());
}
