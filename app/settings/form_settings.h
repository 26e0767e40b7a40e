#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The settings dialog: the TCP port the server listens on until the program
// ends. Created once and only shown and hidden, so it keeps what was typed.
class TfrmSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSettings(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* edtTcpPort = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void edtTcpPortExit();
};
