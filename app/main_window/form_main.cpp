/*
 * Builds the main window's fixed-position panel of inputs, outputs, delay slider, countdown gauge
 * and queue bar, and ties it to a station controller that is either made here or passed in through
 * the settings. Controller signals drive the terminal and the panel. In fleet mode the panel
 * follows one station, m_panel, chosen by ShowStation or by the first to connect. Each command
 * queued for that station is recorded in m_panelCommands under its id, with the controls it locks
 * and the markers it sets; its result unlocks them and shows success or failure. Received bytes
 * are drawn through a per-turn budget.
 */
#include "form_main.h"
#include "app/alarms/alarm_dock.h"
#include "app/alarms/alarm_notifier.h"
#include "composition/serial_station.h"
#include "registry/station_registry.h"
#include "terminal/term_kind.h"

#include "app/settings/form_settings.h"
#include "app/settings/mqtt_wiring.h"
#include "app/stations/stations_window.h"
#include "appinfo/form_bounds.h"
#include "appinfo/lum_app_info.h"
#include "comm/lum_tcp.h"
#include "controller/station_controller.h"
#include "controls.h"
#include "gauge/lum_gauge.h"
#include "images.h"
#include "terminal/lum_terminal.h"
#include "toolkit/class_registry.h"
#include "toolkit/error_handler.h"
#include "toolkit/errors.h"
#include "toolkit/form_definition.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// The components of this window can be created by class name, as stored definitions name them.
[[maybe_unused]] const bool terminalRegistered = toolkit::RegisterClassOf<VLumTerminal>();
// Registers a factory under this class name so that the stored definition read in the constructor
// can create gauges; an owner that is not a widget yields a gauge with no parent.
[[maybe_unused]] const bool gaugeRegistered =
    toolkit::RegisterClass(QStringLiteral("VLumGauge"), [](QObject* owner) -> QObject* {
        return new VLumGauge(qobject_cast<QWidget*>(owner));
    });

// The client area the fixed coordinates below were laid out for; resizeEvent derives the delay
// box's bottom gap from these values.
constexpr int ClientWidth = 273;
constexpr int ClientHeight = 322;
constexpr int StatusBarHeight = 19;

// Only marked for translation here; tr() translates it where it is used.
const char* const InputHint = QT_TRANSLATE_NOOP("TfrmMain", "Show state of the input (gray=OFF, green=ON).");

// Formats a 32-bit address most significant byte first, so 0x0A000001 gives 10.0.0.1.
QString dotted(std::uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

// A hidden red marker with bold white text; command results show it on failure and hide it on
// success.
QLabel* errorMarker(QWidget* parent, const QString& name, int left, int top, const QString& hint) {
    auto* l = new QLabel(QStringLiteral(" ! "), parent);
    l->setObjectName(name);
    l->setGeometry(left, top, 9, 13);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Window, Qt::red);
    l->setPalette(pal);
    l->setToolTip(hint);
    l->hide();
    return l;
}

// A fixed 16 by 16 image label at the given place.
QLabel* picture(QWidget* parent, const QString& name, int left, int top, const QPixmap& pm) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setGeometry(left, top, 16, 16);
    l->setPixmap(pm);
    return l;
}

} // namespace

// buildLayout runs before the controller exists, which is why its handlers test Controller. The
// definition is read only once termData and VLumAppInfo1 exist, and FormCreate comes last.
TfrmMain::TfrmMain(const TfrmMainSettings& settings, QWidget* parent)
    : QMainWindow(parent), m_settings(settings), m_displayBudget(settings.ShownBytesPerTurn) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Brantle"));
    // Resizable, with the system menu and minimize button only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QFont windowFont(QStringLiteral("MS Shell Dlg 2"));
    windowFont.setPixelSize(11);
    setFont(windowFont);

    buildLayout();

    // A controller passed in through the settings stays with its provider; only one made here is
    // deleted by the destructor.
    if (settings.Controller) {
        Controller = settings.Controller;
    } else {
        Controller = new TStationController(ControllerSettings(settings), this);
        m_ownsController = true;
    }
    Controller->setObjectName(QStringLiteral("Controller"));
    // Shortcuts into the controller's parts; this window does not own them.
    VLumTcp1 = Controller->Tcp();
    tmrCmd = Controller->tmrCmd;
    tmrIndicator = Controller->tmrIndicator;
    // When the controller was made from these settings its mode already matches, so the toggled
    // signal this may raise makes SetFleetMode return at once.
    actFleetMode->setChecked(settings.Fleet);

    auto* c = Controller;
    connect(c, &TStationController::terminalText, this, &TfrmMain::onControllerText);
    connect(c, &TStationController::terminalData, this, &TfrmMain::onControllerData);
    connect(c, &TStationController::stationAdded, this, &TfrmMain::onStationAdded);
    connect(c, &TStationController::stationRemoved, this, &TfrmMain::onStationRemoved);
    connect(c, &TStationController::stationCountChanged, this, &TfrmMain::onStationCountChanged);
    connect(c, &TStationController::actualizationStarting, this,
            &TfrmMain::onActualizationStarting);
    connect(c, &TStationController::commandQueued, this, &TfrmMain::onCommandQueued);
    connect(c, &TStationController::commandResult, this, &TfrmMain::onCommandResult);
    connect(c, &TStationController::queueCountChanged, this, &TfrmMain::onQueueCountChanged);
    connect(c, &TStationController::countdownStarted, this, &TfrmMain::onCountdownStarted);
    connect(c, &TStationController::countdown, this, &TfrmMain::onCountdown);

    // The stations window's show/hide action goes into the Mode menu ahead of the MQTT entry.
    StationsWindow = new TStationsWindow(Controller, this);
    mnuMode->insertAction(actMqtt, StationsWindow->toggleAction());
    // A row the operator picks becomes the panel's station; no row chosen
    // (filtered away, gone) leaves the panel as it is.
    connect(StationsWindow, &TStationsWindow::stationSelected, this, [this](TStationLink* link) {
        if (link)
            ShowStation(link);
    });

    termData = new VLumTerminal(this);
    termData->setObjectName(QStringLiteral("termData"));
    // In fleet mode the lines of many stations mix: each names its own, with
    // the station key once a reply showed it.
    termData->setShowStations(Controller->Fleet());
    // Keeps terminal line labels and the connection box in step with a station's key and list
    // name. The label is the key alone when either part is empty, otherwise key, space and name.
    connect(c, &TStationController::stationChanged, this, [this](const TStationSnapshot& s) {
        // The key, and the name the station list gives it, on every line.
        if (s.changed & (TStationSnapshot::Key | TStationSnapshot::Profile))
            termData->SetStationName(s.address, s.name.isEmpty() || s.key.isEmpty()
                                                    ? s.key
                                                    : s.key + u' ' + s.name);
        // A name given or changed in the station list shows at once.
        if ((s.changed & TStationSnapshot::Profile) && m_panel && s.id == m_panel->Id())
            edtCnctStatus2->setText(stationText(m_panel));
    });
    // Text typed into the terminal goes to the controller as raw bytes.
    termData->OnTermSendData = [this](const char* d, std::int32_t n) {
        termDataTermSendData(d, n);
    };

    // Refreshes the staleness display once a second, whether or not anything changed.
    auto* ageTimer = new QTimer(this);
    ageTimer->setInterval(1000);
    connect(ageTimer, &QTimer::timeout, this, &TfrmMain::showPanelAge);
    ageTimer->start();

    tmrAnimate = new toolkit::Timer(this);
    tmrAnimate->setObjectName(QStringLiteral("tmrAnimate"));
    // Each tick blinks the connection image while nothing is connected.
    tmrAnimate->setInterval(400);
    tmrAnimate->OnTimer = [this] { tmrAnimateTimer(); };

    VLumAppInfo1 = new VLumAppInfo(this);
    VLumAppInfo1->setObjectName(QStringLiteral("VLumAppInfo1"));
    // Runs at the owner's first show, where docks and form placement are restored.
    VLumAppInfo1->OnOwnerFirstShow = [this](QObject*) {
        toolkit::RunGuarded([this] { VLumAppInfo1OwnerFirstShow(); });
    };

    // The stored settings of the components, then their loaded steps (the
    // terminal shows its window there).
    toolkit::ReadDefinition(this, QStringLiteral("object frmMain: TfrmMain\n"
                                                 "  object termData: VLumTerminal\n"
                                                 "    Caption = 'Terminal'\n"
                                                 "    Visible = True\n"
                                                 "    ModeIndex = -1\n"
                                                 "    ShowOptions = [vltsoShowTimes]\n"
                                                 "  end\n"
                                                 "  object VLumAppInfo1: VLumAppInfo\n"
                                                 "    AppName = 'Brantle'\n"
                                                 "    SourceLastModified = 39153.5573012963\n"
                                                 "  end\n"
                                                 "end\n"));
    // FormCreate needs StatusBar1 and pgbQueue, both made by buildLayout.
    FormCreate();
}

