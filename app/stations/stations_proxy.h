#pragma once

#include <QSortFilterProxyModel>
#include <QString>

class TStationsModel;

// Sorts the stations table by the model's numbers and keeps the rows whose
// text contains the filter, ignoring case. Each row's text is built once per
// change by the model, so narrowing 10,000 rows is a substring search per
// row rather than nineteen formatted cells.
class TStationsProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TStationsProxy(TStationsModel* model, QObject* parent = nullptr);

    QString filterText() const { return m_filter; }
    void setFilterText(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    TStationsModel* m_model;
    QString m_filter;
    QString m_folded;
};
