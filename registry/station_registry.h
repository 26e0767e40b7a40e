#pragma once

#include "controller/command_request.h"
#include "controller/station_profile.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>
#include <optional>

class QFileSystemWatcher;
class TStationController;
class QTimer;

namespace registry {

// One alarm an entry asks for on an element: raised while the element reads
// value.
struct AlarmRule {
    QString element; // "X0".."X3", "Y0".."Y3"
    int value = 1;
    int priority = 2; // 1 most urgent .. 4
    QString text;

    bool operator==(const AlarmRule&) const = default;
};

// One station of the list. It matches a connection by its identity (the
// greeting's capture) when it has one, else by its address.
struct Entry {
    QString address;
    QString id;
    int number = 1;
    QString name;
    QString location;
    // What the operator wants the next one to know about the station.
    QString notes;
    // Element names ("X0", "Y1") to what the operator calls them.
    QHash<QString, QString> labels;
    // Offline after this long without a valid reply; 0: no offline alarm.
    int offlineAfterS = 0;
    int offlinePriority = 2;
    // A failed-commands alarm after this many failed commands in a row; 0: none.
    int failedCommands = 0;
    int failedCommandsPriority = 3;
    QVector<AlarmRule> alarms;
    // The entry as the file had it: fields this version does not know
    // survive a save.
    QJsonObject raw;
};

// The whole list, as read from one file.
struct Registry {
    QVector<Entry> entries;
    // Top-level "greeting": the expression a station's first bytes are
    // matched against; empty: none.
    QString greeting;
    QJsonObject raw;

    // The entry a connection matches: by identity first, then by address;
    // null when none.
    const Entry* Find(const QString& host, const QString& identity) const;
    // The entry of a station key ("id:4711" or "<number>_<host>").
    const Entry* FindByKey(const QString& key) const;
};

// Reads a list from JSON; on a fault, error names the place ("stations[2].number:
// ...") and nothing is returned.
std::optional<Registry> Parse(const QByteArray& json, QString* error);
// The list as JSON, keeping fields of the original it does not know.
QByteArray Serialize(const Registry& registry);

// The station list of a running Brantle: read from a file, read again when
// the file changes on disk (also when an editor replaces it), and kept as it
// was when a new version cannot be read. Lookups are by host and identity
// (what a connection knows) or by station key (what the stream and the
// broker carry).
class StationRegistry : public QObject {
    Q_OBJECT

public:
    explicit StationRegistry(QObject* parent = nullptr);
    ~StationRegistry() override;

    // Reads path and watches it. A missing file is an empty list, and the
    // list is read when it appears. False (and loadFailed) when it cannot be
    // read or has a fault; the list stays as it was.
    bool Open(const QString& path);
    // Reads the file again now.
    bool Reload();
    const QString& Path() const { return m_path; }
    const Registry& Current() const { return m_current; }

    const Entry* Find(const QString& host, const QString& identity) const {
        return m_current.Find(host, identity);
    }
    const Entry* FindByKey(const QString& key) const { return m_current.FindByKey(key); }
    // The entry of a connection of the controller, by its ID; null when the
    // connection is gone or no entry matches it.
    const Entry* FindStation(const TStationController& controller, TStationId id) const;
    // The controller's view of an entry.
    TStationProfile Profile(const QString& host, const QString& identity) const;

    // Writes the list to the file atomically (a reader sees the old file or
    // the new, never half of one) and takes it as current. Fields of the
    // file this version does not know are kept.
    bool Save(const Registry& registry, QString* error);

    // The default file: stations.json in the configuration folder, or in
    // the service's state directory when systemd gives one and there is no
    // HOME.
    static QString DefaultPath();

signals:
    // The list changed (read or saved).
    void changed();
    // The file could not be read; message names the file and the place.
    void loadFailed(const QString& message);

private:
    void watch();

    QString m_path;
    Registry m_current;
    QByteArray m_lastRead;
    QFileSystemWatcher* m_watcher;
    QTimer* m_settle;
};

} // namespace registry
