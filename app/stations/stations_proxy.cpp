/*
 * Filters the stations table by searching for the trimmed, case-folded filter text in each row's
 * prebuilt search text, and sorts by the model's SortRole, filtering and sorting again as rows
 * change.
 */
#include "stations_proxy.h"

#include "stations_model.h"

TStationsProxy::TStationsProxy(TStationsModel* model, QObject* parent)
    : QSortFilterProxyModel(parent), m_model(model) {
    setSourceModel(model);
    setSortRole(TStationsModel::SortRole);
    setDynamicSortFilter(true);
}

void TStationsProxy::setFilterText(const QString& text) {
    const QString folded = text.trimmed().toCaseFolded();
    m_filter = text;
    // A new text that folds to the current filter, for example one with extra spaces, skips the
    // refilter.
    if (folded == m_folded)
        return;
    m_folded = folded;
    invalidateFilter();
}

bool TStationsProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    if (m_folded.isEmpty() || sourceParent.isValid())
        return true;
    return m_model->searchText(sourceRow).contains(m_folded);
}