TfrmMain::~TfrmMain() {
    // Client changes are still reported while the components are torn down.
    m_destroying = true;
    delete SerialStation;
    SerialStation = nullptr;
    // A borrowed controller outlives this window, so only its connections to this window are cut.
    if (m_ownsController)
        delete Controller;
    else
        Controller->disconnect(this);
    Controller = nullptr;
    VLumTcp1 = nullptr;
}

// Copies the part of the window settings that the controller uses; ShownBytesPerTurn and the
// others stay with the window.
TStationControllerSettings TfrmMain::ControllerSettings(const TfrmMainSettings& settings) {
    TStationControllerSettings controllerSettings;
    controllerSettings.ServerPort = settings.ServerPort;
    controllerSettings.ReplyTimeoutMs = settings.ReplyTimeoutMs;
    controllerSettings.JunkLimit = settings.JunkLimit;
    controllerSettings.MaxPendingOutput = settings.MaxPendingOutput;
    controllerSettings.Fleet = settings.Fleet;
    return controllerSettings;
}

// Places every widget at fixed coordinates for a 273 by 322 client area; resizeEvent later
// stretches the boxes to the window.
void TfrmMain::buildLayout() {
    auto* exitAction = new QAction(tr("E&xit"), this);
    exitAction->setObjectName(QStringLiteral("actExit"));
    exitAction->setToolTip(tr("Exit"));
    exitAction->setStatusTip(tr("Quits the application"));
    exitAction->setShortcutContext(Qt::ApplicationShortcut);
    connect(exitAction, &QAction::triggered, this, &QWidget::close);
    actExit = exitAction;
    actAbout = new QAction(tr("Abou&t"), this);
    actAbout->setObjectName(QStringLiteral("actAbout"));
    connect(actAbout, &QAction::triggered, this,
            [this] { toolkit::RunGuarded([this] { actAboutExecute(); }); });
    Settings1 = new QAction(tr("&Settings..."), this);
    Settings1->setObjectName(QStringLiteral("Settings1"));
    connect(Settings1, &QAction::triggered, this,
            [this] { toolkit::RunGuarded([this] { Settings1Click(); }); });
    erminal1 = new QAction(tr("Terminal"), this);
    erminal1->setObjectName(QStringLiteral("erminal1"));
    connect(erminal1, &QAction::triggered, this, [this] { erminal1Click(); });
    menuBar()->setObjectName(QStringLiteral("MainMenu1"));
    menuBar()->addAction(actExit);
    menuBar()->addAction(erminal1);
    menuBar()->addAction(Settings1);
    menuBar()->addAction(actAbout);
    // What goes beyond one station lives in one menu after the window's own
    // entries, so that those stay in view in the narrow window.
    mnuMode = menuBar()->addMenu(tr("&Mode"));
    mnuMode->setObjectName(QStringLiteral("mnuMode"));
    actFleetMode = mnuMode->addAction(tr("&Fleet mode"));
    actFleetMode->setObjectName(QStringLiteral("actFleetMode"));
    actFleetMode->setCheckable(true);
    actFleetMode->setStatusTip(
        tr("Every station its own command cycle; the panel shows one station"));
    connect(actFleetMode, &QAction::toggled, this,
            [this](bool on) { toolkit::RunGuarded([this, on] { SetFleetMode(on); }); });
    mnuMode->addSeparator();
    actMqtt = mnuMode->addAction(tr("&MQTT..."));
    actMqtt->setObjectName(QStringLiteral("actMqtt"));
    actMqtt->setStatusTip(tr("Settings of the bridge to an MQTT broker"));
    // Does nothing until Mqtt has been set.
    connect(actMqtt, &QAction::triggered, this, [this] {
        if (Mqtt)
            ShowMqttSettings(*Mqtt, this);
    });

    auto* client = new QWidget(this);
    setCentralWidget(client);
    client->setAutoFillBackground(true);

    GroupBox2 = new QGroupBox(tr(" Connection "), client);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 8, 257, 57);
    imgConnection =
        picture(GroupBox2, QStringLiteral("imgConnection"), 8, 24, images::Connection());
    // Read-only, frameless, transparent and unfocusable, so the status edits look like labels
    // inside the connection box.
    auto statusEdit = [this](const QString& name, int top, const QString& text) {
        auto* e = new QLineEdit(text, GroupBox2);
        e->setObjectName(name);
        e->setGeometry(48, top, 193, 13);
        e->setReadOnly(true);
        e->setFrame(false);
        e->setFocusPolicy(Qt::NoFocus);
        e->setTextMargins(0, 0, 0, 0);
        e->setStyleSheet(
            QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0px; }"));
        return e;
    };
    edtCnctStatus =
        statusEdit(QStringLiteral("edtCnctStatus"), 16, tr("Waiting for connection"));
    edtCnctStatus2 =
        statusEdit(QStringLiteral("edtCnctStatus2"), 34, tr("Listen on TCP port 5700"));

    const QString inputMarkerHint =
        tr("Reading the inputs has failed: no valid reply after 10 sends.");
    const QString outputMarkerHint = tr(
        "The last command for this output has failed: no valid reply after 10 sends.");

    GroupBox3 = new QGroupBox(tr(" Inputs "), client);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    GroupBox3->setGeometry(8, 72, 257, 41);
    picture(GroupBox3, QStringLiteral("Image1"), 8, 16, images::Inputs());
    // Each error marker sits left of its indicator; the outputs reuse the same x positions.
    const int errLeftX[4] = {36, 92, 148, 200};
    const int shpLeft[4] = {48, 104, 160, 215};
    const int lblLeft[4] = {67, 122, 178, 233};
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i);
        lblXErr[i] = errorMarker(GroupBox3, QStringLiteral("lblX%1Err").arg(n), errLeftX[i], 17,
                                 inputMarkerHint);
        shpX[i] = new TShape(GroupBox3);
        shpX[i]->setObjectName(QStringLiteral("shpX") + n);
        shpX[i]->setGeometry(shpLeft[i], 17, 13, 13);
        auto* name = new QLabel(QStringLiteral("X") + n, GroupBox3);
        name->setObjectName(QStringLiteral("lblX") + n);
        name->move(lblLeft[i], 17);
        name->adjustSize();
        // X2 carries its hint on the shape, the others on their name label.
        (i == 2 ? static_cast<QWidget*>(shpX[i]) : name)->setToolTip(tr(InputHint));
        if (i != 2)
            shpX[i]->setToolTip(tr("Input X%1: green when on").arg(i));
    }

    GroupBox1 = new QGroupBox(tr(" Outputs "), client);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 120, 257, 41);
    picture(GroupBox1, QStringLiteral("Image2"), 9, 16, images::Outputs());
    const int chkLeft[4] = {48, 104, 160, 214};
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i);
        lblYErr[i] = errorMarker(GroupBox1, QStringLiteral("lblY%1Err").arg(n), errLeftX[i], 17,
                                 outputMarkerHint);
        chkY[i] = new QCheckBox(QStringLiteral("Y&") + n, GroupBox1);
        chkY[i]->setObjectName(QStringLiteral("chkY") + n);
        chkY[i]->setGeometry(chkLeft[i], 16, 34, 17);
        // The output number rides in the "tag" property; chkYClick reads it back to build the
        // switch command.
        chkY[i]->setProperty("tag", i);
        chkY[i]->setToolTip(tr("Change state of the output."));
        // toggled, not clicked: a change made by code raises the handler
        // too, which is what updatingOutputs guards against.
        QCheckBox* box = chkY[i];
        connect(box, &QCheckBox::toggled, this,
                [this, box] { toolkit::RunGuarded([&] { chkYClick(box); }); });
    }

    GroupBox4 = new QGroupBox(tr(" Actualization Delay "), client);
    GroupBox4->setObjectName(QStringLiteral("GroupBox4"));
    GroupBox4->setGeometry(8, 168, 257, 129);
    picture(GroupBox4, QStringLiteral("Image3"), 8, 19, images::Clock());
    TrackBar1 = new QSlider(Qt::Horizontal, GroupBox4);
    TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
    TrackBar1->setGeometry(32, 16, 217, 33);
    // Seven delay steps, index 0 to 6, match the seven labels below; the start value 3 is the
    // "20s" mark.
    TrackBar1->setRange(0, 6);
    TrackBar1->setPageStep(1);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);
    TrackBar1->setValue(3);
    TrackBar1->setToolTip(tr("Delay between attemps to actualize inputs."));
    // The bold mark follows the slider at once. The controller gets the new index only once it
    // exists, because this connection is made before the controller is created.
    connect(TrackBar1, &QSlider::valueChanged, this, [this](int index) {
        showDelayChosen(index);
        if (Controller)
            Controller->SetDelayIndex(index);
    });
    // Label names continue from Label3, so mark i is named Label(i+3).
    const char* const delayLabels[7] = {"1s", "5s", "10s", "20s", "30s", "1m", "2m"};
    const int delayLeft[7] = {40, 70, 100, 132, 164, 197, 230};
    for (int i = 0; i < 7; ++i) {
        auto* l = new QLabel(QString::fromLatin1(delayLabels[i]), GroupBox4);
        l->setObjectName(QStringLiteral("Label%1").arg(i + 3));
        l->move(delayLeft[i], 49);
        l->adjustSize();
        lblDelay[std::size_t(i)] = l;
    }
    // Bolds the starting mark, because setValue ran before the signal was connected.
    showDelayChosen(TrackBar1->value());
    VLumGauge1 = new VLumGauge(GroupBox4);
    VLumGauge1->setObjectName(QStringLiteral("VLumGauge1"));
    VLumGauge1->setGeometry(40, 64, 201, 9);
    VLumGauge1->setKind(VLumGauge::vgkHorizontalBar);
    VLumGauge1->setShowText(false);
    VLumGauge1->setMinValue(0);
    VLumGauge1->setMaxValue(100);
    VLumGauge1->setProgress(0);
    VLumGauge1->setUnits(QStringLiteral("%"));
    VLumGauge1->setToolTip(tr("Time remaining."));
    btnActualizationNow = new QPushButton(tr("&Actualize Now"), GroupBox4);
    btnActualizationNow->setObjectName(QStringLiteral("btnActualizationNow"));
    btnActualizationNow->setGeometry(69, 88, 161, 25);
    btnActualizationNow->setDefault(true);
    btnActualizationNow->setToolTip(tr("Read the inputs and outputs now"));
    connect(btnActualizationNow, &QPushButton::clicked, this,
            [this] { toolkit::RunGuarded([this] { btnActualizationNowClick(); }); });
    // The bar shows up to 10 queued commands; onQueueCountChanged caps larger counts at this
    // maximum.
    pgbQueue = new QProgressBar(GroupBox4);
    pgbQueue->setObjectName(QStringLiteral("pgbQueue"));
    pgbQueue->setGeometry(16, 112, 150, 17);
    pgbQueue->setRange(0, 10);
    pgbQueue->setValue(0);
    pgbQueue->setTextVisible(false);
    pgbQueue->setToolTip(tr("Commands waiting: %1").arg(0));
    lblQueue = new QLabel(tr("queued"), GroupBox4);
    lblQueue->setObjectName(QStringLiteral("lblQueue"));
    lblQueue->move(172, 113);
    lblQueue->adjustSize();
    lblQueue->setToolTip(pgbQueue->toolTip());

    edtCnctStatus->setToolTip(
        tr("The connection: waiting, connected, or silent for how long"));
    edtCnctStatus2->setToolTip(tr("The station shown, or where Brantle listens"));

    StatusBar1 = new TStatusBar(client);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    // Panel 0 carries the fixed "Queue:" text; panel 1 starts empty and FormCreate turns it into
    // pgbQueue's place.
    StatusBar1->Panels = {{tr("Queue:"), 50, false}, {QString(), 50, false}};

    // The window height is the client height plus the menu bar.
    resize(ClientWidth, menuBar()->sizeHint().height() + ClientHeight);
}

