// The feeder between a running controller and the stations model: real
// sockets on 127.0.0.1, stations played by the simulator's own code.

#include "controller/station_controller.h"
#include "stations_feeder.h"
#include "stations_model.h"
#include "tools/plc_sim/station_client.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

// station is declared before client, so it is built first; client is constructed with it.
struct Sim {
    plcsim::SimulatedStation station;
    plcsim::StationClient client{station};
};

class StationsFeederTest : public ::testing::Test {
protected:
    // fleet picks the controller mode the test runs in. Port 0 lets the server choose a free port,
    // which connect reads back from the server.
    void start(bool fleet) {
        TStationControllerSettings s;
        s.ServerPort = 0;
        s.Fleet = fleet;
        controller = std::make_unique<TStationController>(s);
        // Two minutes between actualizations: only what a test asks for runs.
        controller->SetDelayIndex(6);
        ASSERT_TRUE(controller->Start());
        // The feeder is created after Start, when no station is connected yet.
        feeder = std::make_unique<TStationsFeeder>(controller.get(), &model);
    }
    void TearDown() override {
        // The simulated stations go first, then the feeder, then the controller, so the feeder is
        // gone before the controller is destroyed.
        sims.clear();
        feeder.reset();
        controller.reset();
    }
    // Starts a new simulated station with the given inputs, waits until the controller counts one
    // more station, and returns the controller's last station, taken to be the new one.
    TStationLink* connect(std::array<bool, 4> inputs) {
        const int before = controller->StationCount();
        sims.push_back(std::make_unique<Sim>());
        sims.back()->station.setInputs(inputs);
        // Reconnect is off, so a client the test stops stays away; the leaving of A below relies
        // on this.
        sims.back()->client.setReconnect(false);
        sims.back()->client.start(QStringLiteral("127.0.0.1"),
                                  quint16(controller->Tcp()->ServerPort()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == before + 1; }));
        return controller->Stations().back();
    }
    // Until the station's row is inserted, rowOf gives -1, the index is invalid and the text is
    // empty, so the waits keep polling.
    QString cell(TStationLink* link, int column) const {
        return model.index(model.rowOf(link->Id()), column).data().toString();
    }
    QString inputsShown(TStationLink* link) const {
        QString s;
        for (int i = 0; i < 4; ++i)
            s += cell(link, TStationsModel::ColX0 + i);
        return s;
    }

    TStationsModel model;
    std::unique_ptr<TStationController> controller;
    std::unique_ptr<TStationsFeeder> feeder;
    std::vector<std::unique_ptr<Sim>> sims;
};

TEST_F(StationsFeederTest, FleetRowsFollowTheStationsAndOnlyChangedOnesAreAnnounced) {
    start(true);
    TStationLink* a = connect({true, false, false, false});
    TStationLink* b = connect({false, true, false, false});
    TStationLink* c = connect({false, false, true, true});
    // Rows come with the stream, at the end of the event-loop turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 3; }));
    // Inputs are read after a station joins, so their values are waited for separately from the
    // rows.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return inputsShown(a) == QLatin1String("1000") && inputsShown(b) == QLatin1String("0100") &&
               inputsShown(c) == QLatin1String("0011") &&
               cell(c, TStationsModel::ColY0) == QLatin1String("0");
    }));
    EXPECT_EQ(feeder->link(a->Id()), a);
    EXPECT_EQ(feeder->link(b->Id()), b);
    EXPECT_EQ(cell(a, TStationsModel::ColStation), QStringLiteral("1"));
    // 100.0 because every request so far had a valid reply.
    EXPECT_EQ(cell(a, TStationsModel::ColSuccess), QStringLiteral("100.0"));
    EXPECT_EQ(cell(a, TStationsModel::ColBytesIn), QString::number(a->Stats().BytesIn));
    EXPECT_EQ(cell(a, TStationsModel::ColBytesOut), QString::number(a->Stats().BytesOut));
    EXPECT_GT(a->Stats().BytesIn, 0u);

    // One station's input changes and only it is read again.
    feeder->syncNow();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    sims[1]->station.setInput(3, true);
    controller->Actualize(b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return inputsShown(b) == QLatin1String("0101"); }));
    const int rowB = model.rowOf(b->Id());
    int announced = 0;
    // The model announces each changed row across all columns, so every signal other than the
    // once-a-second age one must cover B's row alone.
    for (const auto& args : changed) {
        const QModelIndex first = args.at(0).toModelIndex();
        const QModelIndex last = args.at(1).toModelIndex();
        if (first.column() == TStationsModel::ColLastReply &&
            last.column() == TStationsModel::ColLastReply)
            continue; // the reply ages, once a second for all rows
        EXPECT_EQ(first.row(), rowB);
        EXPECT_EQ(last.row(), rowB);
        ++announced;
    }
    EXPECT_GE(announced, 1);

    // A leaves: its row goes, the others stay.
    const TStationId idA = a->Id();
    const TStationId idC = c->Id();
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    sims[0]->client.stop();
    // Rows leave on the model's next event-loop turn, which the spy waits for.
    ASSERT_TRUE(removed.wait());
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.rowOf(idA), -1);
    EXPECT_EQ(feeder->link(idA), nullptr);
    // C's row is looked up again because A's removal may have moved it; its X3 still shows 1.
    EXPECT_EQ(model.index(model.rowOf(idC), TStationsModel::ColX0 + 3).data().toString(),
              QStringLiteral("1"));
}

TEST_F(StationsFeederTest, ClassicRequestsToAllStationsRefreshEveryRow) {
    start(false);
    TStationLink* a = connect({true, true, false, false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return inputsShown(a) == QLatin1String("1100"); }));
    TStationLink* b = connect({false, false, false, false});
    // One classic actualization goes to both; only the first reply answers it.
    controller->Actualize(nullptr);
    // Waits for a second request to B and for both rows to show the bytes sent so far.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return b->Stats().RequestsSent >= 2 &&
               cell(b, TStationsModel::ColBytesOut) == QString::number(b->Stats().BytesOut) &&
               cell(a, TStationsModel::ColBytesOut) == QString::number(a->Stats().BytesOut);
    }));
    EXPECT_GT(b->Stats().BytesOut, 0u);
}

TEST_F(StationsFeederTest, StationsAlreadyConnectedAreShownAndTheControllerMayGoFirst) {
    start(true);
    connect({false, false, false, true});
    connect({false, false, true, false});
    // A second model with its own feeder, made after both stations are connected.
    TStationsModel other;
    auto late = std::make_unique<TStationsFeeder>(controller.get(), &other);
    // The new feeder's rows wait in the model until a flush.
    other.flushChanges();
    EXPECT_EQ(other.rowCount(), 2);
    controller->Actualize(controller->Stations().front()); // leaves a row to read
    // Destroying the controller first makes the feeder drop the pending snapshot and queue both
    // rows for removal. syncNow's flush removes them, and with no controller it skips reading the
    // stale time.
    controller.reset();
    late->syncNow();
    EXPECT_EQ(other.rowCount(), 0) << "a controller closes its stations as it goes";
}

} // namespace
