#pragma once

#include "composition/composition.h"
#include "controller/station_controller.h"
#include "output_writer.h"
#include "terminal/log/term_rotating_log.h"
#include "terminal/term_log_file.h"
#include "terminal/term_render.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

struct THeadlessOptions {
    int ServerPort = 5700;
    int ReplyTimeoutMs = TCommandCycle::ReplyTimeoutMs;
    // Also written to this file, as the terminal writes its log.
    QString LogFile;
    std::int32_t LogFileMaxLen = 1000000;
    // The continuous log: every message with its date and time in rotating
    // files in this folder; empty for none.
    QString LogFolder;
    // Standard output carries every frame too (--traffic); otherwise only
    // events: connections, failures, alarms, the service's own state. The
    // log file and the continuous log keep everything either way.
    bool Traffic = false;
    // What follows the controller (station history, MQTT bridge, serial
    // station; the controller's own settings are the port and reply timeout
    // above, in fleet mode), started before the service listens; options that cannot
    // work end the service. Stopped at shutdown after the stations are
    // closed and before the last line, so that a bridge's "offline" and the
    // history's last rows come before "Service stopped.".
    TCompositionOptions Composition;
};

// Lines in the terminal's log format: a time header, the kind's prefix and
// the rendered text, CR LF at the end of each line. Every message makes a
// line of its own, so that stations' traffic never shares one. Lines are
// rendered on the caller's thread and written to standard output and the
// log file by a writer thread each, so that neither a reader who stops
// reading nor a slow disk holds up the caller; the continuous log has a
// writer of its own.
class THeadlessLog {
public:
    // out may be null (no standard output), the file name empty (no file),
    // the folder empty (no continuous log). Without traffic, standard output
    // gets the events only (IsEvent).
    THeadlessLog(std::FILE* out, const QString& fileName, std::int32_t maxLen,
                 const QString& folder = {}, bool traffic = true);
    ~THeadlessLog() { Close(); }

    // Why the log file could not be opened at the start, or empty when it
    // was (or none was asked for).
    QString FileError() const { return m_openError; }
    const QString& FileName() const { return m_fileName; }
    // Closes the log file and the continuous log's current file and opens
    // them again by name, so that after log rotation has moved them away new
    // files take their places. Lines added before go to the old file. done
    // gets why the log file cannot be opened again (empty when it was, or
    // when there is none); it runs on the file's writer thread.
    void Reopen(std::function<void(const QString& error)> done);
    // station: the station's address ("ip:port"), empty for the system's
    // own lines.
    void Add(QByteArrayView station, const char* data, qsizetype count, int kind);
    // Whether a line of this kind is an event (information, errors, the
    // verbatim kinds) rather than traffic (frames, bytes, a command's
    // progress), which at fleet scale is several lines per station and poll.
    static bool IsEvent(int kind);
    // Writes what is still queued and closes the files; later lines are
    // dropped.
    void Close();

private:
    QString m_fileName;
    QString m_openError;
    TTermLogFile m_file;
    std::int32_t m_maxLen;
    TTermLineCounters m_counters;
    // The local time's offset from UTC, asked for at this minute.
    qint64 m_offsetMinute = -1;
    qint64 m_offsetMs = 0;
    TTermRendered m_rendered;
    TTermRendered m_logRendered;
    TTermRotatingLog m_rotating;
    // After what they write to, so that they have finished before it goes.
    std::unique_ptr<TOutputWriter> m_outWriter;
    std::unique_ptr<TOutputWriter> m_fileWriter;
    std::FILE* m_out;
    bool m_traffic;
    bool m_closed = false;
};

// The controller without a display: fleet mode, terminal lines to standard
// output (and a log file), a clean stop on SIGTERM and SIGINT, the log files
// reopened on SIGHUP.
class THeadlessService : public QObject {
    Q_OBJECT

public:
    // How long a stop may take from SIGTERM or SIGINT before the process
    // ends without waiting for the rest (a broker or a disk that hangs).
    static constexpr unsigned StopGraceSeconds = 4;

    explicit THeadlessService(const THeadlessOptions& options, std::FILE* out = stdout,
                              QObject* parent = nullptr);
    ~THeadlessService() override;

    // False when the service cannot run: the port cannot be listened on, or
    // what follows the controller cannot work with its options; the reason
    // is a terminal line.
    bool Start();
    // Closes the stations, writes the last line and closes the log.
    void Shutdown();
    // Reopens the log files by name and says so in a line, once the log
    // file has been opened again (after the lines that came before).
    void ReopenLogs();
    TStationController& Controller() { return *m_controller; }

    // Runs the service under QCoreApplication until SIGTERM or SIGINT; the
    // exit code of the process: 0 after a stop, 1 when it could not start.
    static int Run(int argc, char** argv, const THeadlessOptions& options);

private:
    void line(TStationLink* station, const char* data, qsizetype count, int kind);
    void reportLogFile(const QString& error);

    std::unique_ptr<THeadlessLog> m_log;
    // A text line in the log's code page, its storage kept from line to line.
    QByteArray m_textBytes;
    int m_port;
    TComposition m_composition;
    TStationController* m_controller;
    bool m_stopped = false;
};
