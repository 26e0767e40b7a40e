#pragma once

#include "controller/command_request.h"
#include "controller/station_snapshot.h"
#include "web_options.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <array>
#include <functional>

class TStationController;
namespace alarms {
class AlarmEngine;
}

namespace web {

// What the controller's stream and results add up to, in the Prometheus
// text format. Label sets are bounded: command origins and results, no
// station labels.
class Metrics : public QObject {
    Q_OBJECT

public:
    // Upper bounds of the round-trip histogram, in seconds.
    static constexpr std::array<double, 9> RttBuckets{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

    explicit Metrics(TStationController* controller, QObject* parent = nullptr);

    // Appends what else runs beside the controller (history, broker).
    void SetMore(std::function<void(QByteArray& out)> more) { m_more = std::move(more); }
    // Counts its alarms by state and by priority (no station labels).
    void SetAlarms(alarms::AlarmEngine* engine);
    QByteArray Text() const;

private:
    void onChanged(const TStationSnapshot& s);
    void onResult(const TCommandResult& r);

    struct Totals {
        quint64 bytesIn = 0, bytesOut = 0, requests = 0, replies = 0, badFrames = 0,
                lateReplies = 0, timeouts = 0;
        void add(const TStationSnapshot& s);
    };

    QPointer<TStationController> m_controller;
    // Counters of the stations that have left, so that totals never fall.
    Totals m_departed;
    // Valid replies per station at its last snapshot: a snapshot with more
    // adds its last round-trip time to the histogram.
    QHash<TStationId, quint32> m_replies;
    std::array<quint64, RttBuckets.size()> m_rttBuckets{};
    quint64 m_rttCount = 0;
    double m_rttSum = 0;
    // Commands by origin and outcome (TCmdFailure; None is success).
    std::array<std::array<quint64, 8>, 6> m_commands{};
    std::function<void(QByteArray& out)> m_more;
    QPointer<alarms::AlarmEngine> m_alarms;
};

// /metrics on a listener of its own, without login and read-only.
class MetricsServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    MetricsServer(Metrics* metrics, QObject* parent = nullptr);
    bool Start(const QString& address, QString* error, QString* note);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Metrics* m_metrics;
};

} // namespace web
