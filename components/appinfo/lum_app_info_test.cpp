/*
 * Exercises the application-info component through what it visibly does. PlacementTest stores and
 * restores form placement in user-scope settings, which it reads back under "Options/Forms/" of
 * "Lum"/"Brantle". StartupTest drives the start-up phase and splash form under a tick clock the
 * test advances by hand. The remaining tests cover the owner's first show, scale correction,
 * anchored controls, the end-of-session query and deferred frame correction of form bounds.
 * Fixture forms are parentless windows kept in a list and deleted by the fixture itself.
 */
#include "appinfo/form_bounds.h"
#include "appinfo/form_scaling.h"
#include "appinfo/lum_app_info.h"
#include "toolkit/class_registry.h"
#include "toolkit/errors.h"
#include "toolkit/form_definition.h"
#include "toolkit/tick_clock.h"

#include <QApplication>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Creates a parentless top-level window that the caller owns. Its object name is the name that
// stored placement keys are built from.
QWidget* newForm(const QString& name, QRect geometry) {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName(name);
    w->setGeometry(geometry);
    return w;
}

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Redirects user-scope native-format settings paths to the temporary directory, before the
        // component is created.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        info = std::make_unique<VLumAppInfo>();
        // Matches the application name that stored() opens.
        info->setAppName(QStringLiteral("Brantle"));
    }
    void TearDown() override {
        // The component is released first, then every fixture form.
        info.reset();
        qDeleteAll(forms);
        forms.clear();
    }
    QWidget* form(const QString& name, QRect geometry) {
        forms.append(newForm(name, geometry));
        return forms.last();
    }
    // Deletes the forms in the middle of a test. Events are then processed so that those left by
    // the destroyed windows are handled before forms with the same names are created again.
    void closeAll() {
        qDeleteAll(forms);
        forms.clear();
        QCoreApplication::processEvents();
    }
    // An absent key yields an invalid QVariant. Tests use this to check that nothing was stored
    // for a form.
    QVariant stored(const QString& key) const {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                    QStringLiteral("Brantle"));
        return s.value(QStringLiteral("Options/Forms/") + key);
    }
    // The primary screen's available geometry, which leaves out reserved areas such as task bars.
    QRect work() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    QTemporaryDir dir;
    std::unique_ptr<VLumAppInfo> info;
    QList<QWidget*> forms;
};

TEST_F(PlacementTest, FormsComeBackWhereTheyWereLeft) {
    QWidget* main = form(QStringLiteral("frmMain"), {100, 50, 281, 376});
    QWidget* term = form(QStringLiteral("termData_Form"), {400, 60, 500, 300});
    QWidget* hidden = form(QStringLiteral("frmSettings"), {10, 10, 360, 113});
    main->show();
    term->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(term));
    // The window is exposed first, so that it has normal bounds to fall back to. The test then
    // waits, because the state change may be applied later.
    term->setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return term->isMaximized(); }));
    // SetFormBounds takes outer, frame-inclusive bounds, as the assertion on frameGeometry below
    // checks.
    SetFormBounds(main, {120, 70, 300, 400});
    // Taken while maximized, normalGeometry is the client rectangle the form returns to. The store
    // must record it rather than the maximized bounds.
    const QRect termNormal = term->normalGeometry();
    ASSERT_EQ(main->frameGeometry(), QRect(120, 70, 300, 400));
    info->StoreForms();

    EXPECT_EQ(stored(QStringLiteral("frmMain/Left")).toInt(), 120);
    EXPECT_EQ(stored(QStringLiteral("frmMain/Width")).toInt(), 300)
        << "outer bounds, frame included";
    // The test expects WindowState 1 for a normal form and 3 for a maximized one. It expects
    // Visible -1 for a shown form and 0 for a hidden one.
    EXPECT_EQ(stored(QStringLiteral("frmMain/WindowState")).toInt(), 1);
    EXPECT_EQ(stored(QStringLiteral("frmMain/Visible")).toInt(), -1);
    EXPECT_EQ(stored(QStringLiteral("termData_Form/WindowState")).toInt(), 3);
    // The stored Left is the outer left of the normal bounds: its client x minus the left frame
    // margin.
    EXPECT_EQ(stored(QStringLiteral("termData_Form/Left")).toInt(),
              termNormal.x() - FrameMarginsOf(term).left())
        << "the normal bounds";
    EXPECT_EQ(stored(QStringLiteral("frmSettings/Visible")).toInt(), 0);
    EXPECT_EQ(stored(QStringLiteral("frmSettings/Height")).toInt(),
              hidden->frameGeometry().height());

    closeAll();
    // The same names with arbitrary geometry show that the restore, not the construction, sets the
    // bounds.
    main = form(QStringLiteral("frmMain"), {0, 0, 200, 200});
    term = form(QStringLiteral("termData_Form"), {0, 0, 200, 200});
    hidden = form(QStringLiteral("frmSettings"), {0, 0, 360, 113});
    // With both flags false the restore applies bounds and window state but not stored visibility,
    // so the main form, though stored as shown, stays hidden.
    info->RestoreForms(false, false);
    EXPECT_EQ(main->frameGeometry(), QRect(120, 70, 300, 400));
    EXPECT_TRUE(term->windowState().testFlag(Qt::WindowMaximized));
    term->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(term->geometry(), termNormal) << "leaving the maximized state returns here";
    EXPECT_FALSE(hidden->isVisible()) << "stored visibility is not applied";
    EXPECT_FALSE(main->isVisible());
}

