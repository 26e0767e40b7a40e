#include "appinfo/form_scaling.h"

#include <cmath>

// The product is computed in 64 bits, so no overflow; llround rounds halves away from zero, e.g.
// MulDiv(5, 3, 2) = 8.
std::int32_t MulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (c == 0)
        return -1;
    return static_cast<std::int32_t>(
        std::llround(static_cast<long double>(std::int64_t{a} * b) / c));
}

TDesignTextHeight DesignTextHeight(int ppi, const QString& fontName, int h, int designPpi) {
    // H starts as h, so when R equals h the ratio H/R is 1 and the size stays the same.
    TDesignTextHeight t{h, 0};
    if (ppi == 0) {
        t.R = h;
        return t;
    }
    if (ppi == 120 && fontName == QLatin1String("Tahoma") && (h == 16 || h == 17)) {
        t.R = 13;
        return t;
    }
    if (ppi == 120 && fontName == QLatin1String("MS Shell Dlg 2") && h == 17) {
        t.R = 19;
        t.H = 25;
        return t;
    }
    // Integer division truncates. Example: designPpi 96, h 20, ppi 120 gives 1950 / 120 = 16.
    t.R = (designPpi * h + 30) / ppi;
    return t;
}

QSize ScaledClientSize(const TScaleInput& in, TDesignTextHeight text, int designMenuHeight,
                       int designCaptionButtonHeight) {
    int ch = in.client.height();
    if (in.sizeable)
        ch += in.captionButtonHeight - designCaptionButtonHeight;
    // R of 0 would make MulDiv return -1, so the client size is returned unchanged.
    if (text.R == 0)
        return in.client;
    const int w = MulDiv(in.client.width(), text.H, text.R);
    // Example: client 400x300, H 20, R 16, no menu, not sizeable gives 500x375.
    const int h = in.hasMenu ? MulDiv(ch + in.menuHeight - designMenuHeight, text.H, text.R)
                             : MulDiv(ch, text.H, text.R);
    return QSize(w, h);
}
