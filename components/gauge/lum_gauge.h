#pragma once

// VLumGauge: a light-weight control that shows an integer position within a
// range as text, a horizontal or vertical bar, a pie or a half-dial with a
// needle, optionally with the value written in the middle in a colour that
// stays readable over light and dark parts.

#include "toolkit/component.h"
#include "utils/lum_utils.h"

#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>

class QPainter;
class VLumGauge;

// The colours and the text of one paint; OnGetColors may change any of them,
// clNone meaning that nothing is painted in that colour.
struct VLumGaugePaintColors {
    TColor ForeColor = 0;
    TColor BackColor = 0;
    TColor FaceColor = 0;
    TColor FrameColor = 0;
    TColor TextColor = 0;
    QString Text;
};

using VLumGaugeGetPaintColorsProc =
    std::function<void(VLumGauge* Sender, VLumGaugePaintColors& Colors)>;

// An off-screen image that can be reset to the size of another one.
class TBltBitmap : public QImage {
public:
    using QImage::QImage;
    using QImage::operator=;

    // Takes the other image's size and fills itself with the window-frame
    // colour. A null or empty other image leaves a null image.
    void ClearToSizeOf(const QImage& other);
};

class VLumGauge : public QWidget, public toolkit::Component {
    Q_OBJECT

public:
    enum VLumGaugeKind { vgkText, vgkHorizontalBar, vgkVerticalBar, vgkPie, vgkNeedle };
    Q_ENUM(VLumGaugeKind)
    enum TBorderStyle { bsNone, bsSingle };
    Q_ENUM(TBorderStyle)
    // Whether bar, pie and needle get the bevelled look. vglAuto follows the
    // widget's style: every style except the classic "Windows" one counts as
    // themed (Fusion, the Windows Vista/11 styles, macOS).
    enum VLumGaugeLook { vglAuto, vglPlain, vglThemed };
    Q_ENUM(VLumGaugeLook)

    // Declaration order is the order a stored form is applied in; the range
    // setters have side effects, so MinValue and MaxValue precede Progress.
    Q_PROPERTY(bool AutoShowVals READ autoShowVals WRITE setAutoShowVals)
    Q_CLASSINFO("Default.AutoShowVals", "True")
    Q_PROPERTY(TColor Color READ color WRITE setColor)
    Q_CLASSINFO("Default.Color", "4278190085") // clWindow
    Q_PROPERTY(int DigitsAfterPoint READ digitsAfterPoint WRITE setDigitsAfterPoint)
    Q_CLASSINFO("Default.DigitsAfterPoint", "0")
    Q_PROPERTY(VLumGaugeKind Kind READ kind WRITE setKind)
    Q_CLASSINFO("Default.Kind", "vgkHorizontalBar")
    Q_PROPERTY(bool ShowText READ showText WRITE setShowText)
    Q_CLASSINFO("Default.ShowText", "True")
    Q_PROPERTY(TBorderStyle BorderStyle READ borderStyle WRITE setBorderStyle)
    Q_CLASSINFO("Default.BorderStyle", "bsSingle")
    Q_PROPERTY(TColor ForeColor READ foreColor WRITE setForeColor)
    Q_CLASSINFO("Default.ForeColor", "0") // black
    Q_PROPERTY(TColor BackColor READ backColor WRITE setBackColor)
    Q_CLASSINFO("Default.BackColor", "16777215") // white
    Q_PROPERTY(int MinValue READ minValue WRITE setMinValue)
    Q_CLASSINFO("Default.MinValue", "0")
    Q_PROPERTY(int MaxValue READ maxValue WRITE setMaxValue)
    Q_CLASSINFO("Default.MaxValue", "100")
    Q_PROPERTY(bool ParentColor READ parentColor WRITE setParentColor)
    Q_CLASSINFO("Default.ParentColor", "True")
    // No declared default: always stored, so a loaded gauge gets its position
    // after its range.
    Q_PROPERTY(int Progress READ progress WRITE setProgress)
    Q_PROPERTY(int ShowMinValue READ showMinValue WRITE setShowMinValue)
    Q_CLASSINFO("Default.ShowMinValue", "0")
    Q_PROPERTY(int ShowMaxValue READ showMaxValue WRITE setShowMaxValue)
    Q_CLASSINFO("Default.ShowMaxValue", "100")
    // No declared default: stored when not empty, so a gauge whose units were
    // cleared comes back from a stored form with "%".
    Q_PROPERTY(QString Units READ units WRITE setUnits)
    Q_PROPERTY(VLumGaugeLook Look READ look WRITE setLook)
    Q_CLASSINFO("Default.Look", "vglAuto")