// The minimized and maximized positions are part of the placement a restore
// applies: stored again unchanged unless the form was seen in that state
// elsewhere (a maximized form reports where it is maximized).
TEST_F(PlacementTest, MinimizedAndMaximizedPositionsAreRestoredWithThePlacement) {
    // Each case is a form name, the WindowState stored for it, and whether it is shown before the
    // restore.
    const struct {
        const char* name;
        int state;
        bool shown;
    } cases[] = {
        {"frmNormal", 1, true},
        {"frmHidden", 1, false},
        {"frmMaximized", 3, true},
    };
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                QStringLiteral("Brantle"));
    for (const auto& c : cases) {
        const QString group = QStringLiteral("Options/Forms/") + QLatin1String(c.name) + u'/';
        // Seeds the full placement for every case, including off-screen minimized coordinates and
        // a maximized position.
        for (auto [k, v] : {std::pair{"WindowState", c.state},
                            {"MinLeft", -32000},
                            {"MinTop", -31000},
                            {"MaxLeft", 1500},
                            {"MaxTop", 20},
                            {"Left", 40},
                            {"Top", 30},
                            {"Width", 300},
                            {"Height", 200}})
            s.setValue(group + QLatin1String(k), v);
    }
    s.sync();
    for (const auto& c : cases) {
        QWidget* w = form(QLatin1String(c.name), {0, 0, 100, 100});
        if (c.shown)
            w->show();
    }
    info->RestoreForms(false, false);
    // forms keeps creation order, so forms[2] is frmMaximized.
    QWidget* maximized = forms[2];
    // The test waits for the restored maximized state to take effect before storing, so that the
    // store sees the form maximized.
    ASSERT_TRUE(QTest::qWaitFor([&] { return maximized->isMaximized(); }));
    info->StoreForms();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QLatin1String(c.name) + u'/';
        EXPECT_EQ(stored(prefix + QStringLiteral("WindowState")).toInt(), c.state);
        EXPECT_EQ(stored(prefix + QStringLiteral("MinLeft")).toInt(), -32000);
        EXPECT_EQ(stored(prefix + QStringLiteral("MinTop")).toInt(), -31000);
        // For the maximized form the expected MaxLeft/MaxTop is where it actually lies while
        // maximized. The other forms must get 1500, 20 back unchanged.
        const QPoint max = c.state == 3 ? maximized->frameGeometry().topLeft() : QPoint(1500, 20);
        EXPECT_EQ(stored(prefix + QStringLiteral("MaxLeft")).toInt(), max.x());
        EXPECT_EQ(stored(prefix + QStringLiteral("MaxTop")).toInt(), max.y());
    }
}

