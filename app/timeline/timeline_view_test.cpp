// The timeline over a history that takes its time: the window goes on
// while the answer is on its way, and shows it when it comes.

#include "history/history_backend.h"
#include "timeline_view.h"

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
    void writeCsv(const QString&, qint64, qint64, const QString&, Reply<qint64> reply) override {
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
              QStringLiteral("Reading the history..."));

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
                    .endsWith(QStringLiteral("3 events, 1 failed commands")));
    QComboBox* stations = view.findChild<QComboBox*>(QStringLiteral("cboStation"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stations->count() == 1; }));
    EXPECT_EQ(stations->currentText(), Key);
}
