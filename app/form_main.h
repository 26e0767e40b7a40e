#pragma once

#include "command_cycle.h"
#include "reply_collector.h"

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
    int ServerPort = 5700;
    int ReplyTimeoutMs = TCommandCycle::ReplyTimeoutMs;
};

// The station controller: listens for PLC stations, shows the connection,
// runs the command queue, and shows and switches the station's inputs and
// outputs.
class TfrmMain : public QMainWindow, private TCommandCycleHost {
    Q_OBJECT
public:
    static constexpr std::array<int, 7> ActualizationDelays{1, 5, 10, 20, 30, 60, 120};

    explicit TfrmMain(const TfrmMainSettings& settings = {}, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Hands in a prepared command; the window owns it from now on.
    void queueCommand(std::unique_ptr<TCmd> cmd);
    void runCommandCycle() { m_cycle.runCommandCycle(); }

    // Controls and components, named as in the window's layout.
    VLumTcp* VLumTcp1 = nullptr;
    VLumTerminal* termData = nullptr;
    toolkit::Timer* tmrCmd = nullptr;
    toolkit::Timer* tmrIndicator = nullptr;
    toolkit::Timer* tmrAnimate = nullptr;
    QAction* actExit = nullptr;
    QAction* actAbout = nullptr;
    QAction* erminal1 = nullptr;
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

    const TCommandCycle& Cycle() const { return m_cycle; }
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

    // Handlers of VLumTcp1 and termData.
    void VLumTcp1StateChange(QObject* sender, std::uint8_t state);
    void VLumTcp1Error(VLumTcp* sender, VLumTcpClient*& client, const QString& desc, int code);
    void VLumTcp1CreateClient(VLumTcp* sender, VLumTcpClient*& client, bool asClient);
    void VLumTcp1ClientChange(VLumTcp* sender, VLumTcpClient* client, int op);
    void VLumTcp1AdvancedReceiveData(VLumCommunicationComponent* sender, QObject* channel,
                                     const void* buffer, std::uint16_t count);
    void termDataTermSendData(const char* data, int count);
    void tmrAnimateTimer();
    void tmrCmdTimer();
    void erminal1Click();

    // Settings, About, placement.
    void Settings1Click();
    void actAboutExecute();
    void FormClose();
    void VLumAppInfo1OwnerFirstShow();
    void PlaceTerminal();
    void ShowListenPort();

    // The input/output panel.
    void chkYClick(QCheckBox* sender);
    void btnActualizationNowClick();
    void tmrIndicatorTimer();
    void onCommandDone(TCmd& cmd) override;

    // TCommandCycleHost
    int ClientCount() const override;
    void AddText(const QString& text, int kind) override;
    void SendRequest(const QByteArray& request) override;
    void RestartReplyTimer() override;
    void ShowQueueCount(int count) override;

    TfrmMainSettings m_settings;
    TCommandCycle m_cycle;
    TReplyCollector m_collector;
    bool updatingOutputs = false;
    std::uint32_t delayStart = 0;
    bool m_shown = false;
    bool m_destroying = false;
};
