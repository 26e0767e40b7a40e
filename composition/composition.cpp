#include "composition.h"

#include "serial_station.h"
#include "controller/station_controller.h"
#include "history/recorder/station_history_recorder.h"
#include "mqtt_runner.h"
#include "terminal/term_kind.h"
#include "web/metrics.h"
#include "web/web_server.h"

#include <QCoreApplication>

namespace {

// The state directory systemd gives a service (the first, when it gives several).
QString stateDirectory() {
    return qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
}

} // namespace

// One entry per thing that follows the controller, in the order they start.
// A maker returns what it made (null: off) and sets error when the options
// cannot work; what it made is kept even then.
struct TCompositionTable {
    using Maker = std::unique_ptr<QObject> (*)(TComposition& c, QString* error);

    // Opens the station history and records what the controller reports.
    // A file that cannot be used is an error line from the recorder, and the
    // stations are polled without history.
    static std::unique_ptr<QObject> history(TComposition& c, QString*) {
        const TCompositionOptions& o = c.m_options;
        if (!o.History)
            return nullptr;
        history::StoreOptions store;
        store.retentionDays = o.HistoryDays;
        store.path = o.HistoryFile;
        if (store.path.isEmpty()) {
            // The default path is named after the program.
            QCoreApplication::setApplicationName(QStringLiteral("Brantle"));
            QCoreApplication::setOrganizationName(QStringLiteral("Lum"));
            // Without HOME, Qt takes the file-system root for the home folder.
            const bool hasHome = !qEnvironmentVariable("HOME").isEmpty();
            store.path = hasHome || stateDirectory().isEmpty()
                             ? history::HistoryStore::DefaultPath()
                             : stateDirectory() + QStringLiteral("/history.sqlite");
            store.createFolder = true;
        }
        auto recorder = std::make_unique<TStationHistoryRecorder>(c.m_controller.get());
        if (!recorder->Open(store))
            return nullptr;
        c.m_history = recorder.get();
        return recorder;
    }

    static std::unique_ptr<QObject> mqtt(TComposition& c, QString* error) {
        auto runner = std::make_unique<TMqttRunner>(c.m_controller.get(), c.m_options.Mqtt);
        runner->Start(error);
        c.m_mqtt = runner.get();
        return runner;
    }

    // After the history and the broker, whose state it shows. How long a
    // user waits after failed logins can be shortened for tests through
    // BRANTLE_WEB_LOGIN_DELAY_MS.
    static std::unique_ptr<QObject> web(TComposition& c, QString* error) {
        web::WebOptions o = c.m_options.Web;
        if (o.Address.isEmpty())
            return nullptr;
        bool ok = false;
        const qint64 delay = qEnvironmentVariableIntValue("BRANTLE_WEB_LOGIN_DELAY_MS", &ok);
        if (ok && delay >= 0)
            o.LoginDelayMs = delay;
        history::HistoryQuery* query = c.m_history ? &c.m_history->Store() : nullptr;
        auto server = std::make_unique<web::WebServer>(c.m_controller.get(), query, o);
        QStringList notes;
        if (!server->Start(error, &notes))
            return nullptr;
        for (const QString& note : std::as_const(notes))
            c.m_controller->AddTerminalLine(note, tkInfo);
        c.m_web = server.get();
        return server;
    }

    static std::unique_ptr<QObject> metrics(TComposition& c, QString* error) {
        const QString address = c.m_options.Web.MetricsAddress;
        if (address.isEmpty())
            return nullptr;
        auto metrics = std::make_unique<web::Metrics>(c.m_controller.get());
        web::Metrics* m = metrics.get();
        TComposition* composition = &c;
        m->SetMore([composition](QByteArray& out) {
            TStationHistoryRecorder* history = composition->m_history;
            out += "# HELP brantle_history_queue_length Station history events waiting to be "
                   "written.\n# TYPE brantle_history_queue_length gauge\n";
            out += "brantle_history_queue_length " +
                   QByteArray::number(history ? history->Store().pendingCount() : 0) + '\n';
            TMqttRunner* mqtt = composition->m_mqtt;
            const bool running = mqtt && mqtt->Running();
            const bool connected = running && mqtt->Bridge()->bridge().isConnected();
            out += "# HELP brantle_mqtt_connected 1 while the MQTT bridge is connected to its "
                   "broker.\n# TYPE brantle_mqtt_connected gauge\n";
            out += QByteArray("brantle_mqtt_connected ") + (connected ? "1" : "0") + '\n';
            out += "# HELP brantle_mqtt_enabled 1 while an MQTT bridge runs.\n"
                   "# TYPE brantle_mqtt_enabled gauge\n";
            out += QByteArray("brantle_mqtt_enabled ") + (running ? "1" : "0") + '\n';
        });
        auto server = new web::MetricsServer(m, m);
        QString note;
        if (!server->Start(address, error, &note))
            return nullptr;
        c.m_controller->AddTerminalLine(note, tkInfo);
        return metrics;
    }

    // Last, so that it goes first: the history and the broker see the line close.
    static std::unique_ptr<QObject> serial(TComposition& c, QString*) {
        const TCompositionOptions& o = c.m_options;
        if (o.SerialDevice.isEmpty())
            return nullptr;
        if (o.SerialStation)
            return o.SerialStation(o.SerialDevice, o.SerialBaud);
        return AttachSerialStation(*c.m_controller, o.SerialDevice, o.SerialBaud);
    }

    static constexpr Maker makers[] = {history, mqtt, web, metrics, serial};
};

TComposition::TComposition(TCompositionOptions options)
    : m_options(std::move(options)),
      m_controller(std::make_unique<TStationController>(m_options.Controller)) {}

bool TComposition::Start(bool endAtRefusal) {
    for (const TCompositionTable::Maker make : TCompositionTable::makers) {
        QString error;
        std::unique_ptr<QObject> made = make(*this, &error);
        if (made)
            m_started.push_back(std::move(made));
        if (!error.isEmpty()) {
            m_controller->AddTerminalLine(error, tkError);
            if (endAtRefusal)
                return false;
        }
    }
    return true;
}

void TComposition::Stop() {
    while (!m_started.empty()) {
        QObject* going = m_started.back().get();
        if (going == m_history)
            m_history = nullptr;
        if (going == m_mqtt)
            m_mqtt = nullptr;
        if (going == m_web)
            m_web = nullptr;
        m_started.pop_back();
    }
}
