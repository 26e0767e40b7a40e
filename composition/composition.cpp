/*
 * Builds the companions of a station controller (station list, history recorder, alarm engine,
 * MQTT runner, web server, metrics endpoint and serial station) through a table of maker functions
 * that TComposition::Start calls in a fixed order. Each maker reads the options and the raw
 * pointers that earlier makers left on the composition, so the order matters: the alarm engine
 * needs the registry, and web and metrics read the history and the alarms. Start keeps each made
 * object in m_started and turns each maker's error into a terminal line. Stop destroys them newest
 * first and clears the matching pointer before each one goes.
 */
#include "composition.h"

#include "serial_station.h"
#include "alarms/alarm_engine.h"
#include "registry/station_registry.h"
#include "controller/station_controller.h"
#include "history/recorder/station_history_recorder.h"
#include "mqtt_runner.h"
#include "terminal/term_kind.h"
#include "web/metrics.h"
#include "web/web_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

namespace {

// The state directory systemd gives a service (the first, when it gives several).
QString stateDirectory() {
    // section(':', 0, 0) keeps the text before the first colon, so "/var/lib/a:/var/lib/b" gives
    // "/var/lib/a". An unset variable gives an empty string, which the history maker reads as no
    // state directory.
    return qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
}

// An alarm's change as one line: the service writes it to its output, the
// window to its terminal.
QString alarmLine(const alarms::AlarmEvent& event) {
    const alarms::Alarm& a = event.alarm;
    // The label is the key, followed by the station's name in brackets when it has one; key "1_x"
    // and station "Pump" give "1_x (Pump)".
    QString station = a.key;
    if (!a.station.isEmpty())
        station += QStringLiteral(" (") + a.station + u')';
    QString what;
    switch (event.kind) {
    case alarms::AlarmEvent::Kind::Acknowledged:
        what = QStringLiteral("acknowledged by ") + event.by;
        break;
    case alarms::AlarmEvent::Kind::Shelved:
        // shelvedUntil is in milliseconds since the epoch and is printed as an ISO date in UTC.
        what = QStringLiteral("shelved by %1 until %2: %3")
                   .arg(event.by,
                        QDateTime::fromMSecsSinceEpoch(a.shelvedUntil, QTimeZone::utc())
                            .toString(Qt::ISODate),
                        a.shelvedWhy);
        break;
    case alarms::AlarmEvent::Kind::Unshelved:
        what = QStringLiteral("unshelved by %1, now %2").arg(event.by, alarms::StateName(a.state));
        break;
    case alarms::AlarmEvent::Kind::Removed:
        what = QStringLiteral("removed from the station list");
        break;
    case alarms::AlarmEvent::Kind::Changed:
        what = alarms::StateName(a.state);
        break;
    }
    // The three-argument arg fills %1 to %3. The two later calls each fill the lowest marker left,
    // first %4 with the number and then %5, giving for example: ALARM 1_x (Pump) level "High"
    // priority 2: acknowledged by ann.
    return QStringLiteral("ALARM %1 %2 \"%3\" priority %4: %5")
        .arg(station, a.element, a.text)
        .arg(a.priority)
        .arg(what);
}

history::Event alarmEvent(const alarms::AlarmEvent& event) {
    history::Event e;
    const alarms::Alarm& a = event.alarm;
    // A changedAt of 0 counts as unset, and the event is then stamped with the current time.
    e.timeMs = a.changedAt ? a.changedAt : QDateTime::currentMSecsSinceEpoch();
    e.station = a.key;
    e.element = a.element;
    // The alarm's state is stored as its integer value, whatever the kind of event.
    e.value = int(a.state);
    switch (event.kind) {
    case alarms::AlarmEvent::Kind::Acknowledged:
        e.kind = history::EventKind::AlarmAcknowledged;
        e.detail = QStringLiteral("acknowledged by ") + event.by;
        break;
    case alarms::AlarmEvent::Kind::Shelved:
        e.kind = history::EventKind::AlarmShelved;
        e.detail = QStringLiteral("shelved by %1 for %2 s: %3")
                       .arg(event.by)
                       .arg((a.shelvedUntil - a.changedAt) / 1000)
                       .arg(a.shelvedWhy);
        break;
    case alarms::AlarmEvent::Kind::Unshelved:
        // Unshelving is stored under the same kind as shelving, and only the detail text tells
        // them apart.
        e.kind = history::EventKind::AlarmShelved;
        e.detail = QStringLiteral("unshelved by ") + event.by;
        break;
    case alarms::AlarmEvent::Kind::Changed:
    case alarms::AlarmEvent::Kind::Removed:
        // A removal shares the changed kind, and its detail shows "removed" where a state name
        // would be.
        e.kind = history::EventKind::AlarmChanged;
        e.detail = QStringLiteral("%1, priority %2, %3")
                       .arg(event.kind == alarms::AlarmEvent::Kind::Removed
                                ? QStringLiteral("removed")
                                : alarms::StateName(a.state))
                       .arg(a.priority)
                       .arg(a.text);
        break;
    }
    return e;
}

} // namespace

