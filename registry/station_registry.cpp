/*
 * Reads, validates, writes and watches the station list kept as JSON. Parse turns bytes into a
 * Registry through Reader objects that share one error string, so the first fault anywhere stops
 * the read and names its place, such as stations[2].alarms[0].element. Serialize writes a Registry
 * back over the raw JSON objects it was read from, so fields that are not modelled survive.
 * StationRegistry holds the current Registry, rereads its file once 100 ms pass without another
 * watcher event, keeps the last good list when a read fails, and runs its own output back through
 * Parse before writing it atomically.
 */
#include "station_registry.h"

#include "controller/station_controller.h"
#include "controller/station_key.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>


namespace registry {

namespace {

// True only when the whole name is X0..X3 or Y0..Y3, since the anchors reject X10 or aX0; the
// expression is built once and reused.
bool isElement(const QString& name) {
    static const QRegularExpression element(QStringLiteral("^[XY][0-3]$"));
    return element.match(name).hasMatch();
}

// Reads the fields of one object, noting the first fault with its place.
class Reader {
public:
    // The reader keeps a reference to object, so object must outlive it. Every reader in one Parse
    // call gets the same error string, so a fault noted by one is seen by all.
    Reader(const QJsonObject& object, QString place, QString* error)
        : m_object(object), m_place(std::move(place)), m_error(error) {}

    // A fault is any non-empty error, which is why Parse clears the error before it builds any
    // reader.
    bool failed() const { return !m_error->isEmpty(); }

    // Absent or null reads as empty text and is a fault only when required; any other JSON type is
    // a fault. On a fault the result is empty.
    QString text(const char* field, bool required = false) {
        const QJsonValue v = m_object.value(QLatin1String(field));
        if (v.isUndefined() || v.isNull()) {
            if (required)
                fail(field, QStringLiteral("is missing"));
            return {};
        }
        if (!v.isString()) {
            fail(field, QStringLiteral("must be text"));
            return {};
        }
        return v.toString();
    }

    // Absent or null gives fallback without a fault. Otherwise the value must be a JSON number
    // with no fraction inside low..high inclusive: with 0..255, 7 gives 7, while 2.5 (qint64 makes
    // it 2, which differs), 300 or "7" note a fault and give fallback.
    int number(const char* field, int fallback, int low, int high) {
        const QJsonValue v = m_object.value(QLatin1String(field));
        if (v.isUndefined() || v.isNull())
            return fallback;
        const double d = v.toDouble(-1e300);
        if (!v.isDouble() || d != double(qint64(d)) || d < low || d > high) {
            fail(field, QStringLiteral("must be a whole number from %1 to %2").arg(low).arg(high));
            return fallback;
        }
        return int(d);
    }

