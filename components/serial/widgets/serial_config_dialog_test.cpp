#include "serial/widgets/serial_config_dialog.h"

#include "serial/vlscomm32.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

TEST(SerialConfigDialog, ShowsAndReturnsTheSettings) {
    vlscomm::PortSettings given;
    given.baudRate = 57600;
    given.parity = 2;
    given.dataBits = 7;
    given.stopBits = 2;
    given.rtsControl = 2;
    given.xonXoffReceive = true;
    given.xoffChar = 0x7F;
    SerialConfigDialog dialog(QStringLiteral("COM2"), given);
    const vlscomm::PortSettings shown = dialog.settings();
    EXPECT_EQ(shown.baudRate, 57600u);
    EXPECT_EQ(shown.parity, 2);
    EXPECT_EQ(shown.dataBits, 7);
    EXPECT_EQ(shown.stopBits, 2);
    EXPECT_EQ(shown.rtsControl, 2);
    EXPECT_TRUE(shown.xonXoffReceive);
    EXPECT_EQ(shown.xoffChar, 0x7F);

    // Only speeds the system can set are offered.
    const auto boxes = dialog.findChildren<QComboBox*>();
    ASSERT_FALSE(boxes.isEmpty());
    QComboBox* baud = boxes.first();
    EXPECT_EQ(baud->findText(QStringLiteral("14400")), -1);
    baud->setCurrentIndex(baud->findText(QStringLiteral("115200")));
    EXPECT_EQ(dialog.settings().baudRate, 115200u);
}

TEST(SerialConfigDialog, ConfirmedDialogReachesTheComponent) {
    InstallSerialConfigDialog();
    TVLSComm32 port;
    port.SetAutoReconnect(false);
    // Picks 9600 and confirms once the modal dialog is up.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<SerialConfigDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        QComboBox* baud = dialog->findChildren<QComboBox*>().first();
        baud->setCurrentIndex(baud->findText(QStringLiteral("9600")));
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    // The port is closed, so applying it to the port fails; the choice is
    // taken into the properties all the same.
    EXPECT_FALSE(port.ShowConfigDialog(false));
    EXPECT_EQ(port.BaudRate(), TVLSComm32::TBaudRate::___9600);
    TVLSComm32::SetConfigDialog({});
}
