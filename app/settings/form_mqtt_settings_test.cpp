// The MQTT settings page and the window's wiring: values shown and taken
// back, values that cannot work kept out, stored settings under the command
// line, and the bridge restarted when the page is confirmed.

#include "bridge/controller_bridge.h"
#include "bridge/mqtt_test_broker.h"
#include "controller/station_controller.h"
#include "form_mqtt_settings.h"
#include "mqtt_wiring.h"
#include "test_messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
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
    shown.discoveryPrefix = QStringLiteral("automation");
    page.SetOptions(shown);
    page.show();
    EXPECT_EQ(page.edtUrl->text(), shown.url);
    EXPECT_EQ(page.edtDiscoveryPrefix->text(), shown.discoveryPrefix);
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
        {page.edtDiscoveryPrefix, QStringLiteral("home#"),
         "discovery prefix home# must not contain"},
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
    stored.discoveryPrefix = QStringLiteral("stored-automation");
    stored.readOnly = true;
    StoreMqttSettings(stored);
    EXPECT_EQ(LoadMqttSettings(), stored);
    bridge::MqttOptions given;
    given.url = QStringLiteral("mqtt://127.0.0.1:1");
    given.discovery = true;
    given.discoveryPrefix = QStringLiteral("given-automation");

    TStationController controller;
    QStringList lines;
    QObject::connect(&controller, &TStationController::terminalText,
                     [&](TStationLink*, const QString& text, int) { lines << text; });
    TMqttWiring wiring(&controller, given);
    EXPECT_EQ(wiring.Options().url, given.url);
    EXPECT_EQ(wiring.Options().prefix, stored.prefix);
    EXPECT_TRUE(wiring.Options().readOnly);
    EXPECT_TRUE(wiring.Options().discovery);
    EXPECT_EQ(wiring.Options().discoveryPrefix, given.discoveryPrefix);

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

TEST_F(MqttSettingsTest, ChangingOrStoppingTheBridgeNeverWaitsForABrokerThatDoesNotAnswer) {
    mqtttest::HangingListener hanging;
    mqtttest::HangingListener other;
    ASSERT_TRUE(hanging.hangs());
    ASSERT_TRUE(other.hangs());
    bridge::MqttOptions given;
    given.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(hanging.port());
    TStationController controller;
    TMqttWiring wiring(&controller, given);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    const auto ticking = [&] {
        const int before = ticks;
        return QTest::qWaitFor([&] { return ticks >= before + 5; }, 2000);
    };
    QElapsedTimer elapsed;
    ASSERT_TRUE(wiring.Restart());
    ASSERT_TRUE(ticking()) << "the bridge is in its connection attempt meanwhile";

    // The page moves the bridge to another broker that does not answer either.
    QTimer::singleShot(0, [&] {
        auto* page = qobject_cast<TfrmMqttSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(page, nullptr);
        page->edtUrl->setText(QStringLiteral("mqtt://127.0.0.1:%1").arg(other.port()));
        elapsed.start();
        QTest::mouseClick(page->btnOk, Qt::LeftButton);
    });
    EXPECT_TRUE(wiring.ShowSettings(nullptr));
    EXPECT_LT(elapsed.elapsed(), 250) << "confirming the page returns at once";
    EXPECT_TRUE(wiring.Running());
    ASSERT_TRUE(ticking());

    for (const char* step : {"restart", "stop"}) {
        elapsed.start();
        if (QLatin1String(step) == QLatin1String("restart"))
            EXPECT_TRUE(wiring.Restart());
        else
            wiring.Stop();
        EXPECT_LT(elapsed.elapsed(), 250) << step;
        ASSERT_TRUE(ticking()) << step;
    }
    EXPECT_FALSE(wiring.Running());
}

} // namespace