    // Keeps only the first fault; later calls on this reader or any reader sharing the error do
    // nothing. The message is place, field and what, e.g. "stations[0].number must be a whole
    // number from 0 to 255".
    void fail(const char* field, const QString& what) {
        if (failed())
            return;
        *m_error = m_place + u'.' + QLatin1String(field) + u' ' + what;
    }

private:
    const QJsonObject& m_object;
    QString m_place;
    QString* m_error;
};

} // namespace

// Two passes. An entry with the given identity wins, even when another entry has host as its
// address. Only entries without an id are matched by address, an empty address never matches, and
// an empty identity skips the first pass.
const Entry* Registry::Find(const QString& host, const QString& identity) const {
    if (!identity.isEmpty())
        for (const Entry& e : entries)
            if (e.id == identity)
                return &e;
    for (const Entry& e : entries)
        if (e.id.isEmpty() && !e.address.isEmpty() && e.address == host)
            return &e;
    return nullptr;
}

// A key that yields an identity is matched only against the entries' ids through
// station_key::Identity. When none match, the result is null and there is no fallback to the
// address.
const Entry* Registry::FindByKey(const QString& key) const {
    const QString identity = station_key::IdentityOf(key);
    if (!identity.isEmpty()) {
        for (const Entry& e : entries)
            if (station_key::Identity(e.id) == key)
                return &e;
        return nullptr;
    }
    const QString host = key.section(u'_', 1);
    for (const Entry& e : entries)
        if (e.id.isEmpty() && !e.address.isEmpty() && station_key::Host(e.address) == host)
            return &e;
    return nullptr;
}

std::optional<Registry> Parse(const QByteArray& json, QString* error) {
    // Readers treat a non-empty error as a fault already noted, so it must start empty.
    error->clear();
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at byte %2").arg(parse.errorString()).arg(parse.offset);
        return std::nullopt;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("must be an object with a \"stations\" list");
        return std::nullopt;
    }
    Registry out;
    // Kept whole so Serialize can write back top-level fields that are not modelled.
    out.raw = doc.object();
    Reader top(out.raw, QStringLiteral("top level"), error);
    out.greeting = top.text("greeting");
    // An empty greeting means none and is not compiled; a non-empty one must compile or the read
    // fails.
    if (!out.greeting.isEmpty() && !QRegularExpression(out.greeting).isValid())
        top.fail("greeting", QStringLiteral("is not a valid regular expression"));
    const QJsonValue stations = out.raw.value(QStringLiteral("stations"));
    // A missing stations field is an empty list, so "{}" reads as a list with no entries.
    if (!stations.isUndefined() && !stations.isArray())
        top.fail("stations", QStringLiteral("must be a list"));
    if (top.failed())
        return std::nullopt;
    const QJsonArray list = stations.toArray();
    QHash<QString, int> seen;
    // Entries are read in file order, and the first fault ends the whole read with no partial
    // result.
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString place = QStringLiteral("stations[%1]").arg(i);
        if (!list[i].isObject()) {
            *error = place + QStringLiteral(" must be an object");
            return std::nullopt;
        }
        Entry e;
        e.raw = list[i].toObject();
        Reader r(e.raw, place, error);
        e.address = r.text("address");
        e.id = r.text("id");
        // Checked only when address and id read without a type fault, so a type fault is the one
        // reported.
        if (!r.failed() && e.address.isEmpty() && e.id.isEmpty())
            r.fail("address", QStringLiteral("or id is needed to match a station"));
        e.number = r.number("number", 1, 0, 255);
        e.name = r.text("name");
        e.location = r.text("location");
        e.notes = r.text("notes");
        // At most 30 days in seconds, 2592000; 0, also when absent, means no offline alarm.
        e.offlineAfterS = r.number("offline_after_s", 0, 0, 30 * 24 * 3600);
        e.offlinePriority = r.number("offline_priority", 2, 1, 4);
        e.failedCommands = r.number("failed_commands", 0, 0, 1000);
        e.failedCommandsPriority = r.number("failed_commands_priority", 3, 1, 4);
        const QJsonValue labels = e.raw.value(QStringLiteral("labels"));
        if (!labels.isUndefined() && !labels.isObject())
            r.fail("labels", QStringLiteral("must be an object"));
        const QJsonObject labelObject = labels.toObject();
        // Stops at the first bad label. A labels value of the wrong type has already failed r, so
        // the loop does not run on it. The key shown in the message is cut to 40 characters.
        for (auto it = labelObject.begin(); it != labelObject.end() && !r.failed(); ++it) {
            if (!isElement(it.key()) || !it.value().isString())
                r.fail("labels", QStringLiteral("\"%1\" must name X0..X3 or Y0..Y3 with a text")
                                     .arg(it.key().left(40)));
            else
                e.labels.insert(it.key(), it.value().toString());
        }
        const QJsonValue alarms = e.raw.value(QStringLiteral("alarms"));
        if (!alarms.isUndefined() && !alarms.isArray())
            r.fail("alarms", QStringLiteral("must be a list"));
        const QJsonArray alarmList = alarms.toArray();
        // The loop checks r.failed() because a fault noted by ar shares the error, also fails r
        // and ends the loop; the check after the loop then returns it.
        for (qsizetype j = 0; j < alarmList.size() && !r.failed(); ++j) {
            const QString alarmPlace = place + QStringLiteral(".alarms[%1]").arg(j);
            if (!alarmList[j].isObject()) {
                *error = alarmPlace + QStringLiteral(" must be an object");
                return std::nullopt;
            }
            const QJsonObject a = alarmList[j].toObject();
            Reader ar(a, alarmPlace, error);
            AlarmRule rule;
            // element is the only required alarm field. value is 0 or 1 with 1 by default, and
            // priority is 1..4 with 2 by default.
            rule.element = ar.text("element", true);
            if (!ar.failed() && !isElement(rule.element))
                ar.fail("element", QStringLiteral("must be X0..X3 or Y0..Y3"));
            rule.value = ar.number("value", 1, 0, 1);
            rule.priority = ar.number("priority", 2, 1, 4);
            rule.text = ar.text("text");
            // Labels are read before alarms so that a missing text can take the element's label,
            // else the element name. With labels {"X0": "Door open"}, an X0 rule reads "Door open"
            // and an X2 rule reads "X2".
            if (rule.text.isEmpty())
                rule.text = e.labels.value(rule.element, rule.element);
            e.alarms.append(rule);
        }
        // Catches a fault from any field, label or alarm, since all of them land in the shared
        // error.
        if (r.failed())
            return std::nullopt;
        // An entry with an id is unique by id and its address is ignored here, so entries with
        // different ids may share an address; entries without an id are unique by address. For two
        // entries with address "a", the second gives "stations[1] has the same address a as
        // stations[0]".
        const QString match = e.id.isEmpty() ? QStringLiteral("address ") + e.address
                                             : QStringLiteral("id ") + e.id;
        if (seen.contains(match)) {
            *error = place + QStringLiteral(" has the same %1 as stations[%2]").arg(match).arg(seen[match]);
            return std::nullopt;
        }
        seen.insert(match, int(i));
        out.entries.append(e);
    }
    return out;
}

