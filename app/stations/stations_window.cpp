/*
 * Builds a dockable stations panel: a table that shows a TStationsModel through a TStationsProxy,
 * with a TStationsFeeder made from the controller and the model, plus a delayed filter field, a
 * count label, and buttons for the timeline and the station editor. The chosen station is kept as
 * an id in m_current, which currentChanged takes from the view's current row and selectedStation
 * turns into a link through the feeder; both buttons enable from it. setHistory and setHistoryPath
 * decide which history the timeline windows ask, one window per station key. setStationList feeds
 * element labels from the registry and waiting alarms from the alarm engine into the model.
 */
#include "stations_window.h"

#include "alarms/alarm_engine.h"
#include "app/timeline/timeline_view.h"
#include "registry/station_registry.h"
#include "station_editor.h"
#include "controller/station_controller.h"
#include "history/history_store.h"
#include "stations_feeder.h"
#include "stations_model.h"
#include "stations_proxy.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

TStationsWindow::TStationsWindow(TStationController* controller, QMainWindow* parent)
    : QDockWidget(tr("Stations"), parent) {
    setObjectName(QStringLiteral("StationsWindow"));
    // For queued connections and spies on stationSelected.
    qRegisterMetaType<TStationLink*>();
    m_model = new TStationsModel(this);
    m_proxy = new TStationsProxy(m_model, this);
    m_feeder = new TStationsFeeder(controller, m_model, this);

    auto* client = new QWidget(this);
    edtFilter = new QLineEdit(client);
    edtFilter->setObjectName(QStringLiteral("edtFilter"));
    edtFilter->setPlaceholderText(tr("Filter (any column)"));
    edtFilter->setClearButtonEnabled(true);
    edtFilter->setToolTip(
        tr("Show only the stations whose row contains this text, in any column"));
    lblCount = new QLabel(client);
    lblCount->setToolTip(tr("Stations shown, of all connected"));
    lblCount->setObjectName(QStringLiteral("lblCount"));
    btnTimeline = new QPushButton(tr("&Timeline..."), client);
    btnTimeline->setObjectName(QStringLiteral("btnTimeline"));
    btnEdit = new QPushButton(tr("&Edit station…"), client);
    btnEdit->setObjectName(QStringLiteral("btnEditStation"));

    tblStations = new QTableView(client);
    tblStations->setObjectName(QStringLiteral("tblStations"));
    // When the current row goes (its station left or the filter hid it),
    // no station is chosen; the view would otherwise make a neighbour
    // current and the panel would switch to a station nobody picked. Connected
    // before the view gets the model, so that this runs before the view moves
    // its current row.
    connect(m_proxy, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) {
                QItemSelectionModel* selection = tblStations->selectionModel();
                const QModelIndex current = selection ? selection->currentIndex() : QModelIndex();
                // Only when the current row is inside the removed range: clearing leaves no
                // current index, so currentChanged sets the choice to 0 and announces it before
                // the view can pick a neighbour.
                if (current.isValid() && current.row() >= first && current.row() <= last) {
                    selection->clear();
                    currentChanged();
                }
            });
    tblStations->setModel(m_proxy);
    tblStations->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblStations->setSelectionMode(QAbstractItemView::SingleSelection);
    tblStations->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblStations->setWordWrap(false);
    tblStations->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Fixed row heights and column widths set once: with 10,000 rows nothing
    // may be measured per update.
    QHeaderView* rows = tblStations->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().height() + 6);
    rows->hide();
    QHeaderView* columns = tblStations->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setHighlightSections(false);
    // Widths from the widest text a column usually holds, so that all
    // nineteen columns fit a screen's width.
    const char* const widest[TStationsModel::ColX0] = {"999",
                                                       "Pump station North",
                                                       "255.255.255.255:65535",
                                                       "2026-12-16 17:51:59",
                                                       "999 s",
                                                       "100.0",
                                                       "9999",
                                                       "9999",
                                                       "9999",
                                                       "9999999",
                                                       "9999999",
                                                       "9999"};
    for (int c = 0; c < TStationsModel::ColumnCount; ++c) {
        const QString header = m_model->headerData(c, Qt::Horizontal).toString();
        const QString sample =
            c < TStationsModel::ColX0 ? QString::fromLatin1(widest[c]) : QStringLiteral("0");
        // The header leaves room for the sort arrow, less on the narrow
        // element columns, which are sorted by rarely.
        const int arrow = c < TStationsModel::ColX0 ? 18 : 12;
        // The width is the larger of the header text plus room for the arrow and the sample text
        // plus a 10 px margin.
        columns->resizeSection(c, std::max(fontMetrics().horizontalAdvance(header) + arrow,
                                           fontMetrics().horizontalAdvance(sample) + 10));
    }
    // Arrival order until the operator picks a column.
    columns->setSortIndicator(-1, Qt::AscendingOrder);
    // Enabled only after the indicator is cleared, because enabling sorting sorts at once by the
    // indicator's section, and section -1 keeps the proxy in source order.
    tblStations->setSortingEnabled(true);

    auto* top = new QHBoxLayout;
    top->addWidget(edtFilter, 1);
    top->addWidget(lblCount);
    top->addWidget(btnTimeline);
    top->addWidget(btnEdit);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(top);
    layout->addWidget(tblStations, 1);
    setWidget(client);

    // Typing narrows the rows after a short pause rather than per key.
    auto* filterDelay = new QTimer(this);
    filterDelay->setSingleShot(true);
    filterDelay->setInterval(150);
    // Each keystroke restarts the single-shot timer, so the filter is applied 150 ms after the
    // last key.
    connect(edtFilter, &QLineEdit::textChanged, filterDelay, qOverload<>(&QTimer::start));
    connect(filterDelay, &QTimer::timeout, this, [this] {
        m_proxy->setFilterText(edtFilter->text());
        updateCount();
    });
    // Connected after setModel, since the view creates its selection model there.
    connect(tblStations->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &TStationsWindow::currentChanged);
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, &TStationsWindow::updateCount);
    connect(m_proxy, &QAbstractItemModel::rowsRemoved, this, &TStationsWindow::updateCount);
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &TStationsWindow::updateCount);
    // Stations the filter hides come and go too: "n of N" counts them all.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &TStationsWindow::updateCount);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &TStationsWindow::updateCount);
    // A data change can give the chosen station its key (empty before its first reply), which
    // decides whether a timeline can be opened.
    connect(m_proxy, &QAbstractItemModel::dataChanged, this,
            &TStationsWindow::updateTimelineButton);
    connect(btnTimeline, &QPushButton::clicked, this, [this] { openTimeline(); });
    connect(btnEdit, &QPushButton::clicked, this, [this] {
        if (TStationEditor* editor = editStation())
            editor->open();
    });
    // A double click makes the clicked row current first, so the timeline opens for that row's
    // station.
    connect(tblStations, &QTableView::doubleClicked, this, [this] { openTimeline(); });

    toggleViewAction()->setText(tr("&Stations"));
    toggleViewAction()->setObjectName(QStringLiteral("Stations1"));

    setAllowedAreas(Qt::AllDockWidgetAreas);
    // Added to the bottom area first, then floated and hidden, so the panel starts out of sight
    // until its toggle action shows it.
    parent->addDockWidget(Qt::BottomDockWidgetArea, this);
    // It floats beside the main window until the operator docks it, so that
    // the main window keeps its size.
    setFloating(true);
    hide();
    updateCount();
    updateTimelineButton();
    updateEditButton();
}