// Moves pgbQueue from the delay box into the status bar's second panel. Every status bar resize
// places it through OnDrawPanel, 15 pixels narrower than the panel: for panel 1 at x 52 and 50
// wide, the bar gets x 52 and width 35.
void TfrmMain::FormCreate() {
    StatusBar1->Panels[1].OwnerDrawn = true;
    pgbQueue->setParent(StatusBar1);
    // Flat in its panel: no frame of its own.
    pgbQueue->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; background: transparent; }"
                       "QProgressBar::chunk { background: palette(highlight); }"));
    StatusBar1->OnDrawPanel = [this](int panel, const QRect& r) {
        if (panel == 1)
            pgbQueue->setGeometry(r.left(), r.top(), r.width() - 15, r.height());
    };
    pgbQueue->show();
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    QWidget* client = centralWidget();
    const int w = client->width();
    const int h = client->height();
    // Anchors: every box follows the right edge, the delay box also the bottom.
    for (QGroupBox* box : {GroupBox1, GroupBox2, GroupBox3, GroupBox4})
        box->resize(w - 16, box->height());
    // Keeps the delay box's bottom gap constant: 322 - 19 - 168 - 129 = 6, so its height is h -
    // 193, which at the design height of 322 is the original 129.
    GroupBox4->resize(w - 16,
                      h - 168 - (ClientHeight - StatusBarHeight - 168 - 129) - StatusBarHeight);
    // The status bar stays pinned full-width to the client's bottom.
    StatusBar1->setGeometry(0, h - StatusBarHeight, w, StatusBarHeight);
}

