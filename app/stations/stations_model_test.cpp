/*
 * Runs TStationsModel and TStationsProxy inside a Qt event loop and checks them with QSignalSpy.
 * Rows arrive and leave in batches at the end of an event-loop turn or at flushChanges, and
 * changed rows are announced in runs of adjacent rows after UpdateIntervalMs. Sorting and
 * filtering work from SortRole and the model's prebuilt search text, while element cells and reply
 * ages come from the values and a clock the test controls. Each test builds its own model from
 * rows made by station(), whose ids come from idOf, so the same address maps to the same id
 * throughout. Most tests call flushChanges after feeding rows so that later checks see them
 * without waiting.
 */
#include "stations_model.h"
#include "stations_proxy.h"

#include <QColor>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <gtest/gtest.h>

namespace {

// Every address stands for one connection, with an ID of its own.
TStationId idOf(const QString& address) {
    // Static, so ids live for the whole test process: a new address gets the count plus one, so
    // the first address gets 1, the second 2, and no id is ever 0, the value the stations window
    // uses for no choice.
    static QHash<QString, TStationId> ids;
    const auto it = ids.constFind(address);
    return it != ids.cend() ? *it : ids.insert(address, TStationId(ids.size() + 1)).value();
}

// A connection with only its id, address, number and a fixed connection time set; every counter
// and element stays at its default, so inputs and outputs read -1 (not read yet).
TStationRowValues station(const QString& address, int number = 1) {
    TStationRowValues v;
    v.id = idOf(address);
    v.address = address;
    v.station = number;
    v.connectedSince = 1'700'000'000'000;
    return v;
}

} // namespace

TEST(StationsModel, RowsComeAndGoWithTheStations) {
    TStationsModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    for (const char* a : {"10.0.0.1:4001", "10.0.0.2:4002", "10.0.0.9:4009", "10.0.0.3:4003"})
        model.updateStation(station(QString::fromLatin1(a)));
    // One that comes and goes within the turn is never shown.
    model.removeStation(idOf(QStringLiteral("10.0.0.9:4009")));
    // Nothing is inserted yet: updateStation only collects the arrivals until control returns to
    // the event loop.
    EXPECT_EQ(model.rowCount(), 0) << "the rows come at the end of the turn";
    // wait() runs the event loop until rowsInserted is emitted, or five seconds pass.
    ASSERT_TRUE(inserted.wait());
    EXPECT_EQ(model.rowCount(), 3);
    // One rowsInserted signal covers rows 0..2 because all three arrived in the same turn.
    EXPECT_EQ(inserted.size(), 1) << "all in one announcement";
    EXPECT_EQ(model.rowOf(idOf(QStringLiteral("10.0.0.9:4009"))), -1);

    model.removeStation(idOf(QStringLiteral("10.0.0.2:4002")));
    EXPECT_EQ(model.rowOf(idOf(QStringLiteral("10.0.0.2:4002"))), -1)
        << "the connection is forgotten at once";
    ASSERT_TRUE(removed.wait()) << "the row goes at the end of the turn";
    ASSERT_EQ(removed.size(), 1);
    // rowsRemoved carries (parent, first, last); a first of 1 is the row of 10.0.0.2.
    EXPECT_EQ(removed.at(0).at(1).toInt(), 1);
    EXPECT_EQ(model.rowOf(idOf(QStringLiteral("10.0.0.3:4003"))), 1) << "rows after it move up";
    EXPECT_EQ(model.data(model.index(1, TStationsModel::ColAddress)).toString(),
              QStringLiteral("10.0.0.3:4003"));
    // idOf hands out a fresh id that the model never saw; flushChanges runs the removal pass at
    // once, so a count still at 1 shows the unknown id was ignored.
    model.removeStation(idOf(QStringLiteral("unknown")));
    model.flushChanges();
    EXPECT_EQ(removed.size(), 1);
}