// One entry per thing that follows the controller, in the order they start.
// A maker returns what it made (null: off) and sets error when the options
// cannot work; what it made is kept even then.
struct TCompositionTable {
    using Maker = std::unique_ptr<QObject> (*)(TComposition& c, QString* error);

    // The station list first: the controller asks it for every station's
    // number from the first connection on. A list that cannot be read is an
    // error line, and the last good one (at the start: none) stays.
    static std::unique_ptr<QObject> stations(TComposition& c, QString*) {
        const TCompositionOptions& o = c.m_options;
        // With the station list off, m_registry stays null and the alarm maker then makes nothing.
        if (!o.Stations)
            return nullptr;
        auto list = std::make_unique<registry::StationRegistry>();
        registry::StationRegistry* raw = list.get();
        TStationController* controller = c.m_controller.get();
        // Using the controller as the context object ends the connection when the controller is
        // destroyed.
        QObject::connect(raw, &registry::StationRegistry::loadFailed, controller,
                         [controller](const QString& message) {
                             controller->AddTerminalLine(message, tkError);
                         });
        // A greeting given in the options wins. This is decided once, here, so the registry's
        // greeting is applied on each change only when none was given.
        const bool greetingGiven = !o.Controller.Greeting.isEmpty();
        QObject::connect(raw, &registry::StationRegistry::changed, controller,
                         [controller, raw, greetingGiven] {
                             QString error;
                             // A greeting the controller rejects becomes an error line, and the
                             // profiles are refreshed either way.
                             if (!greetingGiven &&
                                 !controller->SetGreeting(raw->Current().greeting, &error))
                                 controller->AddTerminalLine(error, tkError);
                             controller->RefreshProfiles();
                         });
        // The controller looks profiles up by host and identity through the registry. Stop empties
        // this source before the registry is destroyed.
        controller->SetProfileSource([raw](const QString& host, const QString& identity) {
            return raw->Profile(host, identity);
        });
        // The connections are made before Open, so any signal Open emits already reaches the
        // controller.
        raw->Open(o.StationsFile.isEmpty() ? registry::StationRegistry::DefaultPath()
                                           : o.StationsFile);
        // A raw pointer is kept for the other makers, while ownership goes to m_started through
        // the returned pointer.
        c.m_registry = raw;
        return list;
    }

