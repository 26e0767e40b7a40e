#pragma once

#include "controller/command_cycle.h"

#include <QMainWindow>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class TShape;
class TStationController;
class TStationLink;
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

// Settings that the program never changes; tests pass other values to run
// against an ephemeral port and short timeouts.
struct TfrmMainSettings {
    TfrmMainSettings(int serverPort = 5700, int replyTimeoutMs = TCommandCycle::ReplyTimeoutMs)
        : ServerPort(serverPort), ReplyTimeoutMs(replyTimeoutMs) {}

    int ServerPort;
    int ReplyTimeoutMs;
    // Each station with its own command cycle (the panel shows the first).
    bool Fleet = false;
    // The terminal's log file; empty for none.
    QString LogFile;
};

// The station controller's window: shows the connection, the command queue
// and the station's inputs and outputs, and lets the operator switch
// outputs. The station logic itself runs in TStationController.
class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    static constexpr std::array<int, 7> ActualizationDelays{1, 5, 10, 20, 30, 60, 120};

    explicit TfrmMain(const TfrmMainSettings& settings = {}, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Hands in a prepared command; the window owns it from now on.
    void queueCommand(std::unique_ptr<TCmd> cmd);
    TStationController* Controller() const { return m_controller; }
    // The station the panel shows in fleet mode.
    TStationLink* ShownStation() const { return m_shownStation; }

    // Controls and components, named as in the window's layout.
    VLumTcp* VLumTcp1 = nullptr;
    VLumTerminal* termData = nullptr;
    toolkit::Timer* tmrCmd = nullptr;
    toolkit::Timer* tmrIndicator = nullptr;
    toolkit::Timer* tmrAnimate = nullptr;
    QAction* actExit = nullptr;
    QAction* actAbout = nullptr;
    QAction* erminal1 = nullptr;
    QAction* actFleet = nullptr;
    QAction* Settings1 = nullptr;
    VLumAppInfo* VLumAppInfo1 = nullptr;
    // The settings dialog; the program entry creates it after this window.
    // Without one the window makes its own when first asked.
    TfrmSettings* frmSettings = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QLabel* imgConnection = nullptr;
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

    const TCommandCycle& Cycle() const;
    // The status bar's simple-mode text: kept, not shown (the bar shows panels).
    QString SimpleText() const;

    // The terminal's outer bounds when this window's are mainBounds: to its
    // right, filling the rest of a screen of size screen.
    static QRect TerminalBounds(const QRect& mainBounds, const QSize& screen);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void FormCreate();
    void FormShow();

    // Handlers of the controller and termData.
    void connectController();
    bool shows(TStationLink* station) const;
    void showStatus();
    void stationAdded(TStationLink* station);
    void stationRemoved(TStationLink* station);
    void commandQueued(TStationLink* station, TCmd* cmd);
    void termDataTermSendData(const char* data, int count);
    void tmrAnimateTimer();
    void erminal1Click();
    void actFleetClick(bool checked);

    // Settings, About, placement.
    void Settings1Click();
    void actAboutExecute();
    void FormClose();
    void VLumAppInfo1OwnerFirstShow();
    void PlaceTerminal();
    void ShowListenPort();
    int ClientCount() const;

    // The input/output panel.
    void chkYClick(QCheckBox* sender);
    void btnActualizationNowClick();
    void onCommandDone(TCmd& cmd);

    TfrmMainSettings m_settings;
    TStationController* m_controller = nullptr;
    TStationLink* m_shownStation = nullptr;
    bool updatingOutputs = false;
    bool m_shown = false;
    bool m_destroying = false;
};