QByteArray Serialize(const Registry& registry) {
    // Starts from the raw objects so unknown fields stay, then overwrites or removes each modelled
    // field. An empty greeting is removed rather than written as empty text.
    QJsonObject top = registry.raw;
    if (registry.greeting.isEmpty())
        top.remove(QStringLiteral("greeting"));
    else
        top.insert(QStringLiteral("greeting"), registry.greeting);
    QJsonArray list;
    for (const Entry& e : registry.entries) {
        QJsonObject o = e.raw;
        // Writes the field when keep is true and removes it otherwise, so an emptied field leaves
        // the file instead of keeping its old value.
        const auto put = [&o](const char* field, const QJsonValue& value, bool keep) {
            if (keep)
                o.insert(QLatin1String(field), value);
            else
                o.remove(QLatin1String(field));
        };
        put("address", e.address, !e.address.isEmpty());
        put("id", e.id, !e.id.isEmpty());
        // number is always written, also when it is the default 1.
        put("number", e.number, true);
        put("name", e.name, !e.name.isEmpty());
        put("location", e.location, !e.location.isEmpty());
        put("notes", e.notes, !e.notes.isEmpty());
        // Built fresh from labels, so a label removed from the entry is also gone from the file.
        QJsonObject labels;
        for (auto it = e.labels.cbegin(); it != e.labels.cend(); ++it)
            labels.insert(it.key(), it.value());
        put("labels", labels, !labels.isEmpty());
        put("offline_after_s", e.offlineAfterS, e.offlineAfterS > 0);
        put("failed_commands", e.failedCommands, e.failedCommands > 0);
        QJsonArray alarms;
        // Alarms are paired with the file's old alarm objects by position, so unknown fields of
        // the j-th old alarm stay on the j-th rule. Rules past the old count start from an empty
        // object.
        const QJsonArray oldAlarms = e.raw.value(QStringLiteral("alarms")).toArray();
        for (qsizetype j = 0; j < e.alarms.size(); ++j) {
            const AlarmRule& rule = e.alarms[j];
            QJsonObject a = j < oldAlarms.size() ? oldAlarms[j].toObject() : QJsonObject();
            a.insert(QStringLiteral("element"), rule.element);
            a.insert(QStringLiteral("value"), rule.value);
            a.insert(QStringLiteral("priority"), rule.priority);
            a.insert(QStringLiteral("text"), rule.text);
            alarms.append(a);
        }
        put("alarms", alarms, !alarms.isEmpty());
        list.append(o);
    }
    // Always written, also as an empty list.
    top.insert(QStringLiteral("stations"), list);
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

// Any watcher event restarts the single-shot timer, so a burst of events during one save leads to
// a single Reload 100 ms after the last event.
StationRegistry::StationRegistry(QObject* parent)
    : QObject(parent), m_watcher(new QFileSystemWatcher(this)), m_settle(new QTimer(this)) {
    // An editor writes a file in several steps; read it once they are done.
    m_settle->setSingleShot(true);
    m_settle->setInterval(100);
    connect(m_settle, &QTimer::timeout, this, [this] { Reload(); });
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_settle, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_settle,
            qOverload<>(&QTimer::start));
}

StationRegistry::~StationRegistry() = default;

