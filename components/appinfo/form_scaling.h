#pragma once

#include <QSize>
#include <QString>
#include <cstdint>

// The arithmetic of the one-time size correction of a form shown at another
// display density than it was designed at, apart from the widgets.

// a * b / c with a 64-bit product, rounded to the nearest integer (halves
// away from zero). c == 0 gives -1.
std::int32_t MulDiv(std::int32_t a, std::int32_t b, std::int32_t c);

// The text height at design density for text height h measured at ppi, and
// h itself where a known font metric replaces it.
struct TDesignTextHeight {
    int H = 0;
    int R = 0;
};
TDesignTextHeight DesignTextHeight(int ppi, const QString& fontName, int h, int designPpi);

// New client size: the client scaled by H/R; a sizeable window first gets
// the difference of the caption button height against the design one, a
// window with a main menu the difference of the menu height.
struct TScaleInput {
    QSize client;
    bool sizeable = false;
    int captionButtonHeight = 0;
    bool hasMenu = false;
    int menuHeight = 0;
};
QSize ScaledClientSize(const TScaleInput& in, TDesignTextHeight text, int designMenuHeight,
                       int designCaptionButtonHeight);
