/*
 * Builds a modal form that shows a serial port's speed, character format, line control and
 * XOn/XOff flags, and reads the user's choices back. The constructor fills each control from the
 * given PortSettings and keeps a copy, so settings() returns that copy with only the shown fields
 * replaced. InstallSerialConfigDialog registers a callback with TVLSComm32 that runs the dialog
 * and overwrites the caller's settings only when the user confirms.
 */
#include "serial/widgets/serial_config_dialog.h"

#include "serial/vlscomm32.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>

namespace {

QComboBox* choice(const QStringList& texts, int current, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->addItems(texts);
    box->setCurrentIndex(current);
    return box;
}

} // namespace

SerialConfigDialog::SerialConfigDialog(const QString& portName,
                                       const vlscomm::PortSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setWindowTitle(tr("%1 Properties").arg(portName));

    m_baud = new QComboBox(this);
    // Walks TBaudRate from 0 up to _460800 and skips a rate that SpeedConstant maps to B0, unless
    // it is the current rate, so that findData below can still select it.
    for (int i = 0; i <= int(TVLSComm32::TBaudRate::_460800); ++i) {
        const std::uint32_t rate = TVLSComm32::BaudRateValue(TVLSComm32::TBaudRate(i));
        // Offer only the speeds the system can set.
        if (vlscomm::SpeedConstant(rate) != B0 || rate == settings.baudRate)
            m_baud->addItem(QString::number(rate), rate);
    }
    // Each item's data holds the numeric rate, so the match is by value rather than by text.
    m_baud->setCurrentIndex(m_baud->findData(settings.baudRate));
    // The index is the data bit count minus 4: 7 data bits selects index 3 ("7"), and settings()
    // adds the 4 back.
    m_dataBits = choice({QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"),
                         QStringLiteral("7"), QStringLiteral("8")},
                        settings.dataBits - 4, this);
    // For parity, stop bits, DTR and RTS the stored number is the index itself, so item order must
    // match the numbering: stopBits 1 selects "1.5", 2 selects "2".
    m_parity = choice({tr("None"), tr("Odd"), tr("Even"), tr("Mark"), tr("Space")},
                      settings.parity, this);
    m_stopBits = choice({QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")},
                        settings.stopBits, this);
    m_dtr = choice({tr("Off"), tr("On"), tr("Handshake")},
                   settings.dtrControl, this);
    m_rts = choice({tr("Off"), tr("On"), tr("Handshake"), tr("Toggle")},
                   settings.rtsControl, this);
    m_xonTransmit = new QCheckBox(tr("XOn/XOff when sending"), this);
    m_xonTransmit->setChecked(settings.xonXoffTransmit);
    m_xonReceive = new QCheckBox(tr("XOn/XOff when receiving"), this);
    m_xonReceive->setChecked(settings.xonXoffReceive);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout(this);
    form->addRow(tr("Bits per second:"), m_baud);
    form->addRow(tr("Data bits:"), m_dataBits);
    form->addRow(tr("Parity:"), m_parity);
    form->addRow(tr("Stop bits:"), m_stopBits);
    form->addRow(tr("DTR:"), m_dtr);
    form->addRow(tr("RTS:"), m_rts);
    form->addRow(m_xonTransmit);
    form->addRow(m_xonReceive);
    form->addRow(buttons);
}

vlscomm::PortSettings SerialConfigDialog::settings() const {
    // Starting from the stored copy lets fields like xoffChar pass through unchanged.
    vlscomm::PortSettings s = m_settings;
    s.baudRate = m_baud->currentData().toUInt();
    s.dataBits = m_dataBits->currentIndex() + 4;
    s.parity = m_parity->currentIndex();
    s.stopBits = m_stopBits->currentIndex();
    s.dtrControl = m_dtr->currentIndex();
    s.rtsControl = m_rts->currentIndex();
    s.xonXoffTransmit = m_xonTransmit->isChecked();
    s.xonXoffReceive = m_xonReceive->isChecked();
    return s;
}

void InstallSerialConfigDialog() {
    TVLSComm32::SetConfigDialog(
        [](TVLSComm32* port, vlscomm::PortSettings& settings, bool ownedByApplication) {
            // The dialog is parented to the active window only on request; otherwise it is
            // top-level.
            QWidget* owner = ownedByApplication ? QApplication::activeWindow() : nullptr;
            SerialConfigDialog dialog(port->CommPort(), settings, owner);
            // On Cancel the callback returns false and leaves the caller's settings as they were.
            if (dialog.exec() != QDialog::Accepted)
                return false;
            settings = dialog.settings();
            return true;
        });
}
