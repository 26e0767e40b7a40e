#pragma once

// The port configuration dialog of the serial component: speed, character
// format, DTR and RTS control and XOn/XOff flow control. Kept apart from the
// component so that the component itself needs no display.

#include "serial/termios_settings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class TVLSComm32;

class SerialConfigDialog : public QDialog {
    Q_OBJECT
public:
    SerialConfigDialog(const QString& portName, const vlscomm::PortSettings& settings,
                       QWidget* parent = nullptr);

    // The settings as the dialog shows them; fields the dialog has no
    // control for keep what they were given.
    vlscomm::PortSettings settings() const;

private:
    vlscomm::PortSettings m_settings;
    QComboBox* m_baud;
    QComboBox* m_dataBits;
    QComboBox* m_parity;
    QComboBox* m_stopBits;
    QComboBox* m_dtr;
    QComboBox* m_rts;
    QCheckBox* m_xonTransmit;
    QCheckBox* m_xonReceive;
};

// Makes TVLSComm32::ShowConfigDialog show SerialConfigDialog, owned by the
// application's active window when asked to be.
void InstallSerialConfigDialog();
