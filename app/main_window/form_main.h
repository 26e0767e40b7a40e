#pragma once

#include "controller/command_cycle.h"
#include "controller/command_request.h"
#include "controller/station_controller.h"
#include "controller/station_link.h"
#include "display_budget.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSlider;
class TAlarmDock;
class TAlarmNotifier;
class TSerialStation;
class TShape;
class TMqttRunner;
class TStationController;
class TStationsWindow;
class TStatusBar;
class TfrmSettings;
class VLumAppInfo;
class VLumCommunicationComponent;
class VLumGauge;
class VLumTcp;
class VLumTcpClient;
class VLumTerminal;
namespace toolkit {
class Timer;
}
namespace registry {
class StationRegistry;
}
namespace alarms {
class AlarmEngine;
}

// Settings that the program never changes; tests pass other values to run
// against an ephemeral port and short timeouts.
struct TfrmMainSettings {
    int ServerPort = 5700;
    int ReplyTimeoutMs = TCommandCycle::ReplyTimeoutMs;
    // A connection that sends this many bytes without one reply to a
    // request of its own is closed; 0 never closes one.
    qint64 JunkLimit = 256 * 1024;
    // A connection that leaves this many sent bytes untaken is closed; 0
    // lets them pile up.
    qint64 MaxPendingOutput = 64 * 1024;
    // Received bytes drawn in the terminal per event-loop turn.
    qsizetype ShownBytesPerTurn = 4096;
    // Every station its own command cycle; the panel shows one of them.
    bool Fleet = false;
    // The controller to show, made from ControllerSettings() and kept by
    // the caller beyond the window; null: the window makes its own.
    TStationController* Controller = nullptr;
};