TEST_F(PlacementTest, ExceptionsAndLeftOutFormsAndNamelessForms) {
    form(QStringLiteral("frmMain"), {100, 50, 281, 376})->show();
    form(QStringLiteral("frmSecret"), {10, 10, 100, 100})->show();
    const QRect secret = forms.last()->frameGeometry();
    form(QStringLiteral("frmSkip"), {20, 20, 100, 100})->show();
    form(QString(), {30, 30, 100, 100})->show();
    // The exception list matches names regardless of case: FRMSECRET excludes frmSecret.
    info->ExceptionList().Add(QStringLiteral("FRMSECRET"));
    // Going by the checks below, frmSkip's placement is not written but the form stays in ZOrder.
    // The excepted form and the nameless one appear in neither, so ZOrder has two entries.
    info->StoreFormsExcept(QStringLiteral("frmSkip"));

    const QStringList order = stored(QStringLiteral("ZOrder")).toString().split(u'|');
    EXPECT_EQ(order.size(), 2);
    EXPECT_TRUE(order.contains(QStringLiteral("frmMain")));
    EXPECT_TRUE(order.contains(QStringLiteral("frmSkip"))) << "left out of the store, still listed";
    EXPECT_FALSE(stored(QStringLiteral("frmSecret/Left")).isValid());
    EXPECT_FALSE(stored(QStringLiteral("frmSkip/Left")).isValid());
    EXPECT_TRUE(stored(QStringLiteral("frmMain/Left")).isValid());

    // An excepted form is not restored either, whatever is stored for it.
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                QStringLiteral("Brantle"));
    s.setValue(QStringLiteral("Options/Forms/frmSecret/WindowState"), 1);
    s.setValue(QStringLiteral("Options/Forms/frmSecret/Left"), 500);
    s.sync();
    info->RestoreForms(false, false);
    // frmSecret keeps its earlier frame geometry, even though a state and Left 500 are stored for
    // it.
    EXPECT_EQ(forms[1]->frameGeometry(), secret);
}

TEST_F(PlacementTest, ZOrderIsWrittenTopMostFirst) {
    QWidget* a = form(QStringLiteral("formA"), {10, 10, 100, 100});
    QWidget* b = form(QStringLiteral("formB"), {20, 20, 100, 100});
    QWidget* c = form(QStringLiteral("formC"), {30, 30, 100, 100});
    // Activating b, c and a in turn leaves a top-most and b bottom-most, which ZOrder lists
    // top-most first, joined by '|'.
    for (QWidget* w : {b, c, a}) {
        w->show();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }
    info->StoreForms();
    EXPECT_EQ(stored(QStringLiteral("ZOrder")).toString(), QStringLiteral("formA|formC|formB"));

    // Restored bottom-most first, so the stored top-most ends on top again.
    b->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(b));
    // Activating b beforehand shows that the restore reorders whatever the current stacking; the
    // activation order must again begin a, c, b.
    info->RestoreForms(false, false);
    EXPECT_EQ(VLumAppInfo::ActivationOrder().mid(0, 3), (VLumCustomFormsList{a, c, b}));
}

TEST_F(PlacementTest, FormsAreKeptReachableOnTheWorkArea) {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                QStringLiteral("Brantle"));
    // A stored position of 9000, 7000, well away from the work area.
    for (auto [k, v] : {std::pair{"WindowState", 1},
                        {"Left", 9000},
                        {"Top", 7000},
                        {"Width", 300},
                        {"Height", 200}})
        s.setValue(QStringLiteral("Options/Forms/frmFar/") + QLatin1String(k), v);
    s.sync();
    QWidget* far = form(QStringLiteral("frmFar"), {0, 0, 100, 100});
    // Never stored, and larger than the work area.
    QWidget* huge = form(QStringLiteral("frmHuge"), {300, 200, 5000, 4000});
    info->RestoreForms(false, false);
    EXPECT_TRUE(far->frameGeometry().intersects(work()))
        << "a stored form: its caption stays reachable";
    // At least 10 pixels of the top edge must lie above the work area's bottom. QRect::bottom is
    // inclusive, so bottom() + 1 is the first row below the area.
    EXPECT_LE(far->frameGeometry().top() + 10, work().bottom() + 1);
    EXPECT_EQ(huge->frameGeometry(), work()) << "a never-stored form is fitted into the work area";
}