    Q_PROPERTY(double Percent READ Percent)
    Q_PROPERTY(double ShownValue READ ShownValue)
    Q_PROPERTY(QString ValueText READ ValueText)

public:
    explicit VLumGauge(QWidget* owner = nullptr);
    ~VLumGauge() override;

    bool autoShowVals() const { return m_autoShowVals; }
    void setAutoShowVals(bool on) { m_autoShowVals = on; }
    // The gauge's own colour; while ParentColor is true the face takes the
    // parent's background colour instead. Setting it clears ParentColor.
    TColor color() const { return m_color; }
    void setColor(TColor c);
    bool parentColor() const { return m_parentColor; }
    void setParentColor(bool on);
    int digitsAfterPoint() const { return m_digitsAfterPoint; }
    void setDigitsAfterPoint(int digits);
    VLumGaugeKind kind() const { return m_kind; }
    void setKind(VLumGaugeKind kind);
    bool showText() const { return m_showText; }
    void setShowText(bool on);
    TBorderStyle borderStyle() const { return m_borderStyle; }
    void setBorderStyle(TBorderStyle style);
    TColor foreColor() const { return m_foreColor; }
    void setForeColor(TColor c);
    TColor backColor() const { return m_backColor; }
    void setBackColor(TColor c);
    int minValue() const { return m_minValue; }
    void setMinValue(int v);
    int maxValue() const { return m_maxValue; }
    void setMaxValue(int v);
    int progress() const { return m_progress; }
    void setProgress(int v);
    int showMinValue() const { return m_showMinValue; }
    void setShowMinValue(int v);
    int showMaxValue() const { return m_showMaxValue; }
    void setShowMaxValue(int v);
    QString units() const { return m_units; }
    void setUnits(const QString& units);
    VLumGaugeLook look() const { return m_look; }
    void setLook(VLumGaugeLook look);

    // True when bar, pie and needle are drawn bevelled (see VLumGaugeLook).
    bool themed() const;
    // The colour the face is painted in: Color, or the parent's background
    // colour while ParentColor is true.
    TColor faceColor() const;
    // The font colour: the foreground (window text) colour of the widget's
    // active palette, so that a disabled gauge looks the same.
    TColor fontColor() const;

    // 100 x the position within the range (0 for an empty range), rounded
    // half up while DigitsAfterPoint is 0.
    double Percent() const;
    // The position mapped onto ShowMinValue..ShowMaxValue (the middle for an
    // empty range), rounded half up while DigitsAfterPoint is 0.
    double ShownValue() const;
    // ShownValue with DigitsAfterPoint decimals (locale decimal separator)
    // followed by Units, unless Units is a single blank.
    QString ValueText() const;

    // Draws the gauge onto screen, whose origin is the gauge's top-left
    // corner and whose pixels are what lies beneath the gauge. Raster
    // operations are used, so the painter must work on a raster device
    // (QImage or a widget's backing store). Needs no visible widget.
    void Paint(QPainter& screen);
    // Paint onto an image of the gauge's size filled with underneath, so that
    // pixels can be read directly. A gauge with no area gives a null image.
    QImage RenderImage(TColor underneath);

    VLumGaugeGetPaintColorsProc OnGetColors;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void repaintWithParent();

    bool m_autoShowVals = true;
    TColor m_color = 0xFF000005; // clWindow
    bool m_parentColor = true;
    int m_digitsAfterPoint = 0;
    VLumGaugeKind m_kind = vgkHorizontalBar;
    bool m_showText = true;
    TBorderStyle m_borderStyle = bsSingle;
    TColor m_foreColor = 0x000000;
    TColor m_backColor = 0xFFFFFF;
    int m_minValue = 0;
    int m_maxValue = 100;
    int m_progress = 0;
    int m_showMinValue = 0;
    int m_showMaxValue = 100;
    QString m_units = QStringLiteral("%");
    VLumGaugeLook m_look = vglAuto;
};

using VLumGaugeKind = VLumGauge::VLumGaugeKind;
