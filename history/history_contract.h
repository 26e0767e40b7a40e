#pragma once

// What every history backend promises, as one set of cases that runs
// against each of them. A backend's test names how to make its storage and
// instantiates the suite:
//
//   using history::contract::HistoryContract;
//   INSTANTIATE_TEST_SUITE_P(Sqlite, HistoryContract, testing::Values(factory),
//                            history::contract::FactoryName);

#include "history/history_backend.h"

#include <QString>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace history::contract {

struct BackendFactory {
    std::string name; // letters and digits: it becomes part of the test names
    // A new, empty storage for one case, named by the text that open()
    // takes (a file, a database).
    std::function<QString()> freshStorage;
    // A backend over storage keeping retentionDays of events (0: all of
    // them); null when it cannot be opened. Every backend opened on the same
    // storage before has been destroyed, and what it took is stored.
    std::function<std::unique_ptr<HistoryBackend>(const QString& storage, int retentionDays)> open;
};

inline void PrintTo(const BackendFactory& factory, std::ostream* os) {
    *os << factory.name;
}

std::string FactoryName(const testing::TestParamInfo<BackendFactory>& info);

class HistoryContract : public testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override;
    std::unique_ptr<HistoryBackend> open(int retentionDays = 0);

    QString m_storage;
};

} // namespace history::contract
