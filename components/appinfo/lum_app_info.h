#pragma once

#include "toolkit/component.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;
class TFileVersionInfo;
class VLumAppInfo;

// Names of forms that are never stored or restored. Compared without
// regard to letter case.
class TCustomFormList {
public:
    explicit TCustomFormList(VLumAppInfo* owner) : m_owner(owner) {}

    VLumAppInfo* Owner() const { return m_owner; }
    const QStringList& Names() const { return m_names; }
    void Assign(const QStringList& names) { m_names = names; }
    void Add(const QString& name) { m_names.append(name); }
    void Clear() { m_names.clear(); }
    int Count() const { return static_cast<int>(m_names.size()); }
    bool Contains(const QString& name) const { return m_names.contains(name, Qt::CaseInsensitive); }

private:
    VLumAppInfo* m_owner;
    QStringList m_names;
};

// The forms of the application in a fixed order.
using VLumCustomFormsList = QList<QPointer<QWidget>>;

// Gives the application a name and a settings location, keeps the placement
// of every form of the application between runs, corrects forms designed at
// another display density, runs an optional splash form during start-up and
// tells when start-up is over and when its owner form is first shown.
class VLumAppInfo : public QObject, public toolkit::Component {
    Q_OBJECT
    Q_PROPERTY(QString AppName READ AppName WRITE setAppName)
    Q_CLASSINFO("Default.AppName", "[Unknown]")
    Q_PROPERTY(QString RegistryPath READ RegistryPath WRITE setRegistryPath)
    Q_CLASSINFO("Default.RegistryPath", "Software\\Lum\\")
    Q_PROPERTY(bool InhibitApplRunning READ InhibitApplRunning WRITE setInhibitApplRunning)
    Q_CLASSINFO("Default.InhibitApplRunning", "False")
    Q_PROPERTY(bool ResizeNonresizeable READ ResizeNonresizeable WRITE setResizeNonresizeable)
    Q_CLASSINFO("Default.ResizeNonresizeable", "False")
    Q_PROPERTY(QString SplashFormClass READ SplashFormClass WRITE setSplashFormClass)
    Q_CLASSINFO("Default.SplashFormClass", "")
    Q_PROPERTY(bool MainVisible READ MainVisible WRITE setMainVisible)
    Q_CLASSINFO("Default.MainVisible", "True")
    Q_PROPERTY(bool SplashVisible READ SplashVisible WRITE setSplashVisible)
    Q_CLASSINFO("Default.SplashVisible", "True")
    Q_PROPERTY(quint32 SplashMinTime READ SplashMinTime WRITE setSplashMinTime)
    Q_CLASSINFO("Default.SplashMinTime", "0")
    Q_PROPERTY(QStringList ExceptionList READ ExceptionListNames WRITE setExceptionList)
    Q_PROPERTY(double SourceLastModified READ SourceLastModified WRITE setSourceLastModified)
public:
    struct TDesignMetrics {
        std::int32_t PixelsPerInch = 96;
        std::int32_t MenuHeight = 20;
        std::int32_t CaptionButtonHeight = 25;
    };

    explicit VLumAppInfo(QObject* owner = nullptr);
    ~VLumAppInfo() override;

    QString AppName() const { return m_appName; }
    void setAppName(const QString& name) { m_appName = name; }
    QString RegistryPath() const { return m_registryPath; }
    // A path without a trailing backslash is stored with one.
    void setRegistryPath(const QString& path);
    bool InhibitApplRunning() const { return m_inhibitApplRunning; }
    void setInhibitApplRunning(bool on) { m_inhibitApplRunning = on; }
    bool ResizeNonresizeable() const { return m_resizeNonresizeable; }
    void setResizeNonresizeable(bool on) { m_resizeNonresizeable = on; }
    QString SplashFormClass() const { return m_splashFormClass; }
    void setSplashFormClass(const QString& name) { m_splashFormClass = name; }
    bool MainVisible() const { return m_mainVisible; }
    void setMainVisible(bool on) { m_mainVisible = on; }
    bool SplashVisible() const { return m_splashVisible; }
    void setSplashVisible(bool on) { m_splashVisible = on; }
    quint32 SplashMinTime() const { return m_splashMinTime; }
    void setSplashMinTime(quint32 ms) { m_splashMinTime = ms; }
    TCustomFormList& ExceptionList() { return m_exceptionList; }
    QStringList ExceptionListNames() const { return m_exceptionList.Names(); }
    void setExceptionList(const QStringList& names) { m_exceptionList.Assign(names); }
    // Days since 30 December 1899; informational. In design mode reading and
    // writing it takes the current date and time.
    double SourceLastModified() const;
    void setSourceLastModified(double value);