// With 1000 rows, removals made in any order must come out as one rowsRemoved per run of adjacent
// rows.
TEST(StationsModel, StationsLeavingTogetherGoInOneAnnouncementPerRunOfRows) {
    TStationsModel model;
    for (int i = 0; i < 1000; ++i)
        model.updateStation(station(QStringLiteral("10.0.%1.%2:4000").arg(i / 256).arg(i % 256)));
    model.flushChanges();
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // A cell goes down: rows 100..899 leave, and rows 0, 2 and 999 besides.
    for (int i : {999, 0, 2})
        model.removeStation(idOf(QStringLiteral("10.0.%1.%2:4000").arg(i / 256).arg(i % 256)));
    for (int i = 100; i < 900; ++i)
        model.removeStation(idOf(QStringLiteral("10.0.%1.%2:4000").arg(i / 256).arg(i % 256)));
    model.flushChanges();
    std::vector<std::pair<int, int>> runs;
    for (const QList<QVariant>& r : removed)
        runs.emplace_back(r.at(1).toInt(), r.at(2).toInt());
    // The runs come from the bottom up, so each removal leaves the row numbers of the runs still
    // to go unchanged; 999 comes first although 0 and 2 were removed in another order.
    EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{999, 999}, {100, 899}, {2, 2}, {0, 0}}));
    // 800 rows in 100..899 plus rows 0, 2 and 999 leave 803 fewer.
    ASSERT_EQ(model.rowCount(), 1000 - 803);
    // Rows next to each removed run, whose row numbers shifted, must still be found through rowOf.
    for (int i : {1, 3, 99, 900, 998}) {
        const QString key = QStringLiteral("10.0.%1.%2:4000").arg(i / 256).arg(i % 256);
        const int row = model.rowOf(idOf(key));
        ASSERT_GE(row, 0) << i;
        EXPECT_EQ(model.station(row)->address, key) << "the index follows the rows";
    }
}

// The dataChanged spy is made after the first flush, so it records only the updates below.
TEST(StationsModel, OnlyChangedRowsAreAnnouncedTogetherAfterTheInterval) {
    TStationsModel model;
    std::vector<TStationRowValues> rows;
    for (int i = 0; i < 8; ++i) {
        rows.push_back(station(QStringLiteral("10.0.0.%1:4000").arg(i)));
        model.updateStation(rows.back());
    }
    model.flushChanges();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // Values equal to the shown ones (compared with operator==) are expected to mark nothing.
    model.updateStation(rows[3]); // the same values
    // Rows 1, 5 and 6 change; row 5 is updated twice but must be announced once.
    rows[1].bytesIn = 13;
    rows[5].inputs = {1, 0, 1, 0};
    rows[6].timeouts = 1;
    rows[5].bytesIn = 13;
    model.updateStation(rows[6]);
    model.updateStation(rows[1]);
    model.updateStation(rows[5]);
    model.updateStation(rows[5]);
    // Only ranges starting in column 0 are checked, because the once-a-second reply-age
    // announcement covers its own column only.
    EXPECT_TRUE(std::none_of(changed.begin(), changed.end(), [](const QList<QVariant>& a) {
        return a.at(0).toModelIndex().column() == 0;
    })) << "nothing is announced before the interval";

    // Allows two intervals plus 500 ms, 1000 ms in all, for the batched announcement.
    ASSERT_TRUE(changed.wait(2 * TStationsModel::UpdateIntervalMs + 500));
    QList<std::pair<int, int>> rowRanges;
    for (const auto& args : changed)
        if (args.at(0).toModelIndex().column() == 0)
            rowRanges.append({args.at(0).toModelIndex().row(), args.at(1).toModelIndex().row()});
    // Rows 5 and 6 are adjacent and merge into one range; row 3, updated without a change, is
    // absent.
    EXPECT_EQ(rowRanges, (QList<std::pair<int, int>>{{1, 1}, {5, 6}}));
    // Column ColX0 + 2 shows inputs[2], which row 5 set to 1.
    EXPECT_EQ(model.data(model.index(5, TStationsModel::ColX0 + 2)).toString(),
              QStringLiteral("1"));
}

