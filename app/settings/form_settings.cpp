#include "form_settings.h"

#include "toolkit/error_handler.h"
#include "toolkit/errors.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace {
constexpr int ClientWidth = 360;
constexpr int ClientHeight = 113;
} // namespace

TfrmSettings::TfrmSettings(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmSettings"));
    setWindowTitle(tr("Settings"));
    // A fixed dialog frame: title and close button, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    QFont dialogFont(QStringLiteral("MS Shell Dlg 2"));
    dialogFont.setPixelSize(11);
    setFont(dialogFont);
    setFixedSize(ClientWidth, ClientHeight);

    Label1 = new QLabel(tr("Listen on TCP port:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(16, 16);
    Label1->adjustSize();
    edtTcpPort = new QLineEdit(QStringLiteral("5700"), this);
    edtTcpPort->setObjectName(QStringLiteral("edtTcpPort"));
    edtTcpPort->setGeometry(120, 12, 121, 21);
    edtTcpPort->installEventFilter(this);
    Label1->setBuddy(edtTcpPort);
    Label2 = new QLabel(tr("(default is 5700)"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(248, 16);
    Label2->adjustSize();

    btnOk = new QPushButton(tr("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(90, 72, 75, 25);
    btnOk->setDefault(true);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    // Escape rejects a QDialog by itself.
    btnCancel = new QPushButton(tr("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(194, 72, 75, 25);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmSettings::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the screen, as the window manager allows.
    if (const QScreen* screen =
            this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }
}

bool TfrmSettings::eventFilter(QObject* watched, QEvent* event) {
    // Only the focus moving to another control of the dialog leaves the
    // edit; the dialog closing or losing the active window does not, and
    // must not change what was typed behind the operator's back.
    if (watched == edtTcpPort && event->type() == QEvent::FocusOut) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            toolkit::RunGuarded([this] { edtTcpPortExit(); });
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmSettings::accept() {
    // Enter confirms without leaving the edit: check what was typed as
    // leaving it would. What is no port is put back to the default, and the
    // dialog stays open showing that, rather than closing with a value the
    // operator did not type.
    const QString typed = edtTcpPort->text();
    bool isNumber = false;
    typed.toInt(&isNumber);
    toolkit::RunGuarded([this] { edtTcpPortExit(); });
    if (edtTcpPort->text() == typed) {
        QDialog::accept();
        return;
    }
    edtTcpPort->setFocus(Qt::OtherFocusReason);
    edtTcpPort->selectAll();
    if (!isNumber)
        toolkit::RunGuarded([&typed] {
            throw toolkit::EError(tr("'%1' is not a valid integer value").arg(typed));
        });
}

void TfrmSettings::edtTcpPortExit() {
    bool ok = false;
    int port = edtTcpPort->text().toInt(&ok);
    if (!ok)
        port = -1;
    if (port < 0 || port > 65535)
        edtTcpPort->setText(QStringLiteral("5700"));
}