QString StationRegistry::DefaultPath() {
    // Only the first entry of a colon-separated STATE_DIRECTORY is used, and only when HOME is
    // empty.
    const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (qEnvironmentVariable("HOME").isEmpty() && !state.isEmpty())
        return state + QStringLiteral("/stations.json");
    // These set the application-wide names that AppConfigLocation builds its folder from, and they
    // stay set for the rest of the process.
    QCoreApplication::setApplicationName(QStringLiteral("Brantle"));
    QCoreApplication::setOrganizationName(QStringLiteral("Lum"));
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/stations.json");
}

bool StationRegistry::Open(const QString& path) {
    m_path = path;
    // Cleared so Reload parses the new path and emits changed even when its bytes equal what was
    // last read.
    m_lastRead.clear();
    const bool ok = Reload();
    watch();
    return ok;
}

void StationRegistry::watch() {
    // The folder too: an editor that saves by renaming a new file over the
    // old one leaves the watch on a file that is gone.
    const QFileInfo info(m_path);
    // Every file watch is dropped, and m_path is added again when it exists, because a watch on a
    // replaced file does not follow the new one. The folder is added only once; it reports the
    // file appearing or being renamed in.
    if (!m_watcher->files().isEmpty())
        m_watcher->removePaths(m_watcher->files());
    if (info.exists())
        m_watcher->addPath(m_path);
    if (m_watcher->directories().isEmpty() && info.dir().exists())
        m_watcher->addPath(info.absolutePath());
}

bool StationRegistry::Reload() {
    // Watching again first means a file that has just appeared or been replaced is watched for its
    // next change.
    watch();
    QFile file(m_path);
    QByteArray data;
    if (!file.exists()) {
        // A missing file reads as an empty list rather than as a fault.
        data = "{}";
    } else if (!file.open(QIODevice::ReadOnly)) {
        emit loadFailed(QStringLiteral("Station list %1 cannot be read: %2. The stations keep the "
                                       "list they had.")
                            .arg(m_path, file.errorString()));
        return false;
    } else {
        data = file.readAll();
    }
    // Events that leave the bytes as they were, such as a folder change for another file or the
    // event from Save's own write, end here without changed.
    if (data == m_lastRead)
        return true;
    QString error;
    std::optional<Registry> read = Parse(data, &error);
    if (!read) {
        // Cleared so that the next read is parsed even if it repeats the last good bytes, e.g.
        // when the good file is put back; the current list stays as it was.
        m_lastRead.clear();
        emit loadFailed(QStringLiteral("Station list %1: %2. The stations keep the list they had.")
                            .arg(m_path, error));
        return false;
    }
    m_lastRead = data;
    m_current = std::move(*read);
    emit changed();
    return true;
}

const Entry* StationRegistry::FindStation(const TStationController& controller,
                                          TStationId id) const {
    const TStationLink* link = controller.StationById(id);
    // Null when the controller has no connection with this id.
    return link ? Find(link->Address, link->Identity()) : nullptr;
}

TStationProfile StationRegistry::Profile(const QString& host, const QString& identity) const {
    TStationProfile profile;
    // When no entry matches, profile keeps TStationProfile's defaults and listed is not set.
    if (const Entry* e = Find(host, identity)) {
        profile.number = e->number;
        profile.name = e->name;
        profile.listed = true;
    }
    return profile;
}

bool StationRegistry::Save(const Registry& registry, QString* error) {
    const QByteArray data = Serialize(registry);
    QString parseError;
    // The output is read back through Parse, so a registry that would not load, e.g. one with a
    // duplicate address or an invalid greeting, is refused with Parse's message before the file is
    // touched.
    std::optional<Registry> check = Parse(data, &parseError);
    if (!check) {
        *error = parseError;
        return false;
    }
    // Creates the folder when a first save goes into a folder that does not exist yet.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    // QSaveFile writes to a temporary file and only commit replaces the target, so a short write
    // or a failed commit leaves the old file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("Station list %1 cannot be written: %2").arg(m_path, file.errorString());
        return false;
    }
    // Remembering the written bytes makes the watcher event from this save end at Reload's
    // unchanged check. m_current is the read-back list, whose raw objects match the file.
    m_lastRead = data;
    m_current = std::move(*check);
    // Watching again is needed because the commit replaced the file, or created it on a first
    // save.
    watch();
    emit changed();
    return true;
}

} // namespace registry