// Only the first show starts the controller; later shows, such as restoring from minimized, do
// nothing more.
void TfrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    toolkit::RunGuarded([this] { FormShow(); });
}

void TfrmMain::FormShow() {
    Controller->Start();
    showListenPort();
    // The serial station is one more station beside the TCP ones. Like a
    // station connecting, opening the line starts an actualization, which
    // needs the settled cycle.
    if (SerialStation)
        SerialStation->Open();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
    // The actualize button is the window's default button.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        btnActualizationNow->isEnabled()) {
        btnActualizationNow->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// The text the bar stores but never paints; onStationCountChanged keeps the connected-station
// count in it.
QString TfrmMain::SimpleText() const {
    return StatusBar1->SimpleText;
}

// --- What the controller reports ---------------------------------------------------

// The station a terminal line belongs to. Classic mode names only the
// station that sent received bytes (its lines are the ones the filter
// picks); fleet mode names it on every line, requests and failures included.
QString TfrmMain::lineStation(TStationLink* station, int kind) const {
    // No station means no label.
    if (!station)
        return {};
    if (Controller->Fleet())
        return station->AddressText();
    // In classic mode a serial line's received bytes carry no station label.
    return kind == tkReceived && !station->IsLine() ? station->AddressText() : QString();
}

void TfrmMain::onControllerText(TStationLink* station, const QString& text, int kind) {
    termData->AddText(text, kind, lineStation(station, kind));
}

// Only received bytes are rationed; every other kind always reaches the terminal whole.
void TfrmMain::onControllerData(TStationLink* station, const char* data, int count, int kind) {
    if (kind != tkReceived) {
        termData->AddData(data, count, kind, lineStation(station, kind));
        return;
    }
    showReceived(data, count, lineStation(station, kind));
}

// A serial line shows the device description when SerialStation is set, and otherwise the link's
// own address text.
QString TfrmMain::stationText(TStationLink* station) const {
    if (station->IsLine())
        return SerialStation ? SerialStation->Description() : station->AddressText();
    const QString address =
        dotted(station->RemoteAddress()) + u':' + QString::number(station->RemotePort());
    // The operator knows a station by the name the station list gives it;
    // name and address together do not fit the box, the stations window
    // has both.
    const QString& name = station->Profile().name;
    return name.isEmpty() ? address : name;
}

// Appends the station list's label for an element of the panel's station, as in "X0 (label)".
// Without a list, a panel station, an entry or a label, the bare element name is returned.
QString TfrmMain::elementText(const QString& element) const {
    const registry::Entry* entry =
        m_stations && m_panel ? m_stations->FindStation(*Controller, m_panel->Id()) : nullptr;
    const QString label = entry ? entry->labels.value(element) : QString();
    return label.isEmpty() ? element : element + QStringLiteral(" (") + label + u')';
}

void TfrmMain::onStationAdded(TStationLink* station) {
    // A line that opens is shown whatever else is connected.
    if (clientCount() == 1 || station->IsLine()) {
        edtCnctStatus->setText(tr("Connected"));
        edtCnctStatus2->setText(stationText(station));
        imgConnection->setVisible(true);
    }
    // In fleet mode the first station to arrive fills an empty panel.
    if (Controller->Fleet() && !m_panel)
        ShowStation(station);
}

void TfrmMain::onStationRemoved(TStationLink* station) {
    if (clientCount() == 0) {
        edtCnctStatus->setText(tr("No connection"));
        showListenPort();
    }
    // When the panel's station leaves, the panel moves to the first remaining station, or empties
    // when none is left; ShowStation ignores this outside fleet mode.
    if (station == m_panel && !m_destroying) {
        const auto stations = Controller->Stations();
        ShowStation(stations.empty() ? nullptr : stations.front());
    }
}

void TfrmMain::onStationCountChanged(int count) {
    // Skipped during teardown, while the status bar may already be going away.
    if (!m_destroying)
        StatusBar1->SimpleText = tr("Connected stations: ") + QString::number(count);
}

void TfrmMain::onActualizationStarting(TStationLink* station) {
    // The first fleet station is polled before it is reported as added.
    if (Controller->Fleet() && !m_panel && station && !m_switchingMode) {
        m_panel = station;
        Controller->SetWatchedStation(station);
    }
    if (station != m_panel)
        return;
    // The gauge greys out and resets while the station is read; onCountdownStarted enables it
    // again.
    VLumGauge1->setEnabled(false);
    VLumGauge1->setProgress(0);
}

// Commands for the panel's station lock the controls they change and mark
// failures on the labels beside them, whoever asked for them.
void TfrmMain::onCommandQueued(TStationLink* station, const TCommandRequest& request,
                               TCommandId id) {
    // Commands for other stations leave the panel untouched and are not tracked.
    if (station != m_panel)
        return;
    PanelCommand entry;
    // The station id is kept so that a result arriving after the panel has switched stations is
    // ignored.
    entry.station = panelId();
    switch (request.action) {
    case TCommandAction::ReadInputs:
        for (QLabel* l : lblXErr)
            entry.markers.append(l);
        // Reading inputs locks only the delay slider.
        entry.locked = {TrackBar1};
        break;
    case TCommandAction::ReadOutputs:
        for (QLabel* l : lblYErr)
            entry.markers.append(l);
        entry.locked = {btnActualizationNow, chkY[0], chkY[1], chkY[2], chkY[3]};
        break;
    case TCommandAction::SwitchOutput:
        // An output outside 0 to 3 is tracked with no locks or markers, so its result changes
        // nothing on the panel.
        if (request.output >= 0 && request.output < 4) {
            entry.locked = {chkY[std::size_t(request.output)]};
            entry.markers = {lblYErr[std::size_t(request.output)]};
        }
        break;
    }
    for (const auto& w : entry.locked)
        if (w)
            w->setEnabled(false);
    // The entry stays here until onCommandResult, given the same id, removes it.
    m_panelCommands.insert(id, std::move(entry));
}

void TfrmMain::onQueueCountChanged(TStationLink* station, int count) {
    if (station != m_panel)
        return;
    // Counts above 10 show a full bar, while the tooltip keeps the true count.
    pgbQueue->setValue(std::min(count, pgbQueue->maximum()));
    pgbQueue->setToolTip(tr("Commands waiting: %1").arg(count));
    lblQueue->setToolTip(pgbQueue->toolTip());
}

// The delay chosen now stands out among the marks under the slider.
void TfrmMain::showDelayChosen(int index) {
    // Each label is refitted after its weight changes, so the bold text is not clipped.
    for (std::size_t i = 0; i < lblDelay.size(); ++i) {
        if (!lblDelay[i])
            continue;
        QFont font = lblDelay[i]->font();
        font.setBold(int(i) == index);
        lblDelay[i]->setFont(font);
        lblDelay[i]->adjustSize();
    }
}

void TfrmMain::onCountdownStarted(TStationLink* station) {
    if (station != m_panel)
        return;
    VLumGauge1->setEnabled(true);
    VLumGauge1->setProgress(0);
}

void TfrmMain::onCountdown(TStationLink* station, int percent) {
    if (station == m_panel)
        VLumGauge1->setProgress(percent);
}

// The first chunk of a turn schedules a zero-delay callback that runs once the current event
// processing returns. It closes the turn and, if any bytes were left out, reports how many. Take
// then opens the turn, so later chunks in the same turn schedule nothing more.
void TfrmMain::showReceived(const char* bytes, int count, const QString& station) {
    if (!m_displayBudget.TurnOpen())
        QTimer::singleShot(0, this, [this] {
            if (const qsizetype notShown = m_displayBudget.EndTurn())
                termData->AddText(tr("%1 received bytes not shown").arg(notShown),
                                  tkInfo);
        });
    const qsizetype shown = m_displayBudget.Take(count);
    // Only the leading shown bytes are drawn; the rest of the chunk is only counted.
    if (shown > 0)
        termData->AddData(bytes, static_cast<std::int32_t>(shown), tkReceived, station);
}

void TfrmMain::termDataTermSendData(const char* data, int count) {
    Controller->SendText(data, count);
}

void TfrmMain::tmrAnimateTimer() {
    // Every 400 ms tick flips the image while nothing is connected, which makes it blink;
    // onStationAdded sets it visible again.
    if (clientCount() == 0)
        imgConnection->setVisible(!imgConnection->isVisible());
}

void TfrmMain::erminal1Click() {
    termData->setVisible(!termData->Visible());
}

// --- Settings, About and window placement ----------------------------------------------

void TfrmMain::Settings1Click() {
    // The settings dialog is made once and reused.
    if (!frmSettings)
        frmSettings = new TfrmSettings(this);
    if (frmSettings->exec() != QDialog::Accepted)
        return;
    const QString text = frmSettings->edtTcpPort->text();
    bool ok = false;
    const int port = text.toInt(&ok);
    // A non-numeric port throws out of this handler into the RunGuarded wrapper that called it.
    if (!ok)
        throw toolkit::EError(tr("'%1' is not a valid integer value").arg(text));
    // A port out of range, or equal to the current one, leaves the server running untouched.
    if (port < 1 || port > 65535 || port == VLumTcp1->ServerPort())
        return;
    termData->AddText(tr("Stopping TCP server on port ") +
                          QString::number(VLumTcp1->ServerPort()),
                      tkInfo);
    // The server is stopped before the port changes; showListenPort then reports the outcome when
    // no station is connected.
    VLumTcp1->StopServer();
    VLumTcp1->SetServerPort(port);
    const QString portText = QString::number(port);
    if (VLumTcp1->StartServer())
        termData->AddText(tr("TCP server on port ") + portText +
                              tr(" started successfully."),
                          tkInfo);
    else
        termData->AddText(TStationController::ListenFailedText(port, VLumTcp1->ServerAddress()),
                          tkError);
    showListenPort();
}

void TfrmMain::actAboutExecute() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Brantle"),
                    tr("Brantle\n\rversion ") + VLumAppInfo1->GetFileVersion(),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("AboutBox"));
    box.exec();
}