    // Opens the station history and records what the controller reports.
    // A file that cannot be used is an error line from the recorder, and the
    // stations are polled without history.
    // A database (postgresql://) hands out the same sink and query as a
    // file; one whose URL or password cannot be used is a refusal.
    static std::unique_ptr<QObject> history(TComposition& c, QString* error) {
        const TCompositionOptions& o = c.m_options;
        if (!o.History)
            return nullptr;
        if (history::IsPostgresUrl(o.HistoryFile)) {
            QString why;
            std::optional<history::PostgresOptions> database =
                history::ParsePostgresUrl(o.HistoryFile, &why);
            // The password is read only when the URL parsed. A failure there resets the options,
            // so both failures take the single refusal path below.
            if (database && !history::ReadPostgresPassword(o.HistoryPasswordFile,
                                                           &database->password, &why))
                database.reset();
            // Setting error makes this a refusal, so Start with endAtRefusal stops here and
            // returns false.
            if (!database) {
                *error = QStringLiteral("History database cannot be used: %1. Brantle goes on "
                                        "polling without history.")
                             .arg(why);
                return nullptr;
            }
            database->retentionDays = o.HistoryDays;
            auto recorder = std::make_unique<TStationHistoryRecorder>(c.m_controller.get());
            // A failed Open returns null without setting error, so Start goes on and m_history
            // stays null.
            if (!recorder->Open(*database))
                return nullptr;
            c.m_history = recorder.get();
            return recorder;
        }
        history::StoreOptions store;
        store.retentionDays = o.HistoryDays;
        store.path = o.HistoryFile;
        if (store.path.isEmpty()) {
            // The default path is named after the program.
            QCoreApplication::setApplicationName(QStringLiteral("Brantle"));
            QCoreApplication::setOrganizationName(QStringLiteral("Lum"));
            // Without HOME, Qt takes the file-system root for the home folder.
            const bool hasHome = !qEnvironmentVariable("HOME").isEmpty();
            // With HOME set the program's default path is used; without HOME but with a state
            // directory the file goes to that directory as history.sqlite; with neither it falls
            // back to the default path.
            store.path = hasHome || stateDirectory().isEmpty()
                             ? history::HistoryStore::DefaultPath()
                             : stateDirectory() + QStringLiteral("/history.sqlite");
            // A folder is created only for these derived paths, never for a path given in the
            // options.
            store.createFolder = true;
        }
        auto recorder = std::make_unique<TStationHistoryRecorder>(c.m_controller.get());
        if (!recorder->Open(store))
            return nullptr;
        c.m_history = recorder.get();
        return recorder;
    }

    // After the history, which keeps every change of an alarm.
    static std::unique_ptr<QObject> alarmEngine(TComposition& c, QString*) {
        // Alarm rules come from the station list, so without a registry there is no engine and
        // m_alarms stays null.
        if (!c.m_registry)
            return nullptr;
        auto engine = std::make_unique<alarms::AlarmEngine>(c.m_controller.get(), c.m_registry);
        TStationController* controller = c.m_controller.get();
        TComposition* composition = &c;
        QObject::connect(engine.get(), &alarms::AlarmEngine::alarmChanged, controller,
                         [controller, composition](const alarms::AlarmEvent& event) {
                             // Only a change to the unacknowledged state counts as raised and
                             // becomes an error line; every other event is an info line.
                             const bool raised =
                                 event.kind == alarms::AlarmEvent::Kind::Changed &&
                                 event.alarm.state == alarms::AlarmState::Unacknowledged;
                             controller->AddTerminalLine(alarmLine(event), raised ? tkError : tkInfo);
                             // m_history is read through the composition each time an event
                             // arrives, so once Stop has cleared it events are no longer recorded.
                             if (composition->m_history)
                                 composition->m_history->Store().record(alarmEvent(event));
                         });
        c.m_alarms = engine.get();
        return engine;
    }

    static std::unique_ptr<QObject> mqtt(TComposition& c, QString* error) {
        // The runner is made whatever the options say, so m_mqtt is set once started even when no
        // broker runs.
        auto runner = std::make_unique<TMqttRunner>(c.m_controller.get(), c.m_options.Mqtt);
        // Both may be null when the station list is off.
        runner->SetAlarms(c.m_alarms);
        runner->SetStations(c.m_registry);
        // Start's error goes back to Start in Composition, but the runner is returned and kept
        // even then.
        runner->Start(error);
        c.m_mqtt = runner.get();
        return runner;
    }

