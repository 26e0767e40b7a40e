// The history contract against the SQLite store: one file per case.

#include "history/history_contract.h"
#include "history/history_store.h"

#include <QTemporaryDir>
#include <atomic>

namespace {

// Builds the factory the shared contract suite runs on: one temporary folder kept alive by the
// lambdas' shared copies, and a counter so that each case gets a new file, history-0.sqlite, then
// history-1.sqlite and so on.
history::contract::BackendFactory sqlite() {
    auto dir = std::make_shared<QTemporaryDir>();
    auto next = std::make_shared<std::atomic<int>>(0);
    return {
        "Sqlite",
        [dir, next] {
            return dir->filePath(QStringLiteral("history-%1.sqlite").arg(next->fetch_add(1)));
        },
        [](const QString& path, int retentionDays) -> std::unique_ptr<history::HistoryBackend> {
            auto store = std::make_unique<history::HistoryStore>();
            history::StoreOptions options;
            options.path = path;
            options.retentionDays = retentionDays;
            // A short batch interval so that recorded events reach the file quickly within each
            // case; nullptr comes back only when open() rejects the options.
            options.batchIntervalMs = 20;
            if (!store->open(options))
                return nullptr;
            return store;
        },
    };
}

} // namespace

using history::contract::HistoryContract;
INSTANTIATE_TEST_SUITE_P(Sqlite, HistoryContract, testing::Values(sqlite()),
                         history::contract::FactoryName);
