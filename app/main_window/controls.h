#pragma once

#include <QColor>
#include <QWidget>
#include <functional>
#include <vector>

// A rectangle with a brush colour and a one-pixel black outline, used for
// the input indicators.
class TShape : public QWidget {
    Q_OBJECT
public:
    explicit TShape(QWidget* parent = nullptr);
    QColor BrushColor() const { return m_brush; }
    void SetBrushColor(const QColor& c);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_brush;
};

// A status bar of fixed-width panels. A panel marked owner-drawn is left to
// OnDrawPanel, which gets the panel's index and its rectangle (the window
// uses it to lay a progress bar into the panel).
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    struct Panel {
        QString Text;
        int Width = 50;
        bool OwnerDrawn = false;
    };

    explicit TStatusBar(QWidget* parent = nullptr);
    std::vector<Panel> Panels;
    // Text of the single-text mode; this bar always shows its panels, so
    // the text is stored only.
    QString SimpleText;
    std::function<void(int panel, const QRect& rect)> OnDrawPanel;

    QRect PanelRect(int index) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void placeOwnerDrawn();
};
