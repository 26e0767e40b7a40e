// The MQTT settings page and the window's wiring: values shown and taken
// back, values that cannot work kept out, stored settings under the command
// line, and the bridge restarted when the page is confirmed.

#include "bridge/controller_bridge.h"
#include "controller/station_controller.h"
#include "form_mqtt_settings.h"
#include "mqtt_wiring.h"
#include "test_messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class MqttSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    }
    QTemporaryDir dir;
};

TEST_F(MqttSettingsTest, ThePageShowsTheOptionsAndTakesOnlyValuesThatCanWork) {
    TfrmMqttSettings page;
    bridge::MqttOptions shown;
    shown.url = QStringLiteral("mqtts://plant@broker:8883");
    shown.prefix = QStringLiteral("plant/a");
    shown.readOnly = true;
    page.SetOptions(shown);
    page.show();
    EXPECT_EQ(page.edtUrl->text(), shown.url);
    EXPECT_TRUE(page.chkReadOnly->isChecked());
    EXPECT_FALSE(page.chkDiscovery->isChecked());
    EXPECT_EQ(page.Options(), shown);

    const struct {
        QLineEdit* edit;
        QString text;
        const char* errorPart;
    } bad[] = {
        {page.edtUrl, QStringLiteral("http://broker"), "is not of the form"},
        {page.edtUrl, QStringLiteral("mqtt://plant:secret@broker"), "must not carry a password"},
        {page.edtPrefix, QStringLiteral("plant/+"), "must not contain"},
        {page.edtPasswordFile, dir.filePath(QStringLiteral("none")), "cannot be read"},
    };
    for (const auto& b : bad) {
        page.SetOptions(shown);
        b.edit->clear();
        QTest::keyClicks(b.edit, b.text);
        QTest::mouseClick(page.btnOk, Qt::LeftButton);
        EXPECT_TRUE(page.isVisible()) << b.errorPart;
        EXPECT_TRUE(page.lblError->isVisible()) << b.errorPart;
        EXPECT_TRUE(page.lblError->text().contains(QLatin1String(b.errorPart)))
            << page.lblError->text().toStdString();
    }
    page.SetOptions(shown);
    page.edtUrl->clear(); // off is a valid choice
    QTest::mouseClick(page.btnOk, Qt::LeftButton);
    EXPECT_FALSE(page.isVisible());
    EXPECT_EQ(page.result(), QDialog::Accepted);
}

TEST_F(MqttSettingsTest, TheCommandLineOverridesStoredSettingsAndThePageRestartsTheBridge) {
    bridge::MqttOptions stored;
    stored.url = QStringLiteral("mqtt://stored:1883");
    stored.prefix = QStringLiteral("stored/prefix");
    stored.readOnly = true;
    StoreMqttSettings(stored);
    bridge::MqttOptions given;
    given.url = QStringLiteral("mqtt://127.0.0.1:1");
    given.discovery = true;

    TStationController controller;
    QStringList lines;
    QObject::connect(&controller, &TStationController::terminalText,
                     [&](TStationLink*, const QString& text, int) { lines << text; });
    TMqttWiring wiring(&controller, given);
    EXPECT_EQ(wiring.Options().url, given.url);
    EXPECT_EQ(wiring.Options().prefix, stored.prefix);
    EXPECT_TRUE(wiring.Options().readOnly);
    EXPECT_TRUE(wiring.Options().discovery);

    // No broker listens on port 1: the bridge runs and keeps trying.
    testsupport::ExpectedMessage unreachable{QtWarningMsg,
                                             QRegularExpression(QStringLiteral("^MQTT"))};
    ASSERT_TRUE(wiring.Restart());
    EXPECT_TRUE(wiring.Running());
    EXPECT_TRUE(
        lines.join(u'\n').contains(QStringLiteral("MQTT bridge connecting to 127.0.0.1:1")));

    // The page, confirmed with the broker cleared, stores that and stops the bridge.
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* page = qobject_cast<TfrmMqttSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(page, nullptr);
        seen = page->edtUrl->text() == given.url;
        page->edtUrl->clear();
        QTest::mouseClick(page->btnOk, Qt::LeftButton);
    });
    EXPECT_TRUE(wiring.ShowSettings(nullptr));
    EXPECT_TRUE(seen) << "the page shows what runs";
    EXPECT_FALSE(wiring.Running());
    EXPECT_TRUE(LoadMqttSettings().url.isEmpty());
    EXPECT_EQ(LoadMqttSettings().prefix, stored.prefix);
}

} // namespace
