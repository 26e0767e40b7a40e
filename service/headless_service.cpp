#include "headless_service.h"
#include "terminal/term_kind.h"

#include "comm/lum_tcp.h"

#include "eventloop/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

constexpr int MaxCharsPerLine = 500;
int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopAsked = 0;

// The event loop learns of the signal through the pipe. A stop also arms a
// deadline here, in the handler, so that it holds even when the loop never
// gets to the pipe (a start or a stop blocked in a library call).
void onSignal(int signal) {
    const int saved = errno;
    if (signal != SIGHUP && !g_stopAsked) {
        g_stopAsked = 1;
        ::alarm(THeadlessService::StopGraceSeconds);
    }
    const char b = char(signal);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

// A stop asked for is what the operator gets, cleanup or not: the process
// ends as a stopped service, with code 0.
void onStopOverdue(int) {
    static const char text[] =
        "brantle: the stop did not finish in time; exiting without waiting for the rest.\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(0);
}

} // namespace

// --- Log -------------------------------------------------------------------------------

THeadlessLog::THeadlessLog(std::FILE* out, const QString& fileName, std::int32_t maxLen,
                           const QString& folder, bool traffic)
    : m_fileName(fileName), m_maxLen(maxLen), m_rotating([](const QString& message) {
          // Called on the log's writer thread; standard error is safe there.
          std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
      }),
      m_out(out), m_traffic(traffic) {
    if (!fileName.isEmpty()) {
        // Opened here, before its writer starts, so that a service that
        // cannot write it says so among its first lines.
        if (!m_file.Open(fileName))
            m_openError = m_file.ErrorString();
        m_fileWriter = std::make_unique<TOutputWriter>();
    }
    if (out)
        m_outWriter = std::make_unique<TOutputWriter>([out] { std::fflush(out); });
    if (!folder.isEmpty()) {
        TTermRotatingLog::Settings settings;
        settings.folder = folder;
        settings.baseName = QStringLiteral("brantle");
        m_rotating.Start(settings);
    }
}

void THeadlessLog::Reopen(std::function<void(const QString& error)> done) {
    if (m_closed)
        return;
    m_rotating.Reopen();
    if (!m_fileWriter) {
        done({});
        return;
    }
    m_fileWriter->Post([this, done = std::move(done)] {
        m_file.Open(m_fileName);
        done(m_file.IsOpen() ? QString() : m_file.ErrorString());
    });
}

void THeadlessLog::Close() {
    if (m_closed)
        return;
    m_closed = true;
    if (m_fileWriter) {
        m_fileWriter->Post([this] { m_file.Close(); });
        m_fileWriter->Finish();
    }
    if (m_outWriter)
        m_outWriter->Finish();
    m_rotating.Stop();
}

bool THeadlessLog::IsEvent(int kind) {
    return kind == tkInfo || kind == tkError || kind == tkNavy || kind == tkMaroon || kind == tkSky;
}

void THeadlessLog::Add(QByteArrayView station, const char* data, qsizetype count, int kind) {
    if (count <= 0 || m_closed)
        return;
    const int k = std::min(kind, TermNoLine);
    const bool toOut = m_outWriter && (m_traffic || IsEvent(k));
    if (!toOut && !m_fileWriter && !m_rotating.IsRunning())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const std::uint32_t counter = m_counters.Next(k);
    if (m_rotating.IsRunning()) {
        TermRenderMessage(data, count, k, TTermLineState{}, QByteArray(),
                          std::numeric_limits<int>::max(), m_logRendered);
        m_rotating.AppendLatin1(now, station, m_logRendered.text.constData(),
                                m_logRendered.text.size());
    }
    // Traffic at the default output goes to the continuous log only: the
    // line with its header is not made for nobody.
    if (!toOut && !m_fileWriter)
        return;
    // The offset from UTC is asked for once a minute (it changes only on a
    // whole minute): asking is a look at the time zone file each time.
    const qint64 minute = now / 60000;
    if (minute != m_offsetMinute) {
        m_offsetMinute = minute;
        m_offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc()) * 1000;
    }
    const qint64 local = now + m_offsetMs;
    constexpr qint64 day = 86400000;
    const qint64 msecs = ((local % day) + day) % day;
    QByteArray header = TermLineHeader(counter, false, true, double(msecs) / day);
    if (!station.isEmpty())
        header.append('[').append(station).append("] ");
    TTermLineState line;
    TermRenderMessage(data, count, k, line, header, MaxCharsPerLine, m_rendered);
    m_rendered.text.append("\r\n", 2);
    if (m_fileWriter)
        m_fileWriter->Post([this, text = m_rendered.text] {
            if (m_file.IsOpen()) {
                m_file.Append(text);
                m_file.LimitSize(m_maxLen);
            }
        });
    if (toOut)
        m_outWriter->Post([out = m_out, text = m_rendered.text]() mutable {
            text.replace("\r\n", "\n");
            std::fwrite(text.constData(), 1, std::size_t(text.size()), out);
        });
}