// The station window: a view over the station controller. It shows the
// connection, the controller's terminal lines and one station's inputs and
// outputs (in classic mode what every station answers, in fleet mode the
// station chosen), and hands the operator's switches and actualizations to
// the controller.
class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    static constexpr std::array<int, 7> ActualizationDelays{1, 5, 10, 20, 30, 60, 120};

    explicit TfrmMain(const TfrmMainSettings& settings = {}, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The station controller the settings ask for.
    static TStationControllerSettings ControllerSettings(const TfrmMainSettings& settings);

    // Asks for a command for the panel's station (every station in classic
    // mode) on the operator's behalf.
    TCommandId queueCommand(TCommandRequest request);
    // Polls a station on a serial device as well; it counts as one more
    // station beside the TCP ones. Call before the window is first shown.
    void UseSerialStation(const QString& device, int baud);

    // In fleet mode the panel shows and switches this station (null: none
    // is connected); classic mode ignores the call.
    void ShowStation(TStationLink* station);
    TStationLink* PanelStation() const { return m_panel; }
    // Switches between classic and fleet mode, as the menu entry does.
    void SetFleetMode(bool fleet);
    // Shows the station list's names and labels and its alarms: the alarm
    // list dock, urgent alarms told on the desktop, stations with alarms
    // marked and editable in the stations window. Call before the window is
    // first shown; null for either goes without what needs it.
    void UseStationList(registry::StationRegistry* stations, alarms::AlarmEngine* alarms);

    // The station logic under this window.
    TStationController* Controller = nullptr;

    // Controls and components, named as in the window's layout.
    VLumTcp* VLumTcp1 = nullptr;
    // The station on a serial line; null unless UseSerialStation was called.
    QPointer<TSerialStation> SerialStation;
    VLumTerminal* termData = nullptr;
    toolkit::Timer* tmrCmd = nullptr;
    toolkit::Timer* tmrIndicator = nullptr;
    toolkit::Timer* tmrAnimate = nullptr;
    QAction* actExit = nullptr;
    QAction* actAbout = nullptr;
    QAction* erminal1 = nullptr;
    QAction* Settings1 = nullptr;
    QMenu* mnuMode = nullptr;
    QAction* actFleetMode = nullptr;
    QAction* actMqtt = nullptr;
    // Every station at a glance; in fleet mode its chosen row is the panel's.
    TStationsWindow* StationsWindow = nullptr;
    // The alarm list and the telling of urgent alarms; null until
    // UseStationList gives an alarm engine.
    TAlarmDock* AlarmDock = nullptr;
    TAlarmNotifier* AlarmNotifier = nullptr;
    // The MQTT bridge the settings page restarts; the program entry sets it.
    TMqttRunner* Mqtt = nullptr;
    VLumAppInfo* VLumAppInfo1 = nullptr;
    // The settings dialog; the program entry creates it after this window.
    // Without one the window makes its own when first asked.
    TfrmSettings* frmSettings = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QLabel* imgConnection = nullptr;
    QLabel* lblQueue = nullptr;
    std::array<QLabel*, 7> lblDelay{};
    QLineEdit* edtCnctStatus = nullptr;
    QLineEdit* edtCnctStatus2 = nullptr;
    std::array<TShape*, 4> shpX{};
    std::array<QLabel*, 4> lblXErr{};
    std::array<QCheckBox*, 4> chkY{};
    std::array<QLabel*, 4> lblYErr{};
    QSlider* TrackBar1 = nullptr;
    VLumGauge* VLumGauge1 = nullptr;
    QPushButton* btnActualizationNow = nullptr;
    QProgressBar* pgbQueue = nullptr;
    TStatusBar* StatusBar1 = nullptr;

    // The classic command cycle.
    const TCommandCycle& Cycle() const;
    // The status bar's simple-mode text: kept, not shown (the bar shows panels).
    QString SimpleText() const;

    // Where the terminal goes when the main window is first shown: the rest
    // of the screen right of the main window, or, where that leaves less than
    // MinTerminalSize, the terminal's preferred size at the screen's right
    // edge.
    static QRect TerminalBounds(const QRect& mainBounds, const QRect& screen,
                                const QSize& preferred);
    static constexpr QSize MinTerminalSize{200, 150};

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void FormCreate();
    void FormShow();

    // What the controller reports.
    void termDataTermSendData(const char* data, int count);
    QString lineStation(TStationLink* station, int kind) const;
    void onControllerText(TStationLink* station, const QString& text, int kind);
    void onControllerData(TStationLink* station, const char* data, int count, int kind);
    void onStationAdded(TStationLink* station);
    void onStationRemoved(TStationLink* station);
    void onStationCountChanged(int count);
    void onActualizationStarting(TStationLink* station);
    void onCommandQueued(TStationLink* station, const TCommandRequest& request, TCommandId id);
    void onCommandResult(const TCommandResult& result);
    void onQueueCountChanged(TStationLink* station, int count);
    void onCountdownStarted(TStationLink* station);
    void onCountdown(TStationLink* station, int percent);
    void tmrAnimateTimer();
    void erminal1Click();
    void showReceived(const char* bytes, int count, const QString& station);
    QString stationText(TStationLink* station) const;
    // "X0 (Door open)": the element with the label the station list gives
    // it for the panel's station.
    QString elementText(const QString& element) const;

    // Settings, About, placement.
    void Settings1Click();
    void actAboutExecute();
    void FormClose();
    void VLumAppInfo1OwnerFirstShow();
    void placeTerminal();
    void showListenPort();
    // "Serial port /dev/ttyUSB0, 19200 Bd"
    QString serialPortText() const;

    // The input/output panel.
    void chkYClick(QCheckBox* sender);
    void btnActualizationNowClick();
    TStationId panelId() const { return m_panel ? m_panel->Id() : 0; }
    // Unlocks every control of the panel.
    void unlockPanel();
    // Shows what the panel's fleet station last read, and its markers.
    void showPanelStation();
    void showPanelAge();
    void showDelayChosen(int index);
    QColor inputColour(bool on, bool stale) const;
    int clientCount() const;

    TfrmMainSettings m_settings;
    TDisplayBudget m_displayBudget;
    // The station on the serial line, a record of the controller.
    TStationLink* m_serialLink = nullptr;
    registry::StationRegistry* m_stations = nullptr;
    // The fleet station the panel shows; null in classic mode.
    QPointer<TStationLink> m_panel;
    // What a command for the panel locked and which markers report it.
    struct PanelCommand {
        TStationId station = 0;
        QList<QPointer<QWidget>> locked;
        QList<QPointer<QLabel>> markers;
    };
    QHash<TCommandId, PanelCommand> m_panelCommands;
    bool updatingOutputs = false;
    bool m_switchingMode = false;
    bool m_shown = false;
    bool m_destroying = false;
    bool m_ownsController = false;
};
