// The main window's station on a serial line, one more station of the
// controller beside those that connect over TCP.

#include "controller/station_controller.h"
#include "form_main.h"
#include "composition/serial_station.h"
#include "terminal/lum_terminal.h"
#include "terminal/term_kind.h"

#include <QLineEdit>

// Replaces any earlier serial station with a new one on the given device and baud, but registers a
// line station with the controller only on the first call and reuses that link after. The
// controller's sender writes through whichever serial station is current, and it returns false
// while none is open. Received bytes, notes and open/close changes are passed on to the controller
// and the terminal. The second status field then shows the port text.
void TfrmMain::UseSerialStation(const QString& device, int baud) {
    delete SerialStation;
    SerialStation = new TSerialStation(device, baud, this);
    if (!m_serialLink)
        m_serialLink = Controller->AddLineStation(device, [this](const char* data, int count) {
            if (!SerialStation || !SerialStation->IsOpen())
                return false;
            SerialStation->Send(data, count);
            return true;
        });
    SerialStation->OnData = [this](const char* bytes, std::uint16_t count) {
        Controller->LineStationReceived(m_serialLink, bytes, count);
    };
    SerialStation->OnNote = [this](const QString& text, bool error) {
        termData->AddText(text, error ? tkError : tkInfo);
    };
    SerialStation->OnStationChange = [this](bool open) {
        Controller->LineStationChanged(m_serialLink, open);
    };
    edtCnctStatus2->setText(serialPortText());
}