// Placement is stored before the base class handles the close.
void TfrmMain::closeEvent(QCloseEvent* event) {
    toolkit::RunGuarded([this] { FormClose(); });
    QMainWindow::closeEvent(event);
}

namespace {
// The docks' arrangement (the stations window: shown or not, floating or
// docked, where), kept beside the forms' placement.
const QString DockStateKey = QStringLiteral("Options/Forms/frmMain/DockState");

// Opens the user's native settings store under the application's organization and name.
QSettings formSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                     QStringLiteral("Brantle"));
}
} // namespace

// Stores form placement and then the dock layout; VLumAppInfo1OwnerFirstShow reads them back with
// the docks first.
void TfrmMain::FormClose() {
    VLumAppInfo1->StoreForms();
    formSettings().setValue(DockStateKey, saveState());
}

void TfrmMain::VLumAppInfo1OwnerFirstShow() {
    // The docks first (shown or not, floating or docked): a floating one is
    // then a form like the others and gets its stored bounds with them.
    const QByteArray docks = formSettings().value(DockStateKey).toByteArray();
    // An empty or unreadable stored state is skipped, and the docks keep their default places.
    if (!docks.isEmpty() && restoreState(docks)) {
        StationsWindow->keepRestoredPlace();
        if (AlarmDock)
            AlarmDock->keepRestoredPlace();
    }
    VLumAppInfo1->RestoreForms(false, false);
    placeTerminal();
    // Under a window manager this window's frame, and so its outer width,
    // is known only once it is framed: place the terminal again then.
    if (FrameMarginsOf(this).isNull())
        WhenFrameKnown(this, [this] { placeTerminal(); });
}