    // After the history and the broker, whose state it shows. How long a
    // user waits after failed logins can be shortened for tests through
    // BRANTLE_WEB_LOGIN_DELAY_MS.
    static std::unique_ptr<QObject> web(TComposition& c, QString* error) {
        // The options are copied so that the environment override below does not change the stored
        // options.
        web::WebOptions o = c.m_options.Web;
        if (o.Address.isEmpty())
            return nullptr;
        bool ok = false;
        // ok is false when the variable is unset or not a number, and negative values are ignored;
        // "0" turns the delay off.
        const qint64 delay = qEnvironmentVariableIntValue("BRANTLE_WEB_LOGIN_DELAY_MS", &ok);
        if (ok && delay >= 0)
            o.LoginDelayMs = delay;
        // Without a history the server is given a null query.
        history::HistoryQuery* query = c.m_history ? &c.m_history->Store() : nullptr;
        auto server = std::make_unique<web::WebServer>(c.m_controller.get(), query, o);
        server->SetStations(c.m_registry, c.m_alarms);
        QStringList notes;
        // A refusal returns null, which destroys the server here, so m_web stays null.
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
        m->SetAlarms(c.m_alarms);
        TComposition* composition = &c;
        // The callback adds lines in the Prometheus text format. It reads m_history and m_mqtt
        // through the composition on every scrape, so after Stop clears them it reports 0.
        m->SetMore([composition](QByteArray& out) {
            TStationHistoryRecorder* history = composition->m_history;
            out += "# HELP brantle_history_queue_length Station history events waiting to be "
                   "written.\n# TYPE brantle_history_queue_length gauge\n";
            out += "brantle_history_queue_length " +
                   QByteArray::number(history ? history->Store().pendingCount() : 0) + '\n';
            // Counted by either storage: a full queue, or a database away
            // for longer than its buffer lasts.
            out += "# HELP brantle_history_dropped_total Station history events dropped because "
                   "the queue or buffer was full.\n# TYPE brantle_history_dropped_total counter\n";
            out += "brantle_history_dropped_total " +
                   QByteArray::number(history ? history->Store().droppedCount() : 0) + '\n';
            TMqttRunner* mqtt = composition->m_mqtt;
            const bool running = mqtt && mqtt->Running();
            // The bridge is asked only while the runner runs, so a stopped runner reports 0 for
            // both gauges.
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
        // When Start fails, the returned null destroys the Metrics object. No pointer to it is
        // kept on the composition.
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
        // A front end's own factory takes the place of the default AttachSerialStation.
        if (o.SerialStation)
            return o.SerialStation(o.SerialDevice, o.SerialBaud);
        return AttachSerialStation(*c.m_controller, o.SerialDevice, o.SerialBaud);
    }

    // The start order; Stop destroys in reverse, so the serial station goes first and the station
    // list last.
    static constexpr Maker makers[] = {stations, history, alarmEngine, mqtt, web, metrics, serial};
};

// m_options is declared before m_controller, so it has already been moved in when the controller
// reads its settings.
TComposition::TComposition(TCompositionOptions options)
    : m_options(std::move(options)),
      m_controller(std::make_unique<TStationController>(m_options.Controller)) {}

bool TComposition::Start(bool endAtRefusal) {
    for (const TCompositionTable::Maker make : TCompositionTable::makers) {
        QString error;
        // Each maker gets a fresh, empty error.
        std::unique_ptr<QObject> made = make(*this, &error);
        // What was made is kept even when the maker also reported an error.
        if (made)
            m_started.push_back(std::move(made));
        if (!error.isEmpty()) {
            m_controller->AddTerminalLine(error, tkError);
            // Objects made before the refusal stay in m_started, and Stop or the destructor
            // destroys them.
            if (endAtRefusal)
                return false;
        }
    }
    // True even when errors were reported, as long as endAtRefusal was false.
    return true;
}

void TComposition::Stop() {
    while (!m_started.empty()) {
        QObject* going = m_started.back().get();
        // Each pointer is cleared before its object is destroyed, so the alarm and metrics
        // callbacks that read them through the composition never see a destroyed object.
        if (going == m_history)
            m_history = nullptr;
        if (going == m_mqtt)
            m_mqtt = nullptr;
        if (going == m_alarms)
            m_alarms = nullptr;
        if (going == m_registry) {
            // The controller's profile source captured the registry, so it is emptied before the
            // registry goes.
            m_controller->SetProfileSource({});
            m_registry = nullptr;
        }
        if (going == m_web)
            m_web = nullptr;
        // pop_back destroys the object, newest first.
        m_started.pop_back();
    }
}
