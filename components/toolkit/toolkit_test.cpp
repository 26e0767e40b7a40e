/*
 * Tests the toolkit's form definitions, component removal notices, class registry, tick clock,
 * timer and error handler. Sample is the component most of the tests use. Its recording setters
 * append their property names to order, and loaded() appends its own entry. A test can then check
 * both the order in which a read definition applied values and that the loaded step came after
 * them. Its field initialisers match its declared defaults, so a freshly built Sample writes only
 * Count.
 */
#include "test_messages.h"
#include "toolkit/class_registry.h"
#include "toolkit/component.h"
#include "toolkit/error_handler.h"
#include "toolkit/errors.h"
#include "toolkit/form_definition.h"
#include "toolkit/test_printers.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A component whose setters record the order in which a definition applied them.
class Sample : public QObject, public toolkit::Component {
    Q_OBJECT
    Q_PROPERTY(int MaxLines READ maxLines WRITE setMaxLines)
    Q_PROPERTY(QString Caption READ caption WRITE setCaption)
    Q_PROPERTY(bool Visible READ visible WRITE setVisible)
    Q_PROPERTY(Look Style READ style WRITE setStyle)
    Q_PROPERTY(Options ShowOptions READ showOptions WRITE setShowOptions)
    Q_PROPERTY(int Count READ count WRITE setCount)
    Q_PROPERTY(QString Hint READ hint WRITE setHint)
    Q_CLASSINFO("Default.MaxLines", "1000")
    Q_CLASSINFO("Default.Caption", "Terminál")
    Q_CLASSINFO("Default.Visible", "True")
    Q_CLASSINFO("Default.Style", "Plain")
    Q_CLASSINFO("Default.ShowOptions", "[ShowTimes]")
public:
    // Style's default names an enumerator, and a definition writes the key, as in "Style =
    // Themed".
    enum Look { Plain, Themed };
    Q_ENUM(Look)
    enum Option { ShowTimes = 1, ShowCounters = 2 };
    // ShowOptions is written as a bracketed list of flag names, such as "[ShowTimes,
    // ShowCounters]"; the default "[ShowTimes]" matches m_options.
    Q_DECLARE_FLAGS(Options, Option)
    Q_FLAG(Options)

    explicit Sample(QObject* owner = nullptr, const QString& name = {}) : QObject(owner) {
        setObjectName(name);
    }

    int maxLines() const { return m_maxLines; }
    void setMaxLines(int v) {
        m_maxLines = v;
        order << QStringLiteral("MaxLines");
    }
    QString caption() const { return m_caption; }
    void setCaption(const QString& v) {
        m_caption = v;
        order << QStringLiteral("Caption");
    }
    bool visible() const { return m_visible; }
    void setVisible(bool v) {
        m_visible = v;
        order << QStringLiteral("Visible");
    }
    Look style() const { return m_style; }
    // The Style, ShowOptions and Hint setters record nothing, so the read test's order lists only
    // MaxLines, Caption, Visible and Count.
    void setStyle(Look v) { m_style = v; }
    Options showOptions() const { return m_options; }
    void setShowOptions(Options v) { m_options = v; }
    int count() const { return m_count; }
    void setCount(int v) {
        m_count = v;
        order << QStringLiteral("Count");
    }
    QString hint() const { return m_hint; }
    void setHint(const QString& v) { m_hint = v; }

    // Claims only the name ShowTimes, which no property declares, and maps it onto the flag. Every
    // other name gets false, as Colour does in the report test.
    bool readLegacyProperty(const QString& name, const QVariant& value) override {
        if (name != u"ShowTimes")
            return false;
        m_options.setFlag(ShowTimes, value.toBool());
        return true;
    }

    QStringList order;
    int loadedCalls = 0;
    bool loadingSeenInSetter = false;
    // Set only by notification() on a Remove; the removal test compares the pointer value and
    // never dereferences it.
    QObject* removed = nullptr;

protected:
    // Counted and recorded so tests can see it ran exactly once, after every setter.
    void loaded() override {
        ++loadedCalls;
        order << QStringLiteral("loaded");
    }
    // Other operations are ignored; only removals are of interest here.
    void notification(QObject* c, toolkit::Operation op) override {
        if (op == toolkit::Operation::Remove)
            removed = c;
    }

private:
    // These initial values equal the Q_CLASSINFO defaults, which is why the write test finds none
    // of them stored for an untouched object.
    int m_maxLines = 1000;
    QString m_caption = QStringLiteral("Terminál");
    bool m_visible = true;
    Look m_style = Plain;
    Options m_options = ShowTimes;
    int m_count = 0;
    QString m_hint;
};