// For example, a main window at x 0, 273 wide, on a 1920 by 1080 screen at the origin gives a
// terminal at x 273 with the same top, 1647 wide and reaching the screen's bottom, provided that
// meets MinTerminalSize.
QRect TfrmMain::TerminalBounds(const QRect& mainBounds, const QRect& screen,
                               const QSize& preferred) {
    // Against the right of the main window, filling the rest of its screen.
    const int left = mainBounds.x() + mainBounds.width();
    const int top = mainBounds.y();
    const QRect beside(left, top, screen.x() + screen.width() - left,
                       screen.y() + screen.height() - top);
    if (beside.width() >= MinTerminalSize.width() && beside.height() >= MinTerminalSize.height())
        return beside;
    // No room there (the main window near the screen's right or bottom edge,
    // or off it): the terminal keeps its own size and goes to the right edge
    // of the main window's screen, so that it can always be seen.
    const int width = std::clamp(preferred.width(), MinTerminalSize.width(), screen.width());
    const int height = std::clamp(preferred.height(), MinTerminalSize.height(), screen.height());
    const int y = std::clamp(top, screen.y(), screen.y() + screen.height() - height);
    // Right-aligned with the screen's right edge.
    return QRect(screen.x() + screen.width() - width, y, width, height);
}

void TfrmMain::placeTerminal() {
    // The screen the main window is on, with its origin: on a second monitor
    // that is not (0, 0).
    const QScreen* screen = this->screen();
    const QRect bounds = TerminalBounds(FormBounds(this), screen->geometry(),
                                        QSize(termData->FormWidth(), termData->FormHeight()));
    // The terminal's stored bounds are always updated; only a form that is already a top-level
    // window is moved at once.
    termData->setFormLeft(bounds.x());
    termData->setFormTop(bounds.y());
    termData->setFormWidth(bounds.width());
    termData->setFormHeight(bounds.height());
    // The size counts the frame, so the terminal's bottom stays on the screen.
    if (QWidget* form = termData->Form(); form && form->isWindow())
        SetFormBounds(form, bounds);
}

// Valid only while SerialStation is set; showListenPort checks that before calling it.
QString TfrmMain::serialPortText() const {
    return tr("Serial port %1, %2 Bd").arg(SerialStation->Device()).arg(SerialStation->Baud());
}