// --- Service -----------------------------------------------------------------------------

namespace {

// The service's composition: the options' parts around a controller in
// fleet mode on the service's port.
TCompositionOptions serviceComposition(const THeadlessOptions& options) {
    TCompositionOptions composition = options.Composition;
    composition.Controller.ServerPort = options.ServerPort;
    composition.Controller.ReplyTimeoutMs = options.ReplyTimeoutMs;
    composition.Controller.Fleet = true;
    return composition;
}

} // namespace

THeadlessService::THeadlessService(const THeadlessOptions& options, std::FILE* out, QObject* parent)
    : QObject(parent), m_log(std::make_unique<THeadlessLog>(
                           out, options.LogFile, options.LogFileMaxLen, options.LogFolder,
                           options.Traffic)),
      m_port(options.ServerPort), m_composition(serviceComposition(options)),
      m_controller(&m_composition.Controller()) {
    connect(m_controller, &TStationController::terminalText, this,
            [this](TStationLink* station, const QString& text, int kind) {
                StringToCp1250(text, m_textBytes);
                line(station, m_textBytes.constData(), m_textBytes.size(), kind);
            });
    connect(m_controller, &TStationController::terminalData, this,
            [this](TStationLink* station, const char* data, int count, int kind) {
                line(station, data, count, kind);
            });
}

THeadlessService::~THeadlessService() {
    Shutdown();
}

void THeadlessService::line(TStationLink* station, const char* data, qsizetype count, int kind) {
    if (m_log)
        m_log->Add(station ? QByteArrayView(station->AddressLatin1()) : QByteArrayView(), data,
                   count, kind);
}

// A log file is extra output: without it the service still polls, and says
// so in the lines that do go out.
void THeadlessService::reportLogFile(const QString& error) {
    if (!error.isEmpty())
        m_controller->AddTerminalLine(QStringLiteral("Log file %1 cannot be written: %2. Brantle "
                                                     "goes on without it.")
                                          .arg(m_log->FileName(), error),
                                      tkError);
}

void THeadlessService::ReopenLogs() {
    // Back on this thread to say so: the controller's lines are not for the
    // writer's thread. Posts that find the service gone are dropped with it.
    m_log->Reopen([this](const QString& error) {
        QMetaObject::invokeMethod(
            this,
            [this, error] {
                reportLogFile(error);
                m_controller->AddTerminalLine(QStringLiteral("Log files reopened."), tkInfo);
            },
            Qt::QueuedConnection);
    });
}

bool THeadlessService::Start() {
    reportLogFile(m_log->FileError());
    // Checked before anything starts, so that a service that cannot listen
    // neither opens the history nor tells a broker it is online.
    const QHostAddress address = m_composition.Options().Controller.ListenAddress;
    const bool reusePort = m_composition.Options().Controller.ReusePort;
    if (!TStationController::ListenProblem(m_port, address, reusePort).isEmpty()) {
        m_controller->AddTerminalLine(
            TStationController::ListenFailedText(m_port, address, reusePort), tkError);
        return false;
    }
    if (!m_composition.Start(true))
        return false;
    return m_controller->Start();
}

void THeadlessService::Shutdown() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_controller->Stop();
    m_composition.Stop();
    const QByteArray last("Service stopped.");
    line(nullptr, last.constData(), last.size(), tkInfo);
    m_log->Close();
}

int THeadlessService::Run(int argc, char** argv, const THeadlessOptions& options) {
    // The main thread is the controller's here, and has no windows: the
    // epoll dispatcher keeps a wake-up's cost independent of the fleet size.
    if (QAbstractEventDispatcher* dispatcher = eventloop::CreateEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    struct sigaction overdue {};
    overdue.sa_handler = onStopOverdue;
    sigemptyset(&overdue.sa_mask);
    ::sigaction(SIGALRM, &overdue, nullptr);
    // A station that goes away while being written to must not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    THeadlessService service(options);
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buf[16];
        bool stop = false;
        bool reopen = false;
        for (ssize_t n; (n = ::read(g_signalPipe[0], buf, sizeof buf)) > 0;)
            for (ssize_t i = 0; i < n; ++i)
                (buf[i] == char(SIGHUP) ? reopen : stop) = true;
        if (stop) {
            service.Shutdown();
            QCoreApplication::exit(0);
        } else if (reopen) {
            service.ReopenLogs();
        }
    });
    if (!service.Start()) {
        service.Shutdown();
        return 1;
    }
    return QCoreApplication::exec();
}