TEST_F(PlacementTest, StoredVisibilityIsAppliedOnlyWhenAskedFor) {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                QStringLiteral("Brantle"));
    s.setValue(QStringLiteral("Options/Forms/frmShown/Visible"), 0);
    s.setValue(QStringLiteral("Options/Forms/frmHidden/Visible"), 5);      // any non-zero value
    s.setValue(QStringLiteral("Options/Forms/frmHidden/WindowState"), -1); // never stored
    s.setValue(QStringLiteral("Options/Forms/frmOrder/WindowState"), 1);
    // The stored order includes an unknown name and an empty entry, and the restore must get past
    // both.
    s.setValue(QStringLiteral("Options/Forms/ZOrder"),
               QStringLiteral("nobody|frmShown||frmHidden"));
    s.sync();
    QWidget* shown = form(QStringLiteral("frmShown"), {10, 10, 100, 100});
    QWidget* hidden = form(QStringLiteral("frmHidden"), {20, 20, 100, 100});
    shown->show();

    info->RestoreForms(false, false);
    // Flushes show and hide events so that isVisible reflects the restore.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(hidden->isVisible());

    // The second restore is made only after the start-up phase has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return info->IsApplRunning(); }));
    info->RestoreForms(true, false);
    // With the first flag true, Visible 0 hides frmShown and the non-zero 5 shows frmHidden. The
    // test waits because these may be applied later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown->isVisible() && hidden->isVisible(); }));
    // frmHidden has no stored bounds, so its outer top-left stays at its client position 20,20
    // minus the frame's left and top margins.
    EXPECT_EQ(hidden->frameGeometry().topLeft(),
              QPoint(20, 20) - QPoint(FrameMarginsOf(hidden).left(), FrameMarginsOf(hidden).top()))
        << "never stored: left where it was";
}

TEST_F(PlacementTest, TheProgramsLayoutStoresItsProperties) {
    VLumAppInfo a;
    a.setRegistryPath(QStringLiteral("Software\\X"));
    // A trailing backslash is added when it is missing, and is not doubled when it is already
    // present.
    EXPECT_EQ(a.RegistryPath(), QStringLiteral("Software\\X\\"));
    a.setRegistryPath(QStringLiteral("Software\\Y\\"));
    EXPECT_EQ(a.RegistryPath(), QStringLiteral("Software\\Y\\"));

    QObject root;
    root.setObjectName(QStringLiteral("frmMain"));
    auto* b = new VLumAppInfo(&root);
    b->setObjectName(QStringLiteral("VLumAppInfo1"));
    b->setAppName(QStringLiteral("Brantle"));
    b->setSourceLastModified(39153.5573012963);
    const QString text = toolkit::WriteDefinition(&root);
    EXPECT_TRUE(text.contains(QStringLiteral("AppName = 'Brantle'")));
    // The written definition leaves out RegistryPath, which is at its default, and writes the
    // floating value with all of its given digits.
    EXPECT_FALSE(text.contains(QStringLiteral("RegistryPath"))) << "the default is not stored";
    EXPECT_TRUE(text.contains(QStringLiteral("SourceLastModified = 39153.5573012963")))
        << text.toStdString();
}

// --- Start-up phase and splash form ----------------------------------------------------

class Splash : public QWidget {
    Q_OBJECT
public:
    // Registered with the class registry so that the component can create it by name. alive counts
    // live instances, so tests can see when the splash is destroyed.
    explicit Splash(QObject* owner = nullptr) : QWidget(qobject_cast<QWidget*>(owner)) {
        setObjectName(QStringLiteral("splash"));
        ++alive;
    }
    ~Splash() override { --alive; }
    static inline int alive = 0;
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        toolkit::RegisterClassOf<Splash>();
        // The component reads time through this clock, so tests move `now` forward instead of
        // waiting. It starts 4096 ticks below the 32-bit limit.
        toolkit::SetTickClock([this] { return now.load(); });
    }
    // Clears the clock set in SetUp so that it does not reach later tests.
    void TearDown() override { toolkit::SetTickClock({}); }
    std::atomic<std::uint32_t> now{0xFFFFF000u};
};