void TfrmMain::showListenPort() {
    // While anything is connected the second status line belongs to the connection, so the
    // listening text waits until none is left.
    if (clientCount() != 0)
        return;
    // With a serial line configured that line is what the operator waits for.
    if (SerialStation) {
        edtCnctStatus2->setText(serialPortText());
        return;
    }
    edtCnctStatus2->setText(VLumTcp1->Listening() ? tr("Listen on TCP port ") +
                                                        QString::number(VLumTcp1->ServerPort())
                                                  : tr("Not listening"));
}

// --- Commands -------------------------------------------------------------------

TCommandId TfrmMain::queueCommand(TCommandRequest request) {
    // Every panel command is addressed to the panel's station, whatever station the caller set.
    request.station = panelId();
    return Controller->Request(request);
}

const TCommandCycle& TfrmMain::Cycle() const {
    return Controller->Cycle();
}

int TfrmMain::clientCount() const {
    // Zero while no controller is set, as during buildLayout and after the destructor clears it.
    return Controller ? Controller->StationCount() : 0;
}

// --- Input/output panel -----------------------------------------------------------

void TfrmMain::chkYClick(QCheckBox* sender) {
    // A setChecked made by code under updatingOutputs must not send a switch command back to the
    // station.
    if (updatingOutputs)
        return;
    toolkit::Assert(sender != nullptr, "FormMain", 354);
    // Disabled at once; when the command is tracked for the panel, the unlock on its result
    // enables the box again.
    sender->setEnabled(false);
    const int n = sender->property("tag").toInt();
    toolkit::Assert(n >= 0 && n <= 3, "FormMain", 365);
    const int v = sender->isChecked() ? 1 : 0;
    toolkit::Assert(v == 0 || v == 1, "FormMain", 366);
    TCommandRequest request;
    request.action = TCommandAction::SwitchOutput;
    request.output = n;
    request.value = v != 0;
    request.origin = TCommandOrigin::Panel;
    queueCommand(request);
}

void TfrmMain::btnActualizationNowClick() {
    Controller->Actualize(m_panel, TCommandOrigin::Panel);
}

