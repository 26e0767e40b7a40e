#include "form_mqtt_settings.h"

#include "bridge/mqtt_topics.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace {

const QString Group = QStringLiteral("Options/MQTT");

QSettings store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                     QStringLiteral("Brantle"));
}

// A file name edit with a button that opens a file chooser.
QWidget* fileRow(QLineEdit* edit, const QString& title, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    auto* browse = new QPushButton(QStringLiteral("..."), row);
    browse->setObjectName(edit->objectName() + QStringLiteral("Browse"));
    QObject::connect(browse, &QPushButton::clicked, row, [edit, title, row] {
        const QString file = QFileDialog::getOpenFileName(row, title, edit->text());
        if (!file.isEmpty())
            edit->setText(file);
    });
    layout->addWidget(browse);
    return row;
}

} // namespace

TfrmMqttSettings::TfrmMqttSettings(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmMqttSettings"));
    setWindowTitle(tr("MQTT"));
    edtUrl = new QLineEdit(this);
    edtUrl->setObjectName(QStringLiteral("edtUrl"));
    edtUrl->setPlaceholderText(tr("mqtt://host:1883 or mqtts://host:8883; empty: off"));
    edtPrefix = new QLineEdit(this);
    edtPrefix->setObjectName(QStringLiteral("edtPrefix"));
    edtPrefix->setPlaceholderText(bridge::DefaultPrefix());
    chkDiscovery = new QCheckBox(tr("Publish discovery messages"), this);
    chkDiscovery->setObjectName(QStringLiteral("chkDiscovery"));
    edtDiscoveryPrefix = new QLineEdit(this);
    edtDiscoveryPrefix->setObjectName(QStringLiteral("edtDiscoveryPrefix"));
    edtDiscoveryPrefix->setPlaceholderText(bridge::DefaultDiscoveryPrefix());
    chkReadOnly = new QCheckBox(tr("Read-only: refuse output commands"), this);
    chkReadOnly->setObjectName(QStringLiteral("chkReadOnly"));
    edtPasswordFile = new QLineEdit(this);
    edtPasswordFile->setObjectName(QStringLiteral("edtPasswordFile"));
    edtCaFile = new QLineEdit(this);
    edtCaFile->setObjectName(QStringLiteral("edtCaFile"));
    edtCaFile->setPlaceholderText(tr("the system's certificate store"));
    auto* credentialsNote = new QLabel(
        tr("The file holds the password, or the user name and the password on two "
           "lines. Without a file they come from BRANTLE_MQTT_USERNAME and "
           "BRANTLE_MQTT_PASSWORD. No password is stored here."),
        this);
    credentialsNote->setWordWrap(true);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setWordWrap(true);
    lblError = new QLabel(this);
    lblError->setObjectName(QStringLiteral("lblError"));
    lblError->setWordWrap(true);
    lblError->setStyleSheet(QStringLiteral("color: #c00000"));
    lblError->hide();

    auto* form = new QFormLayout;
    form->addRow(tr("Broker:"), edtUrl);
    form->addRow(tr("Topic prefix:"), edtPrefix);
    form->addRow(QString(), chkDiscovery);
    form->addRow(tr("Discovery prefix:"), edtDiscoveryPrefix);
    form->addRow(QString(), chkReadOnly);
    form->addRow(tr("Password file:"),
                 fileRow(edtPasswordFile, tr("Password file"), this));
    form->addRow(QString(), credentialsNote);
    form->addRow(tr("CA file:"),
                 fileRow(edtCaFile, tr("Certificate authority"), this));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    btnOk = buttons->button(QDialogButtonBox::Ok);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnCancel = buttons->button(QDialogButtonBox::Cancel);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &TfrmMqttSettings::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TfrmMqttSettings::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(lblStatus);
    layout->addWidget(lblError);
    layout->addWidget(buttons);
    resize(480, sizeHint().height());
}

void TfrmMqttSettings::SetOptions(const bridge::MqttOptions& options) {
    edtUrl->setText(options.url);
    edtPrefix->setText(options.prefix);
    chkDiscovery->setChecked(options.discovery);
    edtDiscoveryPrefix->setText(options.discoveryPrefix);
    chkReadOnly->setChecked(options.readOnly);
    edtPasswordFile->setText(options.passwordFile);
    edtCaFile->setText(options.caFile);
    lblError->hide();
}

bridge::MqttOptions TfrmMqttSettings::Options() const {
    bridge::MqttOptions o;
    o.url = edtUrl->text().trimmed();
    o.prefix = edtPrefix->text().trimmed();
    o.discovery = chkDiscovery->isChecked();
    o.discoveryPrefix = edtDiscoveryPrefix->text().trimmed();
    o.readOnly = chkReadOnly->isChecked();
    o.passwordFile = edtPasswordFile->text().trimmed();
    o.caFile = edtCaFile->text().trimmed();
    return o;
}

void TfrmMqttSettings::SetStatus(const QString& text) {
    lblStatus->setText(text);
}

void TfrmMqttSettings::accept() {
    QString error;
    if (!bridge::CheckMqttOptions(Options(), &error)) {
        lblError->setText(error);
        lblError->show();
        return;
    }
    lblError->hide();
    QDialog::accept();
}

bridge::MqttOptions LoadMqttSettings() {
    QSettings s = store();
    s.beginGroup(Group);
    bridge::MqttOptions o;
    o.url = s.value(QStringLiteral("Url")).toString();
    o.prefix = s.value(QStringLiteral("Prefix")).toString();
    o.discovery = s.value(QStringLiteral("Discovery"), false).toBool();
    o.discoveryPrefix = s.value(QStringLiteral("DiscoveryPrefix")).toString();
    o.readOnly = s.value(QStringLiteral("ReadOnly"), false).toBool();
    o.passwordFile = s.value(QStringLiteral("PasswordFile")).toString();
    o.caFile = s.value(QStringLiteral("CaFile")).toString();
    return o;
}

void StoreMqttSettings(const bridge::MqttOptions& o) {
    QSettings s = store();
    s.beginGroup(Group);
    s.setValue(QStringLiteral("Url"), o.url);
    s.setValue(QStringLiteral("Prefix"), o.prefix);
    s.setValue(QStringLiteral("Discovery"), o.discovery);
    s.setValue(QStringLiteral("DiscoveryPrefix"), o.discoveryPrefix);
    s.setValue(QStringLiteral("ReadOnly"), o.readOnly);
    s.setValue(QStringLiteral("PasswordFile"), o.passwordFile);
    s.setValue(QStringLiteral("CaFile"), o.caFile);
}