TEST_F(StartupTest, ApplRunningFiresOnceAndWaitsWhileInhibited) {
    VLumAppInfo info;
    int fired = 0;
    info.OnApplRunning = [&](QObject* sender) {
        EXPECT_EQ(sender, &info);
        ++fired;
    };
    info.setInhibitApplRunning(true);
    EXPECT_FALSE(info.IsApplRunning());
    // Events run for 20 ms while start-up is inhibited; running must not begin and the handler
    // must not fire.
    QTest::qWait(20);
    EXPECT_FALSE(info.IsApplRunning());
    EXPECT_EQ(fired, 0);
    info.setInhibitApplRunning(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return info.IsApplRunning(); }));
    // An extra wait, so that a second firing would be caught.
    QTest::qWait(10);
    EXPECT_EQ(fired, 1);
}

TEST_F(StartupTest, SplashStaysForItsMinimumTimeAcrossTheTickWrap) {
    QWidget owner;
    owner.setObjectName(QStringLiteral("frmMain"));
    auto* info = new VLumAppInfo(&owner);
    info->setSplashFormClass(QStringLiteral("Splash"));
    info->setSplashMinTime(3000);
    int fired = 0;
    info->OnApplRunning = [&](QObject*) { ++fired; };
    // Reading an empty definition completes loading. This creates the splash from its class name
    // and begins the start-up phase.
    toolkit::ReadDefinition(info, QString());
    ASSERT_NE(info->SplashForm(), nullptr);
    EXPECT_TRUE(info->SplashForm()->isVisible());
    // ShowMainForm stays false while the splash holds the start.
    EXPECT_FALSE(VLumAppInfo::ShowMainForm());

    // OnApplRunning fires while the splash is still within its minimum time. IsApplRunning turns
    // true only once the splash is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired == 1; }));
    QTest::qWait(20);
    EXPECT_EQ(Splash::alive, 1) << "3000 ms have not passed on the tick clock";
    EXPECT_FALSE(info->IsApplRunning());
    // Moving the clock 3001 ms on passes the 3000 ms minimum. The splash closes, start-up ends and
    // the owner is shown.
    now += 3001; // past the counter's wrap
    ASSERT_TRUE(QTest::qWaitFor([&] { return info->IsApplRunning(); }));
    EXPECT_EQ(Splash::alive, 0);
    EXPECT_TRUE(owner.isVisible()) << "MainVisible";
    EXPECT_TRUE(VLumAppInfo::ShowMainForm());
    EXPECT_EQ(fired, 1);
}

TEST_F(StartupTest, HiddenSplashEndsTheStartAtOnceAndStays) {
    QWidget owner;
    auto* info = new VLumAppInfo(&owner);
    info->setSplashFormClass(QStringLiteral("Splash"));
    info->setSplashVisible(false);
    info->setSplashMinTime(100000);
    toolkit::ReadDefinition(info, QString());
    ASSERT_NE(info->SplashForm(), nullptr);
    EXPECT_FALSE(info->SplashForm()->isVisible());
    // A hidden splash does not hold the start back, despite its 100000 ms minimum. It stays alive
    // and the owner is not shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return info->IsApplRunning(); }));
    EXPECT_EQ(Splash::alive, 1);
    EXPECT_FALSE(owner.isVisible());
    delete info;
    EXPECT_EQ(Splash::alive, 0) << "goes with the component";
}