void TfrmMain::onCommandResult(const TCommandResult& result) {
    // Results of untracked commands, such as those for other stations, are ignored.
    const auto it = m_panelCommands.constFind(result.id);
    if (it == m_panelCommands.cend())
        return;
    // Copied before erasing, because the iterator is invalid afterwards.
    const PanelCommand entry = *it;
    m_panelCommands.erase(it);
    // The panel shows another station now: its controls are not this
    // command's any more.
    if (entry.station != panelId())
        return;
    // Enables the locked controls again, skipping any entry that tests null.
    const auto unlock = [&] {
        for (const auto& w : entry.locked)
            if (w)
                w->setEnabled(true);
    };
    // Commands dropped by a change of mode failed nowhere: only unlock.
    if (result.reason == TCmdFailure::ModeSwitch) {
        unlock();
        return;
    }
    switch (result.request.action) {
    case TCommandAction::SwitchOutput:
        if (result.request.output >= 0 && result.request.output < 4) {
            // A switch asked for elsewhere (the bridge) shows its value once
            // done; the operator's box already shows it.
            updatingOutputs = true;
            chkY[std::size_t(result.request.output)]->setChecked(result.ok ? result.request.value
                                                                           : !result.request.value);
            updatingOutputs = false;
        }
        break;
    case TCommandAction::ReadOutputs:
        if (result.ok) {
            updatingOutputs = true;
            // result.values holds the four states in output order.
            for (std::size_t i = 0; i < 4; ++i)
                chkY[i]->setChecked(result.values[i] != 0);
            updatingOutputs = false;
        }
        break;
    case TCommandAction::ReadInputs:
        if (result.ok)
            for (std::size_t i = 0; i < 4; ++i)
                shpX[i]->SetBrushColor(result.values[i] != 0 ? QColor(0, 255, 0)
                                                             : palette().color(QPalette::Button));
        break;
    }
    unlock();
    // The marker says what failed, why and when.
    const QString failure = tr("%1: %2 at %3")
                                .arg(CommandActionName(result.request.action),
                                     CommandFailureShownText(result.reason, result.detail),
                                     QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
    for (const auto& label : entry.markers) {
        if (!label)
            continue;
        // Success hides this command's markers; failure turns them red, with the failure text as
        // their tooltip.
        if (result.ok) {
            label->hide();
        } else {
            label->setToolTip(failure);
            label->setAutoFillBackground(true);
            QPalette pal = label->palette();
            pal.setColor(QPalette::Window, QColor(255, 0, 0));
            label->setPalette(pal);
            label->show();
        }
    }
}

// --- The station list and alarms --------------------------------------------------

void TfrmMain::UseStationList(registry::StationRegistry* stations, alarms::AlarmEngine* alarms) {
    // Without an alarm engine no alarm dock or notifier is made, so their menu entries never
    // appear.
    m_stations = stations;
    StationsWindow->setStationList(stations, alarms);
    if (!alarms)
        return;
    AlarmDock = new TAlarmDock(alarms, this);
    AlarmNotifier = new TAlarmNotifier(alarms, this);
    mnuMode->insertAction(actMqtt, AlarmDock->toggleAction());
    mnuMode->insertAction(actMqtt, AlarmNotifier->muteAction());
}

// --- Fleet mode ---------------------------------------------------------------------

void TfrmMain::unlockPanel() {
    // Releases every lock a pending command may hold. Results for the previous station will not
    // unlock anything, because their station id no longer matches.
    TrackBar1->setEnabled(true);
    btnActualizationNow->setEnabled(true);
    for (QCheckBox* box : chkY)
        box->setEnabled(true);
}

// The panel and the watched station are set before SetFleet, so commands queued during the switch
// already belong to the new panel, and m_switchingMode keeps onActualizationStarting from picking
// another station.
void TfrmMain::SetFleetMode(bool fleet) {
    if (fleet == Controller->Fleet())
        return;
    // The panel belongs to the new mode before its first commands are queued.
    const auto stations = Controller->Stations();
    // Classic mode clears the panel; fleet mode takes the first connected station, or none.
    m_panel = fleet && !stations.empty() ? stations.front() : nullptr;
    Controller->SetWatchedStation(m_panel);
    unlockPanel();
    m_switchingMode = true;
    Controller->SetFleet(fleet);
    m_switchingMode = false;
    // Syncs the menu when the switch came from elsewhere; when it came from the menu the check
    // already matches, so no second toggle fires.
    if (actFleetMode->isChecked() != fleet)
        actFleetMode->setChecked(fleet);
    termData->setShowStations(fleet);
    if (fleet)
        showPanelStation();
    termData->AddText(fleet ? tr("Fleet mode: every station its own command cycle")
                            : tr("Classic mode: one command cycle for all stations"),
                      tkInfo);
}

void TfrmMain::ShowStation(TStationLink* station) {
    // Only fleet mode changes the panel, and only to a listed station or to none.
    if (!Controller->Fleet() || (station && !station->Listed()))
        return;
    // Choosing the station already shown does nothing, while choosing none again repeats the
    // reset.
    if (station == m_panel && station)
        return;
    m_panel = station;
    Controller->SetWatchedStation(station);
    unlockPanel();
    showPanelStation();
    if (station) {
        edtCnctStatus2->setText(stationText(station));
        // Brings the queue bar, gauge and indicator timer to the new station's state at once,
        // rather than waiting for its next signals.
        pgbQueue->setValue(std::min(station->Cycle().QueueCount(), pgbQueue->maximum()));
        VLumGauge1->setEnabled(true);
        VLumGauge1->setProgress(Controller->RemainingPercent(station));
        tmrIndicator->setEnabled(true);
    }
}

// The panel's values as current or stale, with their age in the tooltips,
// and the connection box saying how long a connected station has been
// silent. Runs once a second and whenever the panel's station changes.
void TfrmMain::showPanelAge() {
    // Classic mode with exactly one connection shows that connection; with none or several it
    // shows nothing.
    TStationLink* station = Controller->Fleet() ? m_panel.data() : nullptr;
    if (!station && !Controller->Fleet() && clientCount() == 1)
        station = Controller->Stations().front();
    if (!station || !station->Listed())
        return;
    const TStationSnapshot s = Controller->Snapshot(*station);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 staleAfter = Controller->StaleAfterMs();
    // A value never read (readAt 0) is not stale. With StaleAfterMs at 30000, for example, a value
    // read 45000 ms ago is stale.
    const auto stale = [&](qint64 readAt) { return readAt != 0 && now - readAt > staleAfter; };
    const auto age = [&](const QString& name, int value, qint64 readAt) {
        return ValueAgeText(name, value, readAt, now, stale(readAt));
    };
    if (Controller->Fleet()) {
        for (std::size_t i = 0; i < 4; ++i) {
            // Inputs never read are shown as off.
            const bool on = s.inputsReadAt != 0 && s.inputs[i] != 0;
            shpX[i]->SetBrushColor(inputColour(on, stale(s.inputsReadAt)));
            shpX[i]->setToolTip(
                age(elementText(QStringLiteral("X%1").arg(i)), on ? 1 : 0, s.inputsReadAt));
            chkY[i]->setToolTip(age(elementText(QStringLiteral("Y%1").arg(i)), s.outputs[i] ? 1 : 0,
                                    s.outputsReadAt));
            QPalette pal = chkY[i]->palette();
            // Stale outputs draw their text in the disabled colour.
            pal.setColor(QPalette::WindowText,
                         stale(s.outputsReadAt)
                             ? palette().color(QPalette::Disabled, QPalette::WindowText)
                             : palette().color(QPalette::WindowText));
            chkY[i]->setPalette(pal);
            // A visible marker whose tooltip showPanelStation emptied gets the station's last
            // failure text and its time.
            for (QLabel* marker : {lblXErr[i], lblYErr[i]})
                if (marker->isVisible() && marker->toolTip().isEmpty() && !s.lastFailureShown.isEmpty())
                    marker->setToolTip(tr("%1 at %2").arg(s.lastFailureShown,
                                       QDateTime::fromMSecsSinceEpoch(s.lastFailureAt)
                                           .toString(QStringLiteral("HH:mm:ss"))));
        }
    }
    const QString status = edtCnctStatus->text();
    // The box is rewritten only while it shows a connection. The translated text before "%1"
    // recognises an earlier silence message.
    if (status != tr("Connected") && !status.startsWith(tr("silent for %1 s").section(u'%', 0, 0)))
        return;
    // Silence counts from the last reply, or from the connection when no reply has come yet. For
    // example, 95400 ms over the limit reads "silent for 95 s".
    const qint64 heardAt = s.lastReplyAt ? s.lastReplyAt : s.connectedSince;
    const qint64 silentMs = now - heardAt;
    edtCnctStatus->setText(silentMs > staleAfter
                               ? tr("silent for %1 s").arg(silentMs / 1000)
                               : tr("Connected"));
}

// Stale values show in pale green or grey instead of full green or the button colour.
QColor TfrmMain::inputColour(bool on, bool stale) const {
    if (stale)
        return on ? QColor(170, 205, 170) : QColor(205, 205, 205);
    return on ? QColor(0, 255, 0) : palette().color(QPalette::Button);
}

// Draws the panel's station from the link's own fields rather than a snapshot. Outputs are set
// under updatingOutputs so that no switch is sent, and showPanelAge then applies colours and ages.
void TfrmMain::showPanelStation() {
    TStationLink* station = m_panel;
    for (std::size_t i = 0; i < 4; ++i) {
        const bool on = station && station->InputsReadAt() != 0 && station->Inputs()[i] != 0;
        shpX[i]->SetBrushColor(on ? QColor(0, 255, 0) : palette().color(QPalette::Button));
        // Marker tooltips are emptied so that showPanelAge can refill them from the station's last
        // failure.
        lblXErr[i]->setAutoFillBackground(true);
        lblXErr[i]->setVisible(station && station->InputFailed()[i]);
        lblXErr[i]->setToolTip({});
        lblYErr[i]->setAutoFillBackground(true);
        lblYErr[i]->setVisible(station && station->OutputFailed()[i]);
        lblYErr[i]->setToolTip({});
    }
    updatingOutputs = true;
    for (std::size_t i = 0; i < 4; ++i)
        chkY[i]->setChecked(station && station->Outputs()[i] != 0);
    updatingOutputs = false;
    showPanelAge();
}