TStationsWindow::~TStationsWindow() = default;

QAction* TStationsWindow::toggleAction() const {
    return toggleViewAction();
}

void TStationsWindow::showEvent(QShowEvent* event) {
    QDockWidget::showEvent(event);
    // Positions itself only the first time it is shown while floating; a docked panel, or one
    // already placed, keeps its geometry.
    if (m_placed || !isFloating())
        return;
    m_placed = true;
    // First shown: below the main window, as wide as the table wants.
    const QWidget* main = parentWidget();
    // At least 900 px wide and 360 px high, placed 8 px below the main window's frame.
    resize(std::max(900, main ? main->width() : 0), 360);
    if (main)
        move(main->frameGeometry().bottomLeft() + QPoint(0, 8));
}

TStationLink* TStationsWindow::selectedStation() const {
    return m_feeder->link(m_current);
}

void TStationsWindow::selectStation(const TStationLink* link) {
    // Without a link, or with a station that has no row, the row is -1 and the index is invalid; a
    // row the filter hides maps to an invalid index too, and then nothing is selected.
    const int row = link ? m_model->rowOf(link->Id()) : -1;
    const QModelIndex index = m_proxy->mapFromSource(m_model->index(row, 0));
    if (!index.isValid())
        return;
    // Making the row current fires currentRowChanged, which reaches currentChanged and announces
    // the choice.
    tblStations->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                              QItemSelectionModel::Rows);
    tblStations->scrollTo(index);
}

void TStationsWindow::currentChanged() {
    const QModelIndex current = tblStations->selectionModel()->currentIndex();
    const TStationId id =
        current.isValid() ? current.data(TStationsModel::IdRole).value<TStationId>() : 0;
    // The same station as before, for example when its row only moved: nothing to update or
    // announce.
    if (id == m_current)
        return;
    m_current = id;
    updateTimelineButton();
    updateEditButton();
    emit stationSelected(m_feeder->link(id));
}

void TStationsWindow::updateCount() {
    const int all = m_model->rowCount();
    const int shown = m_proxy->rowCount();
    // The %n form makes the plural; with 3 of 10 shown the label reads "3 of 10 stations".
    lblCount->setText(shown == all ? tr("%n station(s)", nullptr, all)
                                   : tr("%1 of %n station(s)", nullptr, all).arg(shown));
}