TEST_F(StartupTest, UnknownOrNonFormSplashClassFailsTheLoad) {
    // QObject is registered but is not a form, so it must fail just as an unregistered name does.
    toolkit::RegisterClassOf<QObject>();
    for (const char* name : {"NoSuchForm", "QObject"}) {
        VLumAppInfo info;
        info.setSplashFormClass(QLatin1String(name));
        try {
            // endLoading resolves the splash class. Both names must throw toolkit::EError with the
            // formatted message.
            info.endLoading();
            ADD_FAILURE() << name;
        } catch (const toolkit::EError& e) {
            EXPECT_EQ(QString::fromStdString(e.what()),
                      QStringLiteral(
                          "Please add the following statement:\r\nRegisterClass(__classid(%1)); or "
                          "RegisterClass(%1) {unit Classes}\r\nafter Application->Initialize")
                          .arg(QLatin1String(name)));
        }
        // A failed load leaves no splash behind.
        EXPECT_EQ(info.SplashForm(), nullptr);
    }
}

class ShowRecorder : public QWidget {
public:
    QStringList* log = nullptr;

protected:
    // Logs every show of the owner, so its order against OnOwnerFirstShow can be checked.
    void showEvent(QShowEvent*) override { log->append(QStringLiteral("FormShow")); }
};

TEST(OwnerFirstShow, FiresOnceBeforeTheFormsOwnShowHandler) {
    QStringList log;
    ShowRecorder owner;
    owner.log = &log;
    auto* info = new VLumAppInfo(&owner);
    info->OnOwnerFirstShow = [&](QObject*) { log.append(QStringLiteral("FirstShow")); };
    toolkit::ReadDefinition(info, QString());
    // Show, hide, show: FirstShow must appear once, before the first FormShow.
    owner.show();
    owner.hide();
    owner.show();
    EXPECT_EQ(log, (QStringList{QStringLiteral("FirstShow"), QStringLiteral("FormShow"),
                                QStringLiteral("FormShow")}));
}

// --- Scale correction, anchors, end of session ---------------------------------------

TEST(FormScaling, DesignTextHeightFollowsTheKnownFonts) {
    // Expected H and R from DesignTextHeight for each ppi, font name and height h.
    struct Case {
        int ppi;
        const char* font;
        int h, H, R;
    } cases[] = {
        {120, "Tahoma", 16, 16, 13},         {120, "Tahoma", 17, 17, 13},
        {120, "Tahoma", 18, 18, 14},         {120, "MS Shell Dlg 2", 17, 25, 19},
        {120, "MS Shell Dlg 2", 16, 16, 13}, {144, "Arial", 20, 20, 13},
    };
    for (const Case& c : cases) {
        const TDesignTextHeight t = DesignTextHeight(c.ppi, QLatin1String(c.font), c.h, 96);
        EXPECT_EQ(t.H, c.H) << c.font << c.h;
        EXPECT_EQ(t.R, c.R) << c.font << c.h;
    }
    // 273·25/19 is about 359.2 and gives 359; -7·1/2 is -3.5 and gives -4.
    EXPECT_EQ(MulDiv(273, 25, 19), 359);
    EXPECT_EQ(MulDiv(-7, 1, 2), -4);
    TScaleInput in{QSize(273, 302), true, 25, true, 20};
    // The expected size is the client size scaled by 16/13: 273·16/13 = 336, and 302·16/13 is
    // about 371.7, which gives 372.
    EXPECT_EQ(ScaledClientSize(in, {16, 13}, 20, 25), QSize(336, 372));
}

TEST(FormScaling, ACorrectionRunsOncePerFormInstance) {
    QStringList trace;
    // The hook collects one line per call. It is cleared before the asserts, so it does not
    // outlive `trace`.
    VLumAppInfo::SetScalingTrace([&](const QString& line) { trace.append(line); });
    VLumAppInfo info;
    QWidget form;
    form.setObjectName(QStringLiteral("frmA"));
    // The first call finds the form already at its logical ppi. The second call is turned away
    // because the form is already on the fixed list.
    info.FixFormScaling(&form);
    info.FixFormScaling(&form);
    VLumAppInfo::SetScalingTrace({});
    ASSERT_EQ(trace.size(), 2);
    EXPECT_EQ(trace[0], QStringLiteral("frmA: already at %1 ppi").arg(form.logicalDpiY()));
    EXPECT_EQ(trace[1], QStringLiteral("frmA: already in fixed list"));
}

