// The stations table at 10,000 rows: what one announcement pass costs the
// model, the sorted and filtered proxy and the table that paints it, and
// what narrowing by text costs. Runs on the offscreen platform.
//
// Usage: stations_table_bench [--benchmark_filter=...]

#include "app/stations/stations_model.h"
#include "app/stations/stations_proxy.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableView>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

constexpr int Rows = 10'000;

std::vector<TStationRowValues> fleet() {
    std::vector<TStationRowValues> rows;
    rows.reserve(Rows);
    for (int i = 0; i < Rows; ++i) {
        TStationRowValues v;
        v.id = TStationId(i + 1);
        v.address = QStringLiteral("10.%1.%2.%3:%4")
                        .arg(i / 65536)
                        .arg((i / 256) % 256)
                        .arg(i % 256)
                        .arg(40000 + i % 20000);
        v.station = i % 32;
        v.connectedSince = 1'700'000'000'000 + i * 1000LL;
        v.lastReplyAt = 1'700'000'100'000;
        v.requests = 100;
        v.validReplies = 100 - i % 7;
        v.rttLastMs = v.rttMaxMs = quint32(20 + i % 300);
        v.rttMeanMs = 20 + i % 300;
        v.bytesIn = 1000 + i;
        v.bytesOut = 1200 + i;
        v.inputs = {std::int8_t(i & 1), std::int8_t((i >> 1) & 1), 0, 1};
        v.outputs = {0, 1, std::int8_t((i >> 2) & 1), 0};
        rows.push_back(v);
    }
    return rows;
}

// Changes every step-th station's figures, as a poll round of part of the
// fleet would.
void poll(std::vector<TStationRowValues>& rows, TStationsModel& model, int step, int round) {
    for (std::size_t i = std::size_t(round % step); i < rows.size(); i += std::size_t(step)) {
        rows[i].requests += 2;
        rows[i].validReplies += 2;
        rows[i].bytesIn += 26;
        rows[i].bytesOut += 30;
        rows[i].rttLastMs = quint32(20 + (round * 7 + int(i)) % 300);
        rows[i].inputs[0] = std::int8_t(round & 1);
        model.updateStation(rows[i]);
    }
    model.flushChanges();
}

// A model holding the rows, with a table shown over the sorted proxy, as
// the stations window has it.
struct ShownTable {
    explicit ShownTable(const std::vector<TStationRowValues>& rows) {
        for (const auto& r : rows)
            model.updateStation(r);
        model.flushChanges();
        table.setModel(&proxy);
        table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table.resize(1200, 600);
        table.setSortingEnabled(true);
        table.sortByColumn(TStationsModel::ColRttLast, Qt::DescendingOrder);
        table.show();
        QCoreApplication::processEvents();
    }
    TStationsModel model;
    TStationsProxy proxy{&model};
    QTableView table;
};

// One announcement of 1 in step rows changed, through the sorted proxy into
// a shown table that then paints.
void BM_UpdatePassShownTable(benchmark::State& state) {
    auto rows = fleet();
    ShownTable shown(rows);
    int round = 0;
    for (auto _ : state) {
        poll(rows, shown.model, int(state.range(0)), ++round);
        shown.table.viewport()->repaint();
    }
    state.counters["changed_rows"] = double(Rows) / double(state.range(0));
}
BENCHMARK(BM_UpdatePassShownTable)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The whole fleet reconnects after an outage: every station arrives into a
// shown, sorted table. range(0) = 1: the rows come in one insertion at the
// end of the turn, as the model does; 0: an insertion per station, as a
// model that adds each row at once would.
void BM_StationsArrive(benchmark::State& state) {
    const auto rows = fleet();
    const bool together = state.range(0) != 0;
    for (auto _ : state) {
        ShownTable shown({});
        QElapsedTimer clock;
        clock.start();
        for (const auto& r : rows) {
            shown.model.updateStation(r);
            if (!together)
                shown.model.flushChanges();
        }
        shown.model.flushChanges();
        shown.table.viewport()->repaint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["arriving"] = double(Rows);
}
BENCHMARK(BM_StationsArrive)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Every step-th station leaves (step 1: a whole cell goes down), through
// the sorted proxy into a shown table. range(1) = 1: the rows go in one
// removal pass at the end of the turn, as the model does; 0: a pass per
// station, as a model that removes each row at once would.
void BM_StationsLeave(benchmark::State& state) {
    const auto rows = fleet();
    const int step = int(state.range(0));
    const bool together = state.range(1) != 0;
    for (auto _ : state) {
        ShownTable shown(rows);
        QElapsedTimer clock;
        clock.start();
        for (std::size_t i = 0; i < rows.size(); i += std::size_t(step)) {
            shown.model.removeStation(rows[i].id);
            if (!together)
                shown.model.flushChanges();
        }
        shown.model.flushChanges();
        shown.table.viewport()->repaint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["leaving"] = double(Rows) / double(step);
}
BENCHMARK(BM_StationsLeave)
    ->ArgsProduct({{1, 2, 100}, {1, 0}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The once-a-second reply-age announcement for every row, sorted by age.
void BM_AgeTickSortedByAge(benchmark::State& state) {
    auto rows = fleet();
    TStationsModel model;
    for (const auto& r : rows)
        model.updateStation(r);
    TStationsProxy proxy(&model);
    proxy.sort(TStationsModel::ColLastReply);
    for (auto _ : state)
        emit model.dataChanged(model.index(0, TStationsModel::ColLastReply),
                               model.index(Rows - 1, TStationsModel::ColLastReply));
}
BENCHMARK(BM_AgeTickSortedByAge)->Unit(benchmark::kMillisecond);

// Typing into the filter: one refilter of all rows, with each row's text
// already built (warm) or to be built because every row changed while no
// filter was set (cold: the first key typed).
void BM_FilterAllRows(benchmark::State& state) {
    auto rows = fleet();
    TStationsModel model;
    for (const auto& r : rows)
        model.updateStation(r);
    TStationsProxy proxy(&model);
    const bool cold = state.range(0) != 0;
    const QString filters[] = {QStringLiteral("10.0.1"), QStringLiteral("10.0.12")};
    int round = 0;
    int typed = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            proxy.setFilterText({});
            poll(rows, model, 1, ++round);
            state.ResumeTiming();
        }
        proxy.setFilterText(filters[++typed % 2]);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
}
BENCHMARK(BM_FilterAllRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with a plain QSortFilterProxyModel over every column's text, for
// comparison.
void BM_FilterAllRowsPlainProxy(benchmark::State& state) {
    auto rows = fleet();
    TStationsModel model;
    for (const auto& r : rows)
        model.updateStation(r);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(-1);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    const QString filters[] = {QStringLiteral("10.0.1"), QStringLiteral("10.0.12")};
    int round = 0;
    for (auto _ : state) {
        proxy.setFilterFixedString(filters[++round % 2]);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
}
BENCHMARK(BM_FilterAllRowsPlainProxy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
