/*
 * Turns the station controller's snapshot stream and command results into Prometheus text
 * exposition. Metrics connects to the controller's signals in its constructor and keeps running
 * state: per-station reply counts, a round-trip histogram, command counts by origin and result,
 * and the counters of stations that have left. Text() adds the live stations' counters to the
 * departed ones at the moment it is asked, then appends alarm counts and whatever the SetMore
 * callback writes. MetricsServer listens on its own address and answers only GET or HEAD on
 * /metrics with that text.
 */
#include "metrics.h"

#include "alarms/alarm_engine.h"
#include "controller/station_controller.h"
#include "controller/station_link.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>

namespace web {

namespace {

// Both tables are indexed by casting the enum value: OriginNames by TCommandOrigin, ResultNames by
// TCmdFailure with None at index 0 shown as "ok". Their sizes of 6 and 8 are the dimensions of
// m_commands.
const char* const OriginNames[] = {"panel", "terminal", "mqtt", "web", "alarm", "schedule"};
const char* const ResultNames[] = {"ok",        "no_reply", "bad_checksum", "error_digit",
                                   "bad_reply", "refused",  "station_left", "mode_switch"};

// Writes the HELP and TYPE lines that open one metric family.
void family(QByteArray& out, const char* name, const char* type, const char* help) {
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

// One sample line: the name, the labels in braces only when there are any, and the value with up
// to 15 significant digits. For example, name x, value 3 and labels a="b" give: x{a="b"} 3.
void sample(QByteArray& out, const char* name, double value, const QByteArray& labels = {}) {
    out += name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ' + QByteArray::number(value, 'g', 15) + '\n';
}

} // namespace

// Adds a snapshot's cumulative link counters into these totals.
void Metrics::Totals::add(const TStationSnapshot& s) {
    bytesIn += s.bytesIn;
    bytesOut += s.bytesOut;
    requests += s.requestsSent;
    replies += s.validReplies;
    badFrames += s.badFrames;
    lateReplies += s.lateReplies;
    timeouts += s.timeouts;
}

Metrics::Metrics(TStationController* controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
    // Both handlers run on the controller's signals. Nothing is counted before this object exists.
    connect(controller, &TStationController::stationChanged, this, &Metrics::onChanged);
    connect(controller, &TStationController::commandResult, this, &Metrics::onResult);
}

void Metrics::SetAlarms(alarms::AlarmEngine* engine) {
    m_alarms = engine;
}

// A station that leaves has its final counters folded into m_departed, so that the totals in
// Text() do not drop when it disconnects. Its reply count is forgotten, so a later station with
// the same id starts again from zero.
void Metrics::onChanged(const TStationSnapshot& s) {
    if (s.changed & TStationSnapshot::Left) {
        m_departed.add(s);
        m_replies.remove(s.id);
        return;
    }
    // operator[] inserts 0 for a station not seen before, so its first snapshot that has any valid
    // reply is counted.
    quint32& seen = m_replies[s.id];
    if (s.validReplies > seen) {
        // The stream is coalesced per event-loop turn: several replies in
        // one turn count as one observation of the last.
        const double seconds = s.lastRttMs / 1000.0;
        // Buckets are cumulative: a value counts in every bucket whose bound it does not exceed.
        // For example, 30 ms (0.03 s) raises the 7 buckets from 0.05 up to 5. A value above 5 s
        // raises only the count, which Text() writes as the +Inf bucket.
        for (std::size_t i = 0; i < RttBuckets.size(); ++i)
            if (seconds <= RttBuckets[i])
                ++m_rttBuckets[i];
        ++m_rttCount;
        m_rttSum += seconds;
    }
    // Stored even when the count went down, so a later increase is measured from the new value.
    seen = s.validReplies;
}

void Metrics::onResult(const TCommandResult& r) {
    const auto origin = std::size_t(r.request.origin);
    // A success is counted in the None column, index 0. A failure is counted by its reason.
    const auto result = std::size_t(r.ok ? TCmdFailure::None : r.reason);
    // Origins or reasons beyond the table are dropped rather than written out of bounds.
    if (origin < m_commands.size() && result < m_commands[origin].size())
        ++m_commands[origin][result];
}

QByteArray Metrics::Text() const {
    QByteArray out;
    // A copy, so departed totals stay unchanged while the connected stations' current counters are
    // added for this report only.
    Totals now = m_departed;
    int connected = 0;
    // After the controller is destroyed the QPointer is null: 0 stations are reported and only
    // departed totals remain.
    if (m_controller)
        for (TStationLink* link : m_controller->Stations()) {
            now.add(m_controller->Snapshot(*link));
            ++connected;
        }
    family(out, "brantle_stations_connected", "gauge", "Station connections open now.");
    sample(out, "brantle_stations_connected", connected);
    family(out, "brantle_commands_total", "counter",
           "Commands ended, by who asked (schedule: the polls) and outcome.");
    for (std::size_t o = 0; o < m_commands.size(); ++o)
        for (std::size_t r = 0; r < m_commands[o].size(); ++r)
            if (m_commands[o][r] || r == 0)
                sample(out, "brantle_commands_total", double(m_commands[o][r]),
                       QByteArray("origin=\"") + OriginNames[o] + "\",result=\"" + ResultNames[r] +
                           '"');
    const struct {
        const char* name;
        const char* help;
        quint64 value;
    } counters[] = {
        {"brantle_received_bytes_total", "Bytes received from stations.", now.bytesIn},
        {"brantle_sent_bytes_total", "Bytes sent to stations.", now.bytesOut},
        {"brantle_requests_sent_total", "Requests sent to stations, resends included.",
         now.requests},
        {"brantle_valid_replies_total", "Valid replies from stations.", now.replies},
        {"brantle_bad_frames_total", "Frames from stations that were not valid replies.",
         now.badFrames},
        {"brantle_late_replies_total", "Replies that came after their request was sent again.",
         now.lateReplies},
        {"brantle_timeouts_total", "Requests that got no reply in time.", now.timeouts},
        {"brantle_proxy_rejected_total",
         "Connections closed for their PROXY header: not from a trusted proxy, broken, or none "
         "in time.",
         m_controller ? m_controller->ProxyRejected() : 0},
    };
    for (const auto& c : counters) {
        family(out, c.name, "counter", c.help);
        sample(out, c.name, double(c.value));
    }
    family(out, "brantle_round_trip_seconds", "histogram",
           "Round-trip time of station replies (the last of each event-loop turn per station).");
    // Bucket bounds are written with 6 significant digits, which is enough for the values in
    // RttBuckets.
    for (std::size_t i = 0; i < RttBuckets.size(); ++i)
        sample(out, "brantle_round_trip_seconds_bucket", double(m_rttBuckets[i]),
               "le=\"" + QByteArray::number(RttBuckets[i], 'g', 6) + '"');
    // The +Inf bucket is the total count, which also covers replies slower than the last bound.
    sample(out, "brantle_round_trip_seconds_bucket", double(m_rttCount), "le=\"+Inf\"");
    sample(out, "brantle_round_trip_seconds_sum", m_rttSum);
    sample(out, "brantle_round_trip_seconds_count", double(m_rttCount));
    // Every state and priority always, so that a series does not vanish
    // when its count falls to zero.
    const alarms::AlarmSummary alarmCounts =
        m_alarms ? m_alarms->Summary() : alarms::AlarmSummary{};
    family(out, "brantle_alarms", "gauge", "Alarms with a rule, by state.");
    for (std::size_t i = 0; i < alarmCounts.byState.size(); ++i)
        sample(out, "brantle_alarms", alarmCounts.byState[i],
               "state=\"" + alarms::StateName(alarms::AlarmState(i)).toLatin1() + '"');
    family(out, "brantle_alarms_standing", "gauge",
           "Raised alarms (unacknowledged, acknowledged, returned-unacknowledged) by priority, "
           "1 most urgent.");
    for (std::size_t i = 0; i < alarmCounts.standingByPriority.size(); ++i)
        sample(out, "brantle_alarms_standing", alarmCounts.standingByPriority[i],
               "priority=\"" + QByteArray::number(qulonglong(i + 1)) + '"');
    if (m_more)
        m_more(out);
    return out;
}

MetricsServer::MetricsServer(Metrics* metrics, QObject* parent)
    : QAbstractHttpServer(parent), m_metrics(metrics) {}

// Writes either the error or the note, never both, and reports which by its return value.
bool MetricsServer::Start(const QString& address, QString* error, QString* note) {
    const std::optional<Endpoint> at = ParseEndpoint(address);
    // An unparsable address is treated like a failed listen. listen returns the port it bound, so
    // when port 0 was asked for, the note shows the one the system chose.
    const quint16 port = at ? listen(at->address, at->port) : 0;
    if (port == 0) {
        *error = QStringLiteral("Metrics on %1 FAILED: cannot listen there.").arg(address);
        return false;
    }
    // IPv6 hosts get brackets so the URL in the note can be used as it is.
    const QString host = at->address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + at->address.toString() + u']'
                             : at->address.toString();
    *note = QStringLiteral("Metrics listening on http://%1:%2/metrics").arg(host).arg(port);
    return true;
}

// Every request is answered here and true is returned each time. The path is checked before the
// method, so any method on another path gets 404.
bool MetricsServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder r = makeResponder(request, socket);
    if (request.url().path() != QStringLiteral("/metrics")) {
        r.write(QByteArray("not found\n"), "text/plain",
                QHttpServerResponder::StatusCode::NotFound);
        return true;
    }
    if (request.method() != QHttpServerRequest::Method::Get &&
        request.method() != QHttpServerRequest::Method::Head) {
        r.write(QByteArray("use GET\n"), "text/plain",
                QHttpServerResponder::StatusCode::MethodNotAllowed);
        return true;
    }
    // The content type is the Prometheus text exposition format, version 0.0.4.
    r.write(m_metrics->Text(), "text/plain; version=0.0.4; charset=utf-8");
    return true;
}

void MetricsServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    // A bare 404 with no body.
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace web