// The unnamed plain QObject is not written; its named child deep appears directly under frmMain,
// beside termData. The quote in the caption is doubled, as in 'It''s'.
TEST(FormDefinition, StoresOnlyValuesThatDifferFromTheirDefault) {
    Sample form(nullptr, QStringLiteral("frmMain"));
    Sample term(&form, QStringLiteral("termData"));
    QObject unnamedHolder(&form);
    Sample deep(&unnamedHolder, QStringLiteral("deep"));
    term.setMaxLines(2000);
    term.setCaption(QStringLiteral("It's"));
    term.setShowOptions(Sample::Options(Sample::ShowTimes) | Sample::ShowCounters);
    deep.setVisible(false);
    deep.setStyle(Sample::Themed);

    const QString text = toolkit::WriteDefinition(&form);
    // Count has no default, so it is stored even at 0; empty texts are not.
    EXPECT_EQ(text, QStringLiteral("object frmMain: Sample\n"
                                   "  Count = 0\n"
                                   "  object termData: Sample\n"
                                   "    MaxLines = 2000\n"
                                   "    Caption = 'It''s'\n"
                                   "    ShowOptions = [ShowTimes, ShowCounters]\n"
                                   "    Count = 0\n"
                                   "  end\n"
                                   "  object deep: Sample\n"
                                   "    Visible = False\n"
                                   "    Style = Themed\n"
                                   "    Count = 0\n"
                                   "  end\n"
                                   "end\n"));
}

// The text lists the properties out of order, yet the setters run in Q_PROPERTY declaration order.
// '' stands for one quote and #13#10 joins CR and LF into the caption. ShowTimes is routed to
// readLegacyProperty. Hint records nothing even though it is read.
TEST(FormDefinition, ReadAppliesInDeclarationOrderThenRunsLoadedSteps) {
    Sample form(nullptr, QStringLiteral("frmMain"));
    Sample term(&form, QStringLiteral("termData"));
    const QString text = QStringLiteral("object frmMain: Sample\n"
                                        "  object termData: Sample\n"
                                        "    Count = 7\n"
                                        "    Visible = False\n"
                                        "    Caption = 'a''b'#13#10'c'\n"
                                        "    MaxLines = 5\n"
                                        "    ShowTimes = False\n"
                                        "    Hint = ''\n"
                                        "  end\n"
                                        "end\n");
    // Each object's loaded step runs once, and loading is over when ReadDefinition returns.
    ASSERT_TRUE(toolkit::ReadDefinition(&form, text));
    EXPECT_EQ(term.order, (QStringList{QStringLiteral("MaxLines"), QStringLiteral("Caption"),
                                       QStringLiteral("Visible"), QStringLiteral("Count"),
                                       QStringLiteral("loaded")}));
    EXPECT_EQ(term.caption(), QStringLiteral("a'b\r\nc"));
    EXPECT_EQ(term.maxLines(), 5);
    EXPECT_FALSE(term.showOptions().testFlag(Sample::ShowTimes)) << "legacy value applied";
    EXPECT_EQ(form.loadedCalls, 1);
    EXPECT_EQ(term.loadedCalls, 1);
    EXPECT_FALSE(term.isLoading());
}

// The round trip covers a caption with non-Latin letters, CR LF and quotes, a negative number and
// an empty flag set.
TEST(FormDefinition, RoundTripsAndRejectsBrokenText) {
    Sample a(nullptr, QStringLiteral("f"));
    a.setCaption(QStringLiteral("Přímo\r\n'x'"));
    a.setMaxLines(-3);
    a.setShowOptions({});
    Sample b(nullptr, QStringLiteral("f"));
    ASSERT_TRUE(toolkit::ReadDefinition(&b, toolkit::WriteDefinition(&a)));
    EXPECT_EQ(b.caption(), a.caption());
    EXPECT_EQ(b.maxLines(), -3);
    EXPECT_EQ(b.showOptions(), Sample::Options{});

    Sample c(nullptr, QStringLiteral("f"));
    // Without its closing "end" the text is rejected as a whole.
    EXPECT_FALSE(toolkit::ReadDefinition(&c, QStringLiteral("object f: Sample\n  MaxLines = 9\n")));
    EXPECT_EQ(c.maxLines(), 1000) << "a truncated definition applies nothing";
    EXPECT_EQ(c.loadedCalls, 1) << "but the loaded step still runs";
}

TEST(FormDefinition, ValuesThatCannotBeAppliedKeepTheDefaultAndAreReported) {
    Sample form(nullptr, QStringLiteral("frmMain"));
    Sample term(&form, QStringLiteral("termData"));
    // Catches warnings that match any of the three reports, so they count here instead of failing
    // the test.
    testsupport::ExpectedMessage reported(
        QtWarningMsg,
        QRegularExpression(QStringLiteral("MaxLines of termData is not valid|Colour of termData is "
                                          "not known|frmGone does not exist")));
    // The read still succeeds. A value that is not a number, an unknown property and an object the
    // form does not have are each reported and skipped, and later values such as Caption still
    // apply.
    ASSERT_TRUE(toolkit::ReadDefinition(&form, QStringLiteral("object frmMain: Sample\n"
                                                              "  object termData: Sample\n"
                                                              "    MaxLines = lots\n"
                                                              "    Colour = clRed\n"
                                                              "    Caption = 'kept'\n"
                                                              "  end\n"
                                                              "  object frmGone: Sample\n"
                                                              "    MaxLines = 5\n"
                                                              "  end\n"
                                                              "end\n")));
    EXPECT_EQ(term.maxLines(), 1000);
    EXPECT_EQ(term.caption(), QStringLiteral("kept"));
    EXPECT_EQ(reported.count(), 3);
}

