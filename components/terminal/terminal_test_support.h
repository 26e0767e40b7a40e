#pragma once

#include "terminal/lum_terminal.h"
#include "toolkit/form_definition.h"
#include "toolkit/widgets/rich_pane.h"
#include "utils/lum_utils.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

// An owning form with one terminal named termData whose headers read 9:05:03.123.
class TerminalFixture : public ::testing::Test {
protected:
    TerminalFixture() {
        SetTimeSeparatorForTesting(u':');
        owner.setObjectName(QStringLiteral("frmMain"));
        owner.resize(300, 200);
        term = new VLumTerminal(&owner);
        term->setObjectName(QStringLiteral("termData"));
        term->setTimeOfDaySource([] { return QTime(9, 5, 3, 123); });
    }
    ~TerminalFixture() override { SetTimeSeparatorForTesting(QChar()); }

    // Reads a definition for termData (the lines inside its object block)
    // and runs the loaded steps.
    void load(const QString& termLines = {}) {
        const QString text =
            QStringLiteral("object frmMain: QWidget\n  object termData: VLumTerminal\n") +
            termLines + QStringLiteral("  end\nend\n");
        ASSERT_TRUE(toolkit::ReadDefinition(&owner, text));
    }

    toolkit::RichPane* pane() const { return term->RichEdit(); }
    QString text() const { return pane()->paneText(); }
    template <class T> T* control(const char* suffix) const {
        return term->Form()->findChild<T*>(term->objectName() + QLatin1String(suffix));
    }
    QLineEdit* manualLine() const { return control<QLineEdit>("_ManualLine"); }
    QLineEdit* hexLine() const { return control<QLineEdit>("_HexManualLine"); }
    QPushButton* button(const char* suffix) const { return control<QPushButton>(suffix); }

    // Shows the window and makes it the active one, so that focus is real.
    void showActive() {
        QWidget* form = term->Form();
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    }

    QWidget owner;
    VLumTerminal* term = nullptr;
};
