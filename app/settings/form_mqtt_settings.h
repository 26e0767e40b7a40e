#pragma once

#include "bridge/mqtt_settings.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The MQTT settings page: broker address, topic prefix, discovery and its
// prefix, read-only,
// the password file and the certificate authority. It holds no password:
// that stays in its file or the environment. OK is taken only for values
// that can work; the reason otherwise shows in the dialog.
class TfrmMqttSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmMqttSettings(QWidget* parent = nullptr);

    void SetOptions(const bridge::MqttOptions& options);
    bridge::MqttOptions Options() const;
    // A line about the bridge as it runs now ("connected to ...").
    void SetStatus(const QString& text);

    QLineEdit* edtUrl = nullptr;
    QLineEdit* edtPrefix = nullptr;
    QCheckBox* chkDiscovery = nullptr;
    QLineEdit* edtDiscoveryPrefix = nullptr;
    QCheckBox* chkReadOnly = nullptr;
    QLineEdit* edtPasswordFile = nullptr;
    QLineEdit* edtCaFile = nullptr;
    QLabel* lblStatus = nullptr;
    QLabel* lblError = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    void accept() override;
};

// The stored MQTT settings (with the other settings, group "Options/MQTT").
bridge::MqttOptions LoadMqttSettings();
void StoreMqttSettings(const bridge::MqttOptions& options);