// After freeNotification, deleting the watched object calls notification() with Remove and its
// address; removeFreeNotification stops that call.
TEST(Component, NotifiesRemovalOfAWatchedComponent) {
    Sample watcher;
    auto* other = new Sample;
    watcher.freeNotification(other);
    delete other;
    EXPECT_EQ(watcher.removed, other);

    auto* second = new Sample;
    watcher.removed = nullptr;
    watcher.freeNotification(second);
    watcher.removeFreeNotification(second);
    delete second;
    EXPECT_EQ(watcher.removed, nullptr);
}

TEST(ClassRegistry, CreatesARegisteredClassByNameWithItsOwner) {
    // An unknown class name yields nullptr rather than an object.
    EXPECT_EQ(toolkit::CreateByClassName(QStringLiteral("TNoSuchClass")), nullptr);
    toolkit::RegisterClassOf<Sample>();
    // Registration is keyed by the meta-object's class name.
    const QString name = QString::fromLatin1(Sample::staticMetaObject.className());
    EXPECT_TRUE(toolkit::RegisteredClasses().contains(name));

    QObject owner;
    QObject* made = toolkit::CreateByClassName(name, &owner);
    ASSERT_NE(qobject_cast<Sample*>(made), nullptr);
    // The created object is parented to the owner passed in.
    EXPECT_EQ(made->parent(), &owner);

    toolkit::UnregisterClass(name);
    EXPECT_FALSE(toolkit::IsClassRegistered(name));
}

TEST(TickClock, CanBeReplacedAndRestored) {
    // The fake clock starts 16 ticks before the 32-bit counter wraps.
    std::uint32_t now = 0xFFFFFFF0u;
    toolkit::SetTickClock([&] { return now; });
    EXPECT_EQ(toolkit::TickCount(), 0xFFFFFFF0u);
    now += 0x20;
    // 0xFFFFFFF0 + 0x20 is 0x100000010, and the uint32_t keeps 0x10.
    EXPECT_EQ(toolkit::TickCount(), 0x10u) << "the counter wraps like the 32-bit system one";
    // An empty function puts the real clock back.
    toolkit::SetTickClock({});
    const auto a = toolkit::TickCount();
    QTest::qWait(20);
    // The unsigned difference stays right even if the real counter wraps during the wait.
    EXPECT_GE(static_cast<std::uint32_t>(toolkit::TickCount() - a), 15u);
}

// Each setEnabled(false) stops the timer and setEnabled(true) starts a new 120 ms interval. Eight
// restarts 40 ms apart span 320 ms with no tick, while 250 ms undisturbed must give at least one.
TEST(Timer, ReenablingRestartsTheInterval) {
    toolkit::Timer timer;
    int fired = 0;
    timer.OnTimer = [&] { ++fired; };
    timer.setInterval(120);
    timer.setEnabled(true);
    // Keep restarting before the interval can pass: it must never fire.
    for (int restart = 0; restart < 8; ++restart) {
        QTest::qWait(40);
        timer.setEnabled(false);
        timer.setEnabled(true);
    }
    EXPECT_EQ(fired, 0);
    QTest::qWait(250);
    EXPECT_GE(fired, 1);
    timer.setEnabled(false);
    const int after = fired;
    QTest::qWait(200);
    EXPECT_EQ(fired, after);
}

TEST(ErrorHandler, AnErrorLeavingATimerHandlerIsShownAndTheLoopGoesOn) {
    QStringList shown;
    // SetErrorPresenter hands back the presenter it replaced, which is put back before the checks.
    auto previous = toolkit::SetErrorPresenter([&](const QString& m) { shown << m; });
    toolkit::Timer timer;
    int ticks = 0;
    timer.OnTimer = [&] {
        ++ticks;
        // Only the first tick fails the assertion. Later ticks pass, so exactly one message is
        // shown while the timer keeps running to three ticks.
        toolkit::Assert(ticks > 1, "FormMain", 354);
    };
    // The timer is enabled by default, so setting the interval alone starts it.
    timer.setInterval(10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 2000));
    timer.setEnabled(false);
    toolkit::SetErrorPresenter(previous);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], QStringLiteral("Assertion failure (FormMain, line 354)"));
}

} // namespace

#include "toolkit_test.moc"
