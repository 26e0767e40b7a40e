// The timeline over a history that takes its time: the window goes on
// while the answer is on its way, and shows it when it comes.

#include "history/history_backend.h"
#include "timeline_view.h"

#include <QCategoryAxis>
#include <QChart>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using history::Event;
using history::EventKind;
using history::Reply;

namespace {

constexpr qint64 Now = 1'700'000'000'000;
constexpr qint64 Min = 60'000;
const QString Key = QStringLiteral("4_10.0.0.4");

// A history that answers every question a fixed delay after it was asked,
// from a thread of its own, like a slow disk or a far server.
class SlowHistory : public history::HistoryQuery {
public:
    explicit SlowHistory(std::chrono::milliseconds delay) : m_delay(delay) {
        m_thread = std::thread([this] { run(); });
    }
    ~SlowHistory() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    QList<Event> events;

protected:
    void readEvents(const QString& station, qint64 fromMs, qint64 toMs,
                    Reply<QList<Event>> reply) override {
        QList<Event> answer;
        for (const Event& e : std::as_const(events))
            if (e.station == station && e.timeMs >= fromMs && e.timeMs < toMs)
                answer.append(e);
        post([reply, answer] { reply.finish(answer); });
    }
    void readStations(Reply<QStringList> reply) override {
        post([reply] { reply.finish({Key}); });
    }
    void writeCsv(const QString&, qint64, qint64, const QString&, const history::StationNames&,
                  Reply<qint64> reply) override {
        post([reply] { reply.finish(0, QStringLiteral("not here")); });
    }

private:
    void post(std::function<void()> answer) {
        {
            std::lock_guard lock(m_mutex);
            m_answers.push_back({std::chrono::steady_clock::now() + m_delay, std::move(answer)});
        }
        m_wake.notify_one();
    }
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_answers.empty(); });
            if (m_answers.empty())
                return;
            // Stopping cuts the delay short.
            const auto due = m_answers.front().first;
            m_wake.wait_until(lock, due, [this] { return m_stop; });
            auto answer = std::move(m_answers.front().second);
            m_answers.pop_front();
            lock.unlock();
            answer();
            lock.lock();
        }
    }

    std::chrono::milliseconds m_delay;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_answers;
    bool m_stop = false;
};

} // namespace

// Time labels at round times: at most eight steps over the range, each a
// round length, on round times of the local clock.
TEST(TimelineView, TimeLabelsStandAtRoundTimes) {
    constexpr qint64 S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;
    const struct {
        qint64 length;
        qint64 step;
    } cases[] = {{5 * S, S}, {50 * S, 10 * S}, {60 * M, 10 * M}, {90 * M, 15 * M},
                 {6 * H, H}, {D, 3 * H},       {7 * D, D},       {60 * D, 14 * D}};
    for (const auto& c : cases) {
        EXPECT_EQ(TTimelineView::TickStepMs(c.length), c.step) << c.length;
        EXPECT_LE((c.length + c.step - 1) / c.step, 8) << c.length;
    }
    const qint64 from = QDateTime(QDate(2026, 12, 17), QTime(9, 7, 31)).toMSecsSinceEpoch();
    const QList<qint64> ticks = TTimelineView::RoundTicks(from, from + 60 * M);
    QStringList shown;
    for (qint64 t : ticks)
        shown << QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("HH:mm:ss"));
    EXPECT_EQ(shown,
              QStringLiteral("09:10:00 09:20:00 09:30:00 09:40:00 09:50:00 10:00:00").split(u' '));
    const QList<qint64> hours = TTimelineView::RoundTicks(from, from + 6 * H);
    ASSERT_FALSE(hours.isEmpty());
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(hours.first()).time(), QTime(10, 0))
        << "an hour step falls on the clock's full hours";
}

// A range that ends now takes in what comes later; one panned into the past
// stays where it is.
TEST(TimelineView, ARangeEndingNowFollowsNewEvents) {
    SlowHistory history(std::chrono::milliseconds(0));
    history.events = {{Now - 50 * Min, Key, {}, EventKind::Connected, {}, -1, {}}};
    qint64 now = Now;
    TTimelineView view(&history);
    view.setClock([&] { return now; });
    view.resize(800, 400);
    view.show();
    QSignalSpy loaded(&view, &TTimelineView::loaded);
    view.setStation(Key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoading() && loaded.size() > 0; }, 5000));
    ASSERT_EQ(view.events().size(), 1);

    now += 2 * Min;
    history.events.append(
        {now - Min, Key, {}, EventKind::InputChanged, QStringLiteral("X1"), 1, {}});
    view.follow();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !view.isLoading() && view.events().size() == 2; }, 5000));
    EXPECT_EQ(view.shownTo(), now);
    EXPECT_EQ(view.shownTo() - view.shownFrom(), 60 * Min);

    view.zoom(0.5, view.shownTo());
    view.pan(-20 * Min);
    const qint64 shownTo = view.shownTo();
    ASSERT_EQ(shownTo, now - 20 * Min);
    now += 2 * Min;
    view.follow();
    EXPECT_FALSE(view.isLoading());
    EXPECT_EQ(view.shownTo(), shownTo) << "a range in the past is left alone";
}