void TStationsWindow::updateTimelineButton() {
    const TStationLink* link = selectedStation();
    // A timeline needs a history, a chosen station and its key, which stays empty until the
    // station first replies.
    const bool ok = m_history && link && !link->StationKey().isEmpty();
    // This runs on every batch of data changes, so the button is touched only when its state
    // differs.
    if (btnTimeline->isEnabled() != ok)
        btnTimeline->setEnabled(ok);
    btnTimeline->setToolTip(!m_history ? tr("No history is kept.")
                                       : tr("The history of the chosen station."));
}

void TStationsWindow::setHistory(history::HistoryQuery* history) {
    if (history == m_history)
        return;
    // Their questions go to the history they were made for.
    for (const QPointer<TTimelineView>& view : std::as_const(m_timelines))
        delete view.data();
    m_timelines.clear();
    m_history = history;
    // A history set from outside drops the owned reader and its path; when setHistoryPath calls
    // this, the old reader is freed here, after the timelines that used it are gone.
    if (m_ownHistory.get() != history) {
        m_ownHistory.reset();
        m_historyPath.clear();
    }
    updateTimelineButton();
}

void TStationsWindow::setHistoryPath(const QString& path) {
    if (path == m_historyPath)
        return;
    std::unique_ptr<history::HistoryQuery> reader;
    if (!path.isEmpty())
        reader = std::make_unique<history::HistoryReader>(path);
    // setHistory clears m_historyPath and frees any earlier reader, so the new reader and its path
    // are stored only after it returns.
    setHistory(reader.get());
    m_ownHistory = std::move(reader);
    m_historyPath = path;
}

TTimelineView* TStationsWindow::openTimeline() {
    const TStationLink* link = selectedStation();
    if (!link || link->StationKey().isEmpty())
        return nullptr;
    return openTimeline(link->StationKey());
}

TTimelineView* TStationsWindow::openTimeline(const QString& stationKey) {
    if (!m_history || stationKey.isEmpty())
        return nullptr;
    // operator[] adds an empty pointer for a new key; the QPointer also turns null once a view is
    // closed (it deletes itself on close), so a closed station gets a new view.
    QPointer<TTimelineView>& view = m_timelines[stationKey];
    if (!view) {
        // A window of its own, so that several stations can be compared.
        view = new TTimelineView(m_history, this);
        view->setWindowFlag(Qt::Window);
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->setStation(stationKey);
        // Copied as a QPointer so that the name lookups find null, and return empty names, once
        // the registry is destroyed.
        QPointer<registry::StationRegistry> stations = m_stations;
        view->setNames({[stations](const QString& key) {
                            const registry::Entry* e = stations ? stations->FindByKey(key) : nullptr;
                            return e ? e->name : QString();
                        },
                        [stations](const QString& key, const QString& element) {
                            const registry::Entry* e = stations ? stations->FindByKey(key) : nullptr;
                            return e ? e->labels.value(element) : QString();
                        }});
    }
    view->show();
    view->raise();
    view->activateWindow();
    return view;
}

void TStationsWindow::setStationList(registry::StationRegistry* stations,
                                     alarms::AlarmEngine* alarms) {
    m_stations = stations;
    if (stations)
        m_model->setLabels([stations = QPointer<registry::StationRegistry>(stations)](
                               const QString& key, const QString& element) {
            const registry::Entry* entry = stations ? stations->FindByKey(key) : nullptr;
            return entry ? entry->labels.value(element) : QString();
        });
    if (alarms) {
        const auto mark = [this](const alarms::Alarm& alarm) {
            // Only alarms waiting for acknowledgement mark the station; any other state passes
            // priority 0, which clears that element's mark.
            const bool waiting = alarm.state == alarms::AlarmState::Unacknowledged ||
                                 alarm.state == alarms::AlarmState::ReturnedUnacknowledged;
            m_model->setAlarm(alarm.key, alarm.element, waiting ? alarm.priority : 0);
        };
        // The current alarms are marked first, and later changes come through alarmChanged.
        for (const alarms::Alarm& alarm : alarms->Alarms())
            mark(alarm);
        connect(alarms, &alarms::AlarmEngine::alarmChanged, this,
                [mark](const alarms::AlarmEvent& event) { mark(event.alarm); });
    }
    updateEditButton();
}

TStationEditor* TStationsWindow::editStation() {
    const TStationLink* link = selectedStation();
    if (!m_stations || !link)
        return nullptr;
    const QString host = link->Address;
    // Without a row for the station, the editor gets station number 1.
    const TStationRowValues* row = m_model->station(m_model->rowOf(link->Id()));
    auto* editor = new TStationEditor(m_stations, host, link->Identity(), row ? row->station : 1,
                                      this);
    // The caller opens the editor, and it deletes itself once closed.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    return editor;
}

void TStationsWindow::updateEditButton() {
    // Editing needs both a station list and a chosen station.
    const bool ok = m_stations && selectedStation();
    if (btnEdit->isEnabled() != ok)
        btnEdit->setEnabled(ok);
    btnEdit->setToolTip(m_stations ? tr("Name, labels and alarms of the chosen station")
                                   : tr("There is no station list."));
}