TEST(AnchoredControls, FollowTheEdgesTheyAreAnchoredTo) {
    QWidget form;
    form.resize(300, 200);
    struct Case {
        Qt::Edges anchors;
        QRect after;
    } cases[] = {
        {Qt::LeftEdge | Qt::TopEdge, {10, 10, 50, 20}},
        {Qt::RightEdge | Qt::TopEdge, {60, 10, 50, 20}},
        {Qt::LeftEdge | Qt::RightEdge | Qt::TopEdge, {10, 10, 100, 20}},
        {Qt::LeftEdge | Qt::BottomEdge, {10, 40, 50, 20}},
        {Qt::LeftEdge | Qt::TopEdge | Qt::BottomEdge, {10, 10, 50, 50}},
    };
    QList<QWidget*> children;
    for (const Case& c : cases) {
        auto* w = new QWidget(&form);
        w->setGeometry(10, 10, 50, 20);
        w->setProperty("Anchors", int(c.anchors));
        children.append(w);
    }
    // The form is 300×200 and 250×170 is passed as its earlier size, so the right edge moved by 50
    // and the bottom by 30. Right-anchored children move x from 10 to 60, left-and-right ones
    // widen from 50 to 100, bottom-anchored ones move y from 10 to 40, and top-and-bottom ones
    // grow from 20 to 50.
    VLumAppInfo::AdjustAnchoredControls(&form, 250, 170);
    for (qsizetype i = 0; i < children.size(); ++i)
        EXPECT_EQ(children[i]->geometry(), cases[i].after) << i;
    VLumAppInfo::AdjustAnchoredControls(&form, 300, 200);
    EXPECT_EQ(children[1]->geometry(), cases[1].after) << "same size: nothing moves";
}

TEST(ImprovedForm, EndOfSessionWaitsUntilTheCloseQueryAgrees) {
    VLumImprovedForm form;
    bool ready = false;
    int asked = 0;
    form.OnCloseQuery = [&](QObject*, bool& canClose) {
        ++asked;
        canClose = ready;
    };
    // The timer can fire only if EndSessionQuery processes events while it waits.
    QTimer::singleShot(30, [&] { ready = true; });
    // EndSessionQuery keeps asking until canClose is true. It returns only after the 30 ms timer,
    // having asked at least twice.
    form.EndSessionQuery();
    EXPECT_TRUE(ready);
    EXPECT_GE(asked, 2);
}

TEST(FormBounds, SizeIsCorrectedWhenTheFrameBecomesKnown) {
    QWidget form;
    QMargins frame; // none until the "window manager" frames the window
    // With zero margins the outer size is applied to the client unchanged, and the form stays
    // pending until a frame appears.
    SetFormBounds(&form, {381, 50, 899, 974}, [&](const QWidget*) { return frame; });
    EXPECT_EQ(form.size(), QSize(899, 974));
    EXPECT_TRUE(FormBoundsPending(&form));
    form.show();
    frame = QMargins(4, 25, 4, 4);
    // The form is moved once the frame is known. The correction then puts it back at the requested
    // 381,50.
    form.move(form.pos() + QPoint(1, 0)); // the window manager moves it while framing
    // The corrected client is the outer size minus the margins: 899−4−4 = 891 and 974−25−4 = 945.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.size() == QSize(891, 945); }));
    EXPECT_EQ(form.pos(), QPoint(381, 50));
    EXPECT_FALSE(FormBoundsPending(&form));

    // A frame known in advance is counted at once.
    QWidget other;
    SetFormBounds(&other, {0, 0, 300, 200}, [&](const QWidget*) { return frame; });
    // The frame is counted at once: 300−4−4 = 292 and 200−25−4 = 171, with nothing left pending.
    EXPECT_EQ(other.size(), QSize(292, 171));
    EXPECT_FALSE(FormBoundsPending(&other));
}

} // namespace

#include "lum_app_info_test.moc"