TEST(StationsModel, SortsByNumbersAndFiltersByText) {
    TStationsModel model;
    const struct {
        const char* address;
        int number;
        quint32 requests, valid;
    } rows[] = {
        {"10.0.0.9:1", 9, 10, 10}, {"10.0.0.10:1", 10, 10, 5}, {"192.168.1.100:1", 100, 0, 0}};
    for (const auto& r : rows) {
        auto v = station(QString::fromLatin1(r.address), r.number);
        v.requests = r.requests;
        v.validReplies = r.valid;
        model.updateStation(v);
    }
    model.flushChanges();
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    // With SortRole the proxy compares numbers, so station 9 comes before 10 and 100.
    proxy.setSortRole(TStationsModel::SortRole);
    // A filter column of -1 makes QSortFilterProxyModel match the filter against every column's
    // display text.
    proxy.setFilterKeyColumn(-1);

    const auto column = [&](int c) {
        QStringList texts;
        for (int r = 0; r < proxy.rowCount(); ++r)
            texts << proxy.index(r, c).data().toString();
        return texts;
    };
    proxy.sort(TStationsModel::ColStation, Qt::AscendingOrder);
    EXPECT_EQ(column(TStationsModel::ColStation),
              (QStringList{QStringLiteral("9"), QStringLiteral("10"), QStringLiteral("100")}));
    // Success is valid replies over requests: 10/10 shows 100.0, 5/10 shows 50.0, and 0 requests
    // shows "-" and sorts last in descending order.
    proxy.sort(TStationsModel::ColSuccess, Qt::DescendingOrder);
    EXPECT_EQ(column(TStationsModel::ColSuccess),
              (QStringList{QStringLiteral("100.0"), QStringLiteral("50.0"), QStringLiteral("-")}));

    proxy.sort(TStationsModel::ColRttMean, Qt::AscendingOrder);
    // None of the stations has a round trip, so the first row of the ascending sort shows "-".
    EXPECT_EQ(column(TStationsModel::ColRttMean).first(), QStringLiteral("-"))
        << "no round trip yet sorts below every figure";

    proxy.setFilterFixedString(QStringLiteral("10.0.0."));
    EXPECT_EQ(proxy.rowCount(), 2);
    proxy.setFilterFixedString(QStringLiteral("192.168"));
    EXPECT_EQ(column(TStationsModel::ColAddress), (QStringList{QStringLiteral("192.168.1.100:1")}));
}

TEST(StationsModel, ElementCellsAreColouredByStateAndFailure) {
    TStationsModel model;
    auto v = station(QStringLiteral("10.0.0.1:1"));
    // Element 2 is -1 (never read); element 3 reads 1 but is marked failed, and the failure
    // decides its cell.
    v.inputs = {1, 0, -1, 1};
    v.inputFailed = {false, false, false, true};
    model.updateStation(v);
    model.flushChanges();
    const auto cell = [&](int i) { return model.index(0, TStationsModel::ColX0 + i); };
    EXPECT_EQ(cell(0).data(Qt::BackgroundRole).value<QColor>(), QColor(0, 255, 0));
    EXPECT_EQ(cell(1).data(Qt::BackgroundRole).value<QColor>(), QColor(240, 240, 240));
    EXPECT_FALSE(cell(2).data(Qt::BackgroundRole).isValid()) << "never read";
    EXPECT_EQ(cell(2).data().toString(), QStringLiteral("?"));
    EXPECT_EQ(cell(3).data(Qt::BackgroundRole).value<QColor>(), QColor(255, 0, 0));
    EXPECT_EQ(cell(3).data().toString(), QStringLiteral("!"));
}

TEST(StationsModel, ReplyAgeComesFromTheClock) {
    TStationsModel model;
    qint64 now = 1'700'000'100'000;
    model.setClock([&] { return now; });
    auto v = station(QStringLiteral("10.0.0.1:1"));
    // 4500 ms ago shows as "4 s": the age is given in whole seconds, with the rest dropped.
    v.lastReplyAt = now - 4'500;
    model.updateStation(v);
    model.flushChanges();
    EXPECT_EQ(model.index(0, TStationsModel::ColLastReply).data().toString(),
              QStringLiteral("4 s"));
    // No update follows; the cell asks the clock each time it is read, so 64.5 s shows as "64 s".
    now += 60'000;
    EXPECT_EQ(model.index(0, TStationsModel::ColLastReply).data().toString(),
              QStringLiteral("64 s"));
}

