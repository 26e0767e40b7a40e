// The main window's station on a serial line, one more station beside those
// that connect over TCP. Kept apart from form_main.cpp so that the TCP path
// reads as it always did.

#include "controls.h"
#include "form_main.h"
#include "serial/vlscomm32.h"
#include "serial_station.h"
#include "terminal/lum_terminal.h"
#include "terminal/term_kind.h"
#include "toolkit/timer.h"

#include <QLabel>
#include <QLineEdit>

namespace {} // namespace

void TfrmMain::UseSerialStation(const QString& device, int baud) {
    delete SerialStation;
    SerialStation = new TSerialStation(device, baud, this);
    SerialStation->OnData = [this](const char* bytes, std::uint16_t count) {
        VLumTcp1AdvancedReceiveData(SerialStation->Port(), SerialStation->Port(), bytes, count);
    };
    SerialStation->OnNote = [this](const QString& text, bool error) {
        termData->AddText(text, error ? tkError : tkInfo);
    };
    SerialStation->OnStationChange = [this](bool open) { SerialStationChange(open); };
    edtCnctStatus2->setText(QStringLiteral("Serial port ") + SerialStation->Description());
}

void TfrmMain::SerialStationChange(bool open) {
    if (open) {
        btnActualizationNowClick();
        edtCnctStatus->setText(QStringLiteral("Connected"));
        edtCnctStatus2->setText(SerialStation->Description());
        imgConnection->setVisible(true);
    } else if (ClientCount() == 0) {
        tmrIndicator->setEnabled(false);
        tmrIndicator->setInterval(100);
        edtCnctStatus->setText(QStringLiteral("No connection"));
        edtCnctStatus2->setText(QStringLiteral("Serial port ") + SerialStation->Description());
    }
    if (!m_destroying)
        StatusBar1->SimpleText =
            QStringLiteral("Connected stations: ") + QString::number(ClientCount());
}