    std::function<void(QObject* sender)> OnApplRunning;
    std::function<void(QObject* sender)> OnOwnerFirstShow;

    void StoreForms() { StoreFormsExcept(QString()); }
    // Stores every collected form except those named in names ("a|b"); all
    // collected named forms are still listed in "ZOrder".
    void StoreFormsExcept(const QString& names);
    void RestoreForms(bool readVisible, bool forceBounds);
    void FixFormScaling(QWidget* form);
    bool IsApplRunning() const { return !m_startupTimer; }
    QString GetFileVersion() const;

    // Moves or stretches the children that carry anchors (the "Anchors"
    // property, Qt::Edges) after form came out at another size than
    // width x height. Children inside a layout are left to it.
    static void AdjustAnchoredControls(QWidget* form, std::int32_t width, std::int32_t height);

    TFileVersionInfo* VersionInfo() const { return m_versionInfo; }
    QWidget* OwnerFormOf() const { return m_ownerForm; }
    QWidget* SplashForm() const { return m_splashForm; }
    const TDesignMetrics& DesignMetrics() const { return m_designMetrics; }
    // False while a splash form holds the owner form back: the program entry
    // then leaves showing the main window to the end of the start-up phase.
    static bool ShowMainForm();

    // Every form reachable from the application's top-level windows through
    // ownership, owned forms before their owner, without those in
    // ExceptionList. Exposed for tests.
    VLumCustomFormsList CollectForms() const;
    // The application's forms, most recently activated first.
    static VLumCustomFormsList ActivationOrder();

    // Receives the lines of the scale correction; discards them by default.
    static void SetScalingTrace(std::function<void(const QString&)> sink);

protected:
    void loaded() override;
    void notification(QObject* component, toolkit::Operation operation) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startupTick();
    void StoreForm(class TFormPlacementStore& store, QWidget* form);
    void RestoreForm(class TFormPlacementStore& store, QWidget* form, bool readVisible,
                     bool forceBounds);
    VLumCustomFormsList stackingWalk(VLumCustomFormsList& remaining) const;

    QString m_appName = QStringLiteral("[Unknown]");
    QString m_registryPath = QStringLiteral("Software\\Lum\\");
    bool m_inhibitApplRunning = false;
    bool m_resizeNonresizeable = false;
    QString m_splashFormClass;
    bool m_mainVisible = true;
    bool m_splashVisible = true;
    quint32 m_splashMinTime = 0;
    TCustomFormList m_exceptionList{this};
    mutable double m_sourceLastModified = 0;

    QPointer<QWidget> m_ownerForm;
    bool m_firstShowHooked = false;
    QTimer* m_startupTimer = nullptr;
    bool m_applRunningFired = false;
    QPointer<QWidget> m_splashForm;
    std::uint32_t m_splashStart = 0;
    QList<QWidget*> m_fixedForms;
    TFileVersionInfo* m_versionInfo = nullptr;
    TDesignMetrics m_designMetrics;
};

// A form that takes part in the end of the session: asked whether the
// session may end, it waits, handling messages, until its close query agrees,
// and never refuses. On its first show it adjusts anchored children to the
// size the window came out at.
class VLumImprovedForm : public QWidget {
    Q_OBJECT
public:
    explicit VLumImprovedForm(QWidget* parent = nullptr);
    explicit VLumImprovedForm(QObject* owner) : VLumImprovedForm(qobject_cast<QWidget*>(owner)) {}

    // Asked before the form closes and at the end of the session; set
    // canClose to false to refuse.
    std::function<void(QObject* sender, bool& canClose)> OnCloseQuery;
    virtual bool CloseQuery();

    // Handles the session manager's question; exposed for tests, which have
    // no session manager.
    void EndSessionQuery();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QSize m_createSize;
    bool m_created = false;
};