// A value not confirmed within the period plus every resend is drawn as
// stale, whatever its level, and says its age; a failed cell says what
// failed, why and when.
TEST(StationsModel, ValuesAgeIntoStalenessAndMarkersSayWhy) {
    TStationsModel model;
    qint64 now = 1'700'000'100'000;
    model.setClock([&] { return now; });
    // isStale is true once now - readAt exceeds 110,000 ms; the readings here are 5 s old, so they
    // are fresh.
    model.setStaleAfterMs(110'000);
    auto v = station(QStringLiteral("10.0.0.1:1"));
    v.inputs = {1, 0, 0, 0};
    v.inputsReadAt = now - 5'000;
    v.outputs = {0, 0, 0, 0};
    v.outputFailed = {false, true, false, false};
    v.outputsReadAt = now - 5'000;
    v.badFrames = 3;
    v.lastFailure = QStringLiteral("OutSet: reply with a bad checksum");
    v.lastFailureAt = now - 2'000;
    model.updateStation(v);
    model.flushChanges();
    const auto cell = [&](int column) { return model.index(0, column); };
    const int x0 = TStationsModel::ColX0;
    const int y1 = TStationsModel::ColY0 + 1;

    EXPECT_EQ(cell(x0).data(Qt::BackgroundRole).value<QColor>(), QColor(0, 255, 0));
    EXPECT_EQ(cell(x0).data(Qt::ToolTipRole).toString(), QStringLiteral("X0 = 1, read 5 s ago"));
    EXPECT_TRUE(cell(y1)
                    .data(Qt::ToolTipRole)
                    .toString()
                    .contains(QStringLiteral("OutSet: reply with a bad checksum at ")));
    EXPECT_EQ(cell(TStationsModel::ColBadFrames).data().toString(), QStringLiteral("3"));
    EXPECT_TRUE(cell(TStationsModel::ColLastFailure)
                    .data()
                    .toString()
                    .startsWith(QStringLiteral("OutSet: reply with a bad checksum (")));

    // 125 s is more than the 110 s limit, so both input cells turn stale, whatever their level.
    now += 120'000; // 125 s since the reading
    const QColor staleOn = cell(x0).data(Qt::BackgroundRole).value<QColor>();
    const QColor staleOff = cell(x0 + 1).data(Qt::BackgroundRole).value<QColor>();
    EXPECT_NE(staleOn, QColor(0, 255, 0));
    EXPECT_NE(staleOff, QColor(240, 240, 240));
    EXPECT_NE(staleOn, staleOff) << "a stale level still shows which it was";
    EXPECT_EQ(cell(x0).data(Qt::ToolTipRole).toString(),
              QStringLiteral("X0 = 1, read 125 s ago (stale: not confirmed since)"));
    // Output 1 is marked failed, and it stays red even though its reading is stale too.
    EXPECT_EQ(cell(y1).data(Qt::BackgroundRole).value<QColor>(), QColor(255, 0, 0))
        << "a failure stays a failure";
}

// TStationsProxy is checked here rather than the plain proxy: it trims and case-folds the filter
// and searches the model's searchText.
TEST(StationsProxy, FiltersAnyColumnIgnoringCaseAndFollowsChangedRows) {
    TStationsModel model;
    qint64 now = 1'700'000'100'000;
    model.setClock([&] { return now; });
    auto a = station(QStringLiteral("10.0.0.1:4001"), 7);
    a.timeouts = 42;
    a.lastReplyAt = now - 3'000;
    auto b = station(QStringLiteral("10.0.0.2:4002"), 8);
    b.inputFailed = {false, true, false, false};
    model.updateStation(a);
    model.updateStation(b);
    model.flushChanges();
    TStationsProxy proxy(&model);
    const auto shown = [&] {
        QList<TStationId> ids;
        for (int r = 0; r < proxy.rowCount(); ++r)
            ids << proxy.index(r, 0).data(TStationsModel::IdRole).value<TStationId>();
        return ids;
    };
    // The spaces around "  42 " are trimmed before matching; "!" is the text of b's failed element
    // cell; "3 s" finds nothing because a's reply age is left out of the search text.
    const struct {
        const char* filter;
        QList<TStationId> ids;
    } cases[] = {
        {"", {a.id, b.id}}, {"4002", {b.id}},
        {"  42 ", {a.id}}, // the timeouts column, spaces trimmed
        {"!", {b.id}},     // a failed element cell
        {"3 s", {}},       // the reply age is not searched
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        proxy.setFilterText(QString::fromLatin1(c.filter));
        EXPECT_EQ(shown(), c.ids) << c.filter;
    }

    // A row that comes to match appears once its change is announced.
    proxy.setFilterText(QStringLiteral("!"));
    // Once the change is flushed, the proxy (set to a dynamic filter) checks a's row again and
    // shows it, since it now has a "!" cell.
    a.outputFailed = {true, false, false, false};
    model.updateStation(a);
    model.flushChanges();
    EXPECT_EQ(shown(), (QList<TStationId>{a.id, b.id}));
    // With the failure cleared, b no longer matches "!" and leaves the proxy after the flush.
    b.inputFailed = {};
    model.updateStation(b);
    model.flushChanges();
    EXPECT_EQ(shown(), QList<TStationId>{a.id});

    // Letters are compared without case.
    a.address = QStringLiteral("Plant-North:1");
    model.updateStation(a);
    model.flushChanges();
    // Both the filter and the row text are case-folded, so "plant-NORTH" finds "Plant-North:1".
    proxy.setFilterText(QStringLiteral("plant-NORTH"));
    EXPECT_EQ(shown(), QList<TStationId>{a.id});
}