TEST(TimelineView, StaysResponsiveWhileASlowHistoryAnswersAndThenShowsTheAnswer) {
    const auto delay = std::chrono::milliseconds(1500);
    SlowHistory slow(delay);
    slow.events = {
        {Now - 50 * Min, Key, {}, EventKind::Connected, {}, -1, {}},
        {Now - 40 * Min, Key, {}, EventKind::InputChanged, QStringLiteral("X1"), 1, {}},
        {Now - 20 * Min, Key, {}, EventKind::CommandFailed, {}, -1, QStringLiteral("InGet")},
    };

    TTimelineView view(&slow);
    view.setClock([] { return Now; });
    view.resize(800, 400);
    view.show();

    // The GUI thread's own timer: its ticks come at their pace only while
    // nothing on this thread waits for the history.
    constexpr int TickMs = 20;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(TickMs);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        ++ticks;
    });
    sinceTick.start();
    timer.start();

    QSignalSpy loaded(&view, &TTimelineView::loaded);
    QElapsedTimer call;
    call.start();
    view.setStation(Key);
    view.setSpan(TTimelineView::LastHour); // a second question while the first is on its way
    EXPECT_LT(call.elapsed(), qint64(delay.count()) / 3) << "the calls did not wait";
    EXPECT_TRUE(view.isLoading());
    EXPECT_TRUE(view.events().isEmpty());
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("lblStatus"))->text(),
              QStringLiteral("Čte se historie..."));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoading(); }, 15'000));
    timer.stop();
    const qint64 waited = call.elapsed();
    EXPECT_GE(waited, qint64(delay.count())) << "the answer came after the history's delay";
    EXPECT_LT(longestGap, 10 * TickMs) << "the GUI thread was held up";
    EXPECT_GE(ticks, int(waited / TickMs / 2));

    // Only the answer to the latest question is shown, once.
    EXPECT_EQ(loaded.size(), 1);
    EXPECT_EQ(view.events(), slow.events);
    EXPECT_EQ(view.data().failures.size(), 1);
    EXPECT_EQ(view.shownFrom(), Now - 60 * Min);
    EXPECT_TRUE(view.lastError().isEmpty());
    EXPECT_TRUE(view.findChild<QLabel*>(QStringLiteral("lblStatus"))
                    ->text()
                    .endsWith(QStringLiteral("událostí 3, selhaných příkazů 1")));
    QComboBox* stations = view.findChild<QComboBox*>(QStringLiteral("cboStation"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stations->count() == 1; }));
    EXPECT_EQ(stations->currentText(), Key);
}

// The station list's name stands beside the key in the list and the title,
// and an element's label beside its lane; choosing from the list still
// chooses by key.
TEST(TimelineView, NamesAndLabelsFromTheStationList) {
    SlowHistory history(std::chrono::milliseconds(0));
    TTimelineView view(&history);
    view.setNames({[](const QString& key) {
                       return key == Key ? QStringLiteral("Pump station North") : QString();
                   },
                   [](const QString& key, const QString& element) {
                       return key == Key && element == u"X2" ? QStringLiteral("Flood") : QString();
                   }});
    QSignalSpy listed(&view, &TTimelineView::stationsListed);
    view.setStation(Key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed.size() > 0; }, 5000));
    const auto* stations = view.findChild<QComboBox*>(QStringLiteral("cboStation"));
    ASSERT_EQ(stations->count(), 1);
    EXPECT_EQ(stations->itemText(0), QStringLiteral("Pump station North (4_10.0.0.4)"));
    EXPECT_EQ(stations->itemData(0).toString(), Key);
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Časová osa - Pump station North (4_10.0.0.4)"));
    QStringList lanes;
    for (QAbstractAxis* axis : view.chart()->axes(Qt::Vertical))
        if (auto* categories = qobject_cast<QCategoryAxis*>(axis))
            lanes = categories->categoriesLabels();
    EXPECT_TRUE(lanes.contains(QStringLiteral("X2 Flood"))) << lanes.join(u',').toStdString();
    EXPECT_TRUE(lanes.contains(QStringLiteral("X1")));

    // The export carries the same names, for the shown station only.
    const history::StationNames exported = view.exportNames();
    EXPECT_EQ(exported.names, (QHash<QString, QString>{{Key, QStringLiteral("Pump station North")}}));
    EXPECT_EQ(exported.labels.value(Key), (QHash<QString, QString>{{QStringLiteral("X2"), QStringLiteral("Flood")}}));
}
