#pragma once

#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QString>
#include <memory>

// A window's placement as the window manager keeps it: the show state
// (1 normal, 2 minimized, 3 maximized), where it goes when minimized and
// maximized, and its outer bounds, frame included, in the normal state.
struct TWindowPlacement {
    int ShowState = 1;
    QPoint MinPosition{-1, -1};
    QPoint MaxPosition{-1, -1};
    QRect Normal;
};

// The stored placement of an application's forms: group "Options/Forms" of
// the native settings named by the registry path and the application name
// ("Software\Lum\" and "Brantle" give organisation "Lum", application
// "Brantle"). One subgroup per form name, and "ZOrder" in the group itself.
class TFormPlacementStore {
public:
    TFormPlacementStore(const QString& registryPath, const QString& appName);
    ~TFormPlacementStore();

    // "Software\Lum\" -> "Lum"; deeper paths keep their inner levels
    // ("Software\A\B\" -> "A/B").
    static QString OrganizationOf(const QString& registryPath);

    QString ZOrder() const;
    void SetZOrder(const QString& order);

    // A number stored under form/name; a text is read as a decimal number.
    // defaultValue when the value is missing or is not a number.
    int ReadInteger(const QString& form, const QString& name, int defaultValue) const;
    // Written as a number, or as decimal text when the value already exists
    // as text (so a value someone edited into text stays text).
    void WriteInteger(const QString& form, const QString& name, int value);

    // Writes what was set. Raises toolkit::EError when the settings file
    // cannot be written; the values written before stay.
    void Flush();

    QString FileName() const;

private:
    QString key(const QString& form, const QString& name) const;
    std::unique_ptr<QSettings> m_settings;
};

// Shrinks rect to area and moves it fully inside: the rule for forms whose
// placement was never stored.
QRect FitRectToArea(QRect rect, const QRect& area);
