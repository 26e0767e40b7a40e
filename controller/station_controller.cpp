#include "station_controller.h"
#include "proxy_header.h"
#include "station_key.h"
#include "terminal/term_kind.h"

#include "comm/lum_tcp.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcController, "brantle.controller")

namespace {

QString lowerFirst(QString text) {
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

} // namespace

namespace {

// How often the fleet schedule looks at the clock at the least, so that a
// replaced tick clock is followed even without a deadline in reach. Every
// wake-up of the event loop costs time in proportion to the connections it
// watches (about 10 ms with 10,000), so an idle fleet wakes once a second.
constexpr int SchedulerPollMs = 1000;

qint64 wallNow() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// --- Link ----------------------------------------------------------------------

TStationLink::TStationLink(VLumTcp* owner, TStationController* controller)
    : VLumTcpClient(owner), m_controller(controller), m_cycle(*this) {
    m_id = ++controller->m_lastStationId;
    controller->m_byId.insert(m_id, this);
    m_cycle.runCommandCycle();
}

const TStationLink::Texts& TStationLink::texts() const {
    Texts& t = m_texts;
    if (t.port == Port && t.number == m_stationNumber && t.line == IsLine() &&
        t.address == Address && t.identity == m_identity)
        return t;
    t.address = Address;
    t.port = Port;
    t.identity = m_identity;
    t.number = m_stationNumber;
    t.line = IsLine();
    if (t.line) {
        t.addressText = Address;
    } else {
        // An IPv6 address goes in brackets, so that its port stays apart.
        const QString host = Address.contains(u':') ? u'[' + Address + u']' : Address;
        t.addressText = host + u':' + QString::number(Port);
    }
    t.addressLatin1 = t.addressText.toLatin1();
    t.key = !m_identity.isEmpty() ? station_key::Identity(m_identity)
                                  : station_key::Of(m_stationNumber, Address);
    return t;
}

QString TStationLink::AddressText() const {
    return texts().addressText;
}

const QByteArray& TStationLink::AddressLatin1() const {
    return texts().addressLatin1;
}

QString TStationLink::StationKey() const {
    return texts().key;
}

TStationLink::~TStationLink() {
    if (m_controller) {
        m_controller->m_byId.remove(m_id);
        m_controller->unschedule(this, m_owedDue);
        m_controller->unschedule(this, m_greetingDue);
        m_controller->unschedule(this, m_proxyDue);
        if (m_controller->m_watched == this)
            m_controller->m_watched = nullptr;
    }
}

// A station answers its requests in the order it got them, so its next
// frame is the reply to the oldest request it may still answer. A request
// stays on the list past its reply timeout, until its reply window ends:
// the reply to a request that was resent may come after the resend, and
// must not pass for the reply to whatever is sent next.
void TStationLink::noteSent(std::uint32_t seq, std::uint32_t now) {
    dropExpired(now);
    if (m_outstanding.size() >= MaxOutstanding)
        m_outstanding.remove(0);
    // Bytes handed in so far, also those of a read still being collected.
    m_outstanding.append({seq, now, qint64(m_stats.BytesIn), false});
    ++m_stats.RequestsSent;
}

void TStationLink::markLost(std::uint32_t seq) {
    for (Outstanding& o : m_outstanding)
        if (o.seq == seq)
            o.lost = true;
}

bool TStationLink::awaits(std::uint32_t seq) const {
    return std::any_of(m_outstanding.begin(), m_outstanding.end(),
                       [seq](const Outstanding& o) { return o.seq == seq && !o.lost; });
}

void TStationLink::dropExpired(std::uint32_t now) {
    const auto window = std::uint32_t(ReplyWindowTimeouts * m_controller->ReplyTimeoutMs());
    // Requests are listed in the order they went out.
    qsizetype expired = 0;
    while (expired < m_outstanding.size() && now - m_outstanding[expired].sentAt >= window)
        ++expired;
    m_outstanding.remove(0, expired);
}

bool TStationLink::owesEarlier(std::uint32_t seq) {
    if (m_outstanding.isEmpty())
        return false;
    dropExpired(toolkit::TickCount());
    // Only a request that timed out can be answered after a later one went
    // out. A reply still in flight for an earlier request that has not
    // timed out (another station answered it first) comes before the reply
    // to the next one, and replies are matched oldest first.
    return std::any_of(m_outstanding.begin(), m_outstanding.end(),
                       [seq](const Outstanding& o) { return o.seq != seq && o.lost; });
}

std::uint32_t TStationLink::owedForMs(std::uint32_t seq) const {
    const auto window = std::uint32_t(ReplyWindowTimeouts * m_controller->ReplyTimeoutMs());
    const std::uint32_t now = toolkit::TickCount();
    for (qsizetype i = m_outstanding.size() - 1; i >= 0; --i) {
        if (m_outstanding[i].seq == seq || !m_outstanding[i].lost)
            continue;
        const std::uint32_t age = now - m_outstanding[i].sentAt;
        return age < window ? window - age : 0;
    }
    return 0;
}

bool TStationLink::ReadyForNext() {
    return m_controller->clearFor(this, m_cycle.CurrentSeq());
}

void TStationLink::AddText(const QString& text, int kind) {
    emit m_controller->terminalText(this, text, kind);
}

bool TStationLink::WantsText() const {
    return m_controller->WantsText();
}

void TStationLink::SendRequest(const QByteArray& request) {
    if (m_controller->sendTo(this, request.constData(), int(request.size())))
        noteSent(m_cycle.CurrentSeq(), toolkit::TickCount());
}

void TStationLink::RestartReplyTimer() {
    m_controller->scheduleReply(this,
                                m_controller->now64() + quint64(m_controller->ReplyTimeoutMs()));
}

void TStationLink::ShowQueueCount(int count) {
    emit m_controller->queueCountChanged(this, count);
}

void TStationLink::onCommandDone(TCmd& cmd) {
    // The next command's send sets its own deadline; a command refused at
    // its queueing leaves the current one's deadline alone.
    if (!m_cycle.CurrentCommand())
        m_controller->unscheduleReply(this);
    m_controller->commandDone(this, cmd);
}

// --- Controller ----------------------------------------------------------------

TStationController::TStationController(const TStationControllerSettings& settings, QObject* parent)
    : QObject(parent), m_settings(settings), m_cycle(*this), m_fleet(settings.Fleet) {
    qRegisterMetaType<TStationSnapshot>();
    qRegisterMetaType<TCommandResult>();
    qRegisterMetaType<TCommandRequest>();
    m_tcp = new VLumTcp(this);
    m_tcp->setObjectName(QStringLiteral("VLumTcp1"));
    m_tcp->SetClientPort(0);
    m_tcp->OnStateChange = [this](QObject*, TCommState st) { onStateChange(st); };
    m_tcp->OnAdvancedReceiveData = [this](VLumCommunicationComponent*, QObject* ch, const void* b,
                                          std::uint16_t n) { onReceive(ch, b, n); };
    m_tcp->OnClientChange = [this](VLumTcp*, VLumTcpClient* c, VLumItemOperation op) {
        onClientChange(c, op);
    };
    m_tcp->OnCreateClient = [this](VLumTcp*, VLumTcpClient*& c, bool asClient) {
        onCreateClient(c, asClient);
    };
    m_tcp->OnError = [this](VLumTcp*, VLumTcpClient*& client, const QString& d, int) {
        onError(client, d);
    };

    tmrCmd = new toolkit::Timer(this);
    tmrCmd->setObjectName(QStringLiteral("tmrCmd"));
    tmrCmd->setEnabled(false);
    tmrCmd->OnTimer = [this] {
        tmrCmd->setEnabled(false);
        // Every station the request went to and that has not answered it
        // has timed out.
        const std::uint32_t seq = m_cycle.CurrentSeq();
        for (const auto& link : snapshot())
            if (link && link->awaits(seq)) {
                ++link->m_stats.Timeouts;
                link->markLost(seq);
            }
        m_cycle.ReplyTimedOut();
    };
    tmrIndicator = new toolkit::Timer(this);
    tmrIndicator->setObjectName(QStringLiteral("tmrIndicator"));
    tmrIndicator->setEnabled(false);
    tmrIndicator->setInterval(300);
    tmrIndicator->OnTimer = [this] { indicatorTick(); };

    m_scheduler = new QTimer(this);
    m_scheduler->setSingleShot(true);
    m_scheduler->setTimerType(Qt::PreciseTimer);
    connect(m_scheduler, &QTimer::timeout, this, [this] { runScheduler(); });
    m_lastTick = toolkit::TickCount();
    if (!m_settings.Greeting.isEmpty() && !SetGreeting(m_settings.Greeting))
        qCWarning(lcController) << "greeting expression not valid, no greeting looked for";
}

void TStationController::SetProfileSource(TStationProfileSource source) {
    m_profiles = std::move(source);
    RefreshProfiles();
}

void TStationController::RefreshProfiles() {
    for (TStationLink* link : Stations())
        applyProfile(link);
}

void TStationController::applyProfile(TStationLink* link) {
    TStationProfile profile = m_profiles ? m_profiles(link->Address, link->m_identity)
                                         : TStationProfile();
    // A frame carries the number as one byte.
    profile.number = std::clamp(profile.number, 0, 255);
    if (profile == link->m_profile)
        return;
    link->m_profile = profile;
    markChanged(link, TStationSnapshot::Profile);
}

bool TStationController::SetGreeting(const QString& pattern, QString* error) {
    QRegularExpression greeting(pattern);
    if (!greeting.isValid()) {
        if (error)
            *error = QStringLiteral("greeting expression \"%1\": %2 at offset %3")
                         .arg(pattern.left(200), greeting.errorString())
                         .arg(greeting.patternErrorOffset());
        return false;
    }
    m_greeting = pattern.isEmpty() ? QRegularExpression() : greeting;
    return true;
}

QByteArray TStationController::takeGreeting(TStationLink* link, const char* bytes, int count) {
    link->m_greeting.append(bytes, count);
    const auto give = [link] {
        link->m_awaitingGreeting = false;
        return std::exchange(link->m_greeting, QByteArray());
    };
    // A greeting comes at once or not at all: what comes after the time is
    // up is read as frames, also the rest of a greeting begun in time.
    if (toolkit::TickCount() - link->m_greetingSince >= std::uint32_t(m_settings.GreetingTimeoutMs))
        return give();
    // Latin-1 keeps one character per byte, so offsets are byte counts.
    const QString text = QString::fromLatin1(link->m_greeting);
    const QRegularExpressionMatch match =
        m_greeting.match(text, 0, QRegularExpression::PartialPreferCompleteMatch,
                         QRegularExpression::AnchorAtOffsetMatchOption);
    if (match.hasMatch()) {
        const QString identity =
            (m_greeting.captureCount() >= 1 ? match.captured(1) : match.captured(0)).trimmed();
        const qsizetype end = match.capturedEnd(0);
        link->m_greeting.remove(0, end);
        link->m_greetingTaken += end;
        if (!identity.isEmpty() && identity != link->m_identity) {
            link->m_identity = identity;
            emit terminalText(link,
                              QStringLiteral("Station at %1 is %2")
                                  .arg(link->AddressText(), station_key::Identity(identity)),
                              tkInfo);
            applyProfile(link);
            markChanged(link, TStationSnapshot::Key);
        }
        return give();
    }
    if (!match.hasPartialMatch() || link->m_greeting.size() >= m_settings.MaxGreetingBytes)
        return give();
    return {};
}

TStationController::~TStationController() {
    // Client changes are still reported while the component is torn down.
    m_destroying = true;
    m_scheduler->stop();
    m_lines.clear();
    delete m_tcp;
    m_tcp = nullptr;
}

QString TStationController::ListenProblem(int port, const QHostAddress& address, bool reusePort) {
    // The socket the server's listener makes: IPv6 for every address (taking
    // IPv4 too) unless the system has no IPv6, then IPv4.
    const bool everyAddress = address.protocol() == QAbstractSocket::AnyIPProtocol;
    const bool ipv4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool fellBack = false;
    if (fd < 0 && everyAddress && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fellBack = true;
    }
    if (fd < 0)
        return lowerFirst(QString::fromLocal8Bit(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv4 || fellBack) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(quint16(port));
        in->sin_addr.s_addr = htonl(fellBack ? INADDR_ANY : address.toIPv4Address());
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        if (!address.scopeId().isEmpty()) {
            bool numeric = false;
            const uint scope = address.scopeId().toUInt(&numeric);
            in6->sin6_scope_id =
                numeric ? scope : ::if_nametoindex(address.scopeId().toLocal8Bit());
        }
        const int v6only = everyAddress ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        length = sizeof *in6;
    }
    int error = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, 1) != 0)
        error = errno;
    ::close(fd);
    return error ? lowerFirst(QString::fromLocal8Bit(std::strerror(error))) : QString();
}

QString TStationController::ListenFailedText(int port, const QHostAddress& address, bool reusePort) {
    // The line as it always read, then why.
    QString text = QStringLiteral("TCP server on port %1 FAILED.").arg(port);
    QString problem = ListenProblem(port, address, reusePort);
    if (!problem.isEmpty()) {
        problem[0] = problem[0].toUpper();
        text += u' ' + problem + u'.';
    }
    return text;
}

bool TStationController::Start() {
    m_tcp->SetClientPort(0);
    m_tcp->SetClientHost(QString());
    m_tcp->SetServerPort(m_settings.ServerPort);
    m_tcp->SetServerAddress(m_settings.ListenAddress);
    m_tcp->SetReusePort(m_settings.ReusePort);
    const QString port = QString::number(m_tcp->ServerPort());
    const bool ok = m_tcp->StartServer();
    if (ok)
        AddText(QStringLiteral("TCP server on port ") + QString::number(m_tcp->ServerPort()) +
                    QStringLiteral(" started successfully."),
                tkInfo);
    else
        AddText(ListenFailedText(m_tcp->ServerPort(), m_settings.ListenAddress, m_settings.ReusePort), tkError);
    emit queueCountChanged(nullptr, m_cycle.QueueCount());
    m_cycle.SetState(TCommandCycle::stStart);
    m_cycle.runCommandCycle();
    armScheduler();
    return ok;
}

void TStationController::Stop() {
    if (m_tcp)
        m_tcp->StopServer();
}

std::vector<TStationLink*> TStationController::Stations() const {
    std::vector<TStationLink*> out;
    if (!m_tcp)
        return out;
    out.reserve(std::size_t(m_tcp->ClientCount()) + m_lines.size());
    for (const auto& line : m_lines)
        if (line->m_listed)
            out.push_back(line.get());
    for (int i = 0; i < m_tcp->ClientCount(); ++i)
        if (auto* link = dynamic_cast<TStationLink*>(m_tcp->GetClient(i));
            link && !link->m_awaitingProxy)
            out.push_back(link);
    return out;
}

std::vector<QPointer<TStationLink>> TStationController::snapshot() const {
    std::vector<QPointer<TStationLink>> out;
    for (TStationLink* link : Stations())
        out.emplace_back(link);
    return out;
}

int TStationController::StationCount() const {
    if (!m_tcp)
        return 0;
    int count = m_tcp->ClientCount() - m_awaitingProxy;
    for (const auto& line : m_lines)
        count += line->m_listed ? 1 : 0;
    return count;
}

// --- Line stations --------------------------------------------------------------

TStationLink* TStationController::AddLineStation(const QString& device,
                                                 std::function<bool(const char*, int)> send) {
    // The record is never listed in the TCP component; it only shares the
    // link's bookkeeping.
    auto line = std::make_unique<TStationLink>(m_tcp, this);
    line->Address = device;
    line->m_lineSend = std::move(send);
    m_lines.push_back(std::move(line));
    return m_lines.back().get();
}

void TStationController::LineStationChanged(TStationLink* station, bool open) {
    if (!station || !station->IsLine() || open == station->m_listed)
        return;
    if (open) {
        station->m_collector = TReplyCollector();
        station->m_stats = TStationLinkStats();
        station->m_closing = false;
        stationJoined(station);
    } else {
        stationLeft(station);
    }
    if (!m_destroying)
        emit stationCountChanged(StationCount());
}

void TStationController::LineStationReceived(TStationLink* station, const char* data, int count) {
    if (station && station->IsLine() && count > 0)
        onReceive(station, data, std::uint16_t(std::min(count, 0xFFFF)));
}

void TStationController::SetDelayIndex(int index) {
    index = std::clamp(index, 0, int(ActualizationDelays.size()) - 1);
    if (index == m_delayIndex)
        return;
    m_delayIndex = index;
    if (!m_fleet)
        return;
    // Stations waiting for their next actualization move to the new delay,
    // in the order of their countdowns' starts.
    std::vector<TStationLink*> waiting;
    for (TStationLink* link : Stations())
        if (link->m_actualizeDue)
            waiting.push_back(link);
    std::stable_sort(waiting.begin(), waiting.end(), [](const TStationLink* a, const TStationLink* b) {
        return a->m_delayStart < b->m_delayStart;
    });
    m_actualizeWaits.waits.clear();
    for (TStationLink* link : waiting)
        scheduleActualization(link, link->m_delayStart + delayMs());
    armScheduler();
}

quint64 TStationController::delayMs() const {
    return quint64(ActualizationDelays[std::size_t(m_delayIndex)]) * 1000;
}

void TStationController::SetFleet(bool fleet) {
    if (fleet == m_fleet)
        return;
    m_fleet = fleet;
    tmrCmd->setEnabled(false);
    tmrIndicator->setEnabled(false);
    failQueued();
    if (m_fleet) {
        for (TStationLink* link : Stations())
            Actualize(link);
    } else if (StationCount() > 0) {
        Actualize(nullptr);
    }
}

// Drops what the mode being left had queued: each waiting command fails, so
// its front end unlocks what it locked.
void TStationController::failQueued() {
    m_cycle.DropAll(TCmdFailure::ModeSwitch);
    for (TStationLink* link : Stations()) {
        link->m_cycle.DropAll(TCmdFailure::ModeSwitch);
        unscheduleReply(link);
        unscheduleActualization(link);
        // The requests already sent stay listed: their replies may still
        // come and must not answer the new mode's first commands.
        link->m_skippedSeq = 0;
    }
}

// --- TCP component handlers ---------------------------------------------------------

void TStationController::onStateChange(std::uint8_t state) {
    QString text;
    switch (state) {
    case CommStateFailed:
        text = QStringLiteral("Failed");
        break;
    case CommStateDisconnected:
        text = QStringLiteral("Disconnected");
        break;
    case CommStateConnected:
        text = QStringLiteral("Connected");
        break;
    case CommStateFirst:
        text = QStringLiteral("First");
        break;
    default:
        break;
    }
    AddText(QStringLiteral("TCP STATE CHANGE: ") + text, tkInfo);
}

void TStationController::onError(VLumTcpClient* client, const QString& desc) {
    // In fleet mode a connection's error is a line of its station.
    auto* link = m_fleet ? qobject_cast<TStationLink*>(client) : nullptr;
    emit terminalText(link, QStringLiteral("TCP ERROR: ") + desc, tkError);
}

void TStationController::onCreateClient(VLumTcpClient*& client, bool asClient) {
    AddText(QStringLiteral("TCP CREATE CLIENT"), tkInfo);
    if (!asClient)
        client = new TStationLink(m_tcp, this);
}

void TStationController::onClientChange(VLumTcpClient* client, int op) {
    auto* link = qobject_cast<TStationLink*>(client);
    QString opText;
    switch (op) {
    case vlioAdd:
        opText = QStringLiteral("Add");
        if (link)
            stationJoined(link);
        break;
    case vlioUpdate:
        opText = QStringLiteral("Update");
        break;
    case vlioRemove:
        opText = QStringLiteral("Remove");
        if (link)
            stationLeft(link);
        break;
    case vlioNone:
        opText = QStringLiteral("None");
        break;
    default:
        break;
    }
    emit terminalText(m_fleet ? link : nullptr,
                      QStringLiteral("TCP CLIENT CHANGE: addr=") +
                          QString::number(client->RemoteAddress()) + QStringLiteral(", op=") +
                          opText,
                      tkInfo);
    if (!m_destroying)
        emit stationCountChanged(StationCount());
}

void TStationController::stationJoined(TStationLink* link) {
    if (m_settings.ProxyProtocol && !link->IsLine() && !link->m_proxyRead) {
        // A peer that left before it was taken (a balancer's health check
        // connects and closes at once) has no address to judge or name.
        if (link->Address.isEmpty()) {
            link->m_closing = true;
            if (link->Socket())
                link->Socket()->Close();
            return;
        }
        // Only a balancer may speak for others; anybody else reaching the
        // port would pick the address it is known by.
        if (!trustedProxy(link->Address)) {
            rejectProxied(link, QStringLiteral("not from a trusted proxy"));
            return;
        }
        link->m_awaitingProxy = true;
        ++m_awaitingProxy;
        schedule(link, link->m_proxyDue, now64() + quint64(m_settings.ProxyHeaderTimeoutMs));
        return;
    }
    link->m_listed = true;
    link->m_connectedSince = wallNow();
    link->m_awaitingGreeting = !link->IsLine() && !m_greeting.pattern().isEmpty();
    link->m_greetingSince = toolkit::TickCount();
    link->m_greeting.clear();
    link->m_greetingTaken = 0;
    // The number its first requests carry comes from the station list.
    link->m_profile = TStationProfile();
    applyProfile(link);
    // A line that opens is polled at once, like a first station. A fleet
    // station that may still name itself is polled once it has, or once the
    // wait for its greeting is over: the entry its name matches may give it
    // another number.
    link->m_firstReadDeferred = m_fleet && link->m_awaitingGreeting;
    if (link->m_firstReadDeferred)
        schedule(link, link->m_greetingDue, now64() + quint64(m_settings.GreetingTimeoutMs));
    else if (m_fleet)
        Actualize(link);
    else if (StationCount() == 1 || link->IsLine())
        Actualize(nullptr);
    // The actualization may have lost the station already.
    if (link->m_listed) {
        markChanged(link, TStationSnapshot::Joined);
        emit stationAdded(link);
    }
    // A classic command held for busy stations can go to this one.
    resumeClassicLater();
}

TStationSnapshot TStationController::Snapshot(const TStationLink& link) const {
    TStationSnapshot out;
    out.id = link.m_id;
    out.key = link.StationKey();
    out.address = link.AddressText();
    out.host = link.Address;
    out.port = link.IsLine() ? 0 : quint16(link.Port);
    out.number = link.m_stationNumber;
    out.listed = link.m_listed;
    out.name = link.m_profile.name;
    out.requestNumber = link.m_profile.number;
    out.registered = link.m_profile.listed;
    out.identity = link.m_identity;
    out.inputs = link.m_inputs;
    out.outputs = link.m_outputs;
    out.inputsReadAt = link.m_inputsReadAt;
    out.outputsReadAt = link.m_outputsReadAt;
    const auto quality = [&link](bool failed, qint64 readAt) {
        if (failed)
            return TValueQuality::Failed;
        if (!readAt)
            return TValueQuality::Unknown;
        return link.m_listed ? TValueQuality::Fresh : TValueQuality::Stale;
    };
    for (std::size_t i = 0; i < 4; ++i) {
        out.inputQuality[i] = quality(link.m_inputFailed[i], link.m_inputsReadAt);
        out.outputQuality[i] = quality(link.m_outputFailed[i], link.m_outputsReadAt);
    }
    const TStationLinkStats& st = link.m_stats;
    out.connectedSince = link.m_connectedSince;
    out.bytesIn = st.BytesIn;
    out.bytesOut = st.BytesOut;
    out.requestsSent = st.RequestsSent;
    out.validReplies = st.ValidReplies;
    out.badFrames = st.BadFrames;
    out.lateReplies = st.LateReplies;
    out.timeouts = st.Timeouts;
    out.lastRttMs = st.LastRttMs;
    out.maxRttMs = st.MaxRttMs;
    out.meanRttMs = st.MeanRttMs;
    out.lastReplyAt = st.LastReplyAt;
    out.lastFailure = link.m_lastFailure;
    out.lastFailureShown = link.m_lastFailureShown;
    out.lastFailureAt = link.m_lastFailureAt;
    return out;
}

void TStationController::markChanged(TStationLink* link, std::uint32_t what) {
    // Nobody listens (a benchmark, a bare test): nothing to keep.
    if (!link || m_destroying || !m_changesWanted.load(std::memory_order_relaxed))
        return;
    const auto at = m_changeAt.constFind(link->m_id);
    PendingChange* change;
    if (at != m_changeAt.cend()) {
        change = &m_changes[*at];
        change->changed |= what;
    } else {
        m_changeAt.insert(link->m_id, m_changes.size());
        m_changes.push_back({link->m_id, what, std::nullopt});
        change = &m_changes.back();
    }
    // The snapshot is taken at the flush, from the record as it is then;
    // one that leaves is copied now, as its record may be gone by then.
    if (what & TStationSnapshot::Left)
        change->last = Snapshot(*link);
    if (!m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &TStationController::flushChanges, Qt::QueuedConnection);
    }
}

void TStationController::flushChanges() {
    m_flushQueued = false;
    std::vector<PendingChange> changes = std::exchange(m_changes, {});
    m_changeAt.clear();
    for (PendingChange& change : changes) {
        const TStationLink* link = m_byId.value(change.id);
        if (!link && !change.last)
            continue;
        TStationSnapshot snapshot = link ? Snapshot(*link) : *change.last;
        snapshot.changed = change.changed;
        snapshot.sequence = ++m_lastSnapshot;
        emit stationChanged(snapshot);
    }
}

void TStationController::resumeClassicLater() {
    if (m_fleet || m_destroying)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_fleet && m_cycle.CycleState() == TCommandCycle::stIdle &&
                m_cycle.QueueCount() > 0)
                m_cycle.runCommandCycle();
        },
        Qt::QueuedConnection);
}

void TStationController::stationLeft(TStationLink* link) {
    if (link->m_awaitingProxy) {
        link->m_awaitingProxy = false;
        --m_awaitingProxy;
        unschedule(link, link->m_proxyDue);
        if (!link->m_closing) {
            // The balancer gave up before it named the station.
            ++m_proxyRejected;
            emit terminalText(nullptr,
                              QStringLiteral("Connection from ") + link->AddressText() +
                                  QStringLiteral(" closed: it ended before its PROXY header"),
                              tkError);
        }
        return;
    }
    if (link->m_listed) {
        link->m_listed = false;
        unscheduleReply(link);
        unscheduleActualization(link);
        unschedule(link, link->m_owedDue);
        unschedule(link, link->m_greetingDue);
        link->m_outstanding.clear();
        link->m_skippedSeq = 0;
        if (m_watched == link)
            m_watched = nullptr;
        // Its own queue fails: nobody is left to answer it.
        link->m_cycle.DropAll(TCmdFailure::StationLeft);
        unscheduleReply(link);
        unscheduleActualization(link);
        markChanged(link, TStationSnapshot::Left);
        emit stationRemoved(link);
    }
    if (StationCount() == 0 && !m_fleet) {
        tmrIndicator->setEnabled(false);
        tmrIndicator->setInterval(100);
        emit countdownStopped(nullptr);
    }
    // The stations left may be clear, or none is left to wait for.
    resumeClassicLater();
}

void TStationController::onReceive(QObject* channel, const void* buffer, std::uint16_t count) {
    const auto* bytes = static_cast<const char*>(buffer);
    // Not qobject_cast: that reads the object's private part, one more place
    // in memory per reply that nothing else here needs.
    auto* link = dynamic_cast<TStationLink*>(channel);
    if (link && link->m_awaitingProxy) {
        takeProxyHeader(link, bytes, count);
        return;
    }
    if (link && !link->m_listed && m_settings.ProxyProtocol && !link->IsLine())
        return; // closed for its header; what the balancer still sent is nobody's
    emit terminalData(link, bytes, count, tkReceived);
    if (!link) {
        // The outgoing channel is never asked anything; its frames are only shown.
        m_mainCollector.Feed(bytes, count, [](const QByteArray&) {});
        return;
    }
    link->m_stats.BytesIn += count;
    link->m_withoutReply += count;
    markChanged(link, TStationSnapshot::Link);
    // The link outlives this call even when it is closed from here: the
    // component keeps a record it is delivering to until the delivery is
    // over, and a line station lives as long as the controller.
    if (link->m_awaitingGreeting) {
        const QByteArray rest = takeGreeting(link, bytes, count);
        if (!rest.isEmpty())
            collect(link, rest.constData(), rest.size());
        if (!link->m_awaitingGreeting)
            greetingDone(link);
    } else {
        collect(link, bytes, count);
    }
    if (m_settings.JunkLimit > 0 && link->m_withoutReply > m_settings.JunkLimit)
        closeConnection(link, QStringLiteral("%1 bytes without a reply").arg(link->m_withoutReply));
}

bool TStationController::trustedProxy(const QString& address) const {
    const QHostAddress peer(address);
    for (const auto& [network, length] : m_settings.TrustedProxies) {
        if (peer.isInSubnet(network, length))
            return true;
        // An IPv6 network may name IPv4 balancers in their mapped form.
        if (peer.protocol() == QAbstractSocket::IPv4Protocol &&
            network.protocol() == QAbstractSocket::IPv6Protocol &&
            QHostAddress(peer.toIPv6Address()).isInSubnet(network, length))
            return true;
    }
    return false;
}

void TStationController::rejectProxied(TStationLink* link, const QString& reason) {
    ++m_proxyRejected;
    if (link->m_awaitingProxy) {
        link->m_awaitingProxy = false;
        --m_awaitingProxy;
        unschedule(link, link->m_proxyDue);
    }
    closeConnection(link, reason);
}

void TStationController::takeProxyHeader(TStationLink* link, const char* bytes, int count) {
    link->m_proxyHeader.append(bytes, count);
    const proxy_header::Result header =
        proxy_header::Parse(link->m_proxyHeader.constData(), std::size_t(link->m_proxyHeader.size()));
    if (header.status == proxy_header::Status::Incomplete)
        return;
    if (header.status == proxy_header::Status::Invalid) {
        rejectProxied(link, QString::fromStdString(header.error));
        return;
    }
    const QByteArray rest = link->m_proxyHeader.mid(qsizetype(header.length));
    link->m_proxyHeader.clear();
    link->m_awaitingProxy = false;
    --m_awaitingProxy;
    unschedule(link, link->m_proxyDue);
    link->m_proxyRead = true;
    if (header.healthCheck) {
        // A balancer's health check (version 2 LOCAL) names no station and
        // sends nothing more: it is closed without a word.
        link->m_closing = true;
        if (link->Socket())
            link->Socket()->Close();
        return;
    }
    if (!header.local) {
        link->m_proxyAddress = link->AddressText();
        link->Address = QString::fromStdString(header.sourceAddress);
        link->Port = header.sourcePort;
        emit terminalText(nullptr,
                          QStringLiteral("Connection from proxy ") + link->m_proxyAddress +
                              QStringLiteral(" is station ") + link->AddressText(),
                          tkInfo);
    }
    QPointer<TStationLink> guard(link);
    stationJoined(link);
    emit stationCountChanged(StationCount());
    for (qsizetype at = 0; guard && link->m_listed && at < rest.size(); at += 0x8000)
        onReceive(link, rest.constData() + at, std::uint16_t(std::min<qsizetype>(0x8000, rest.size() - at)));
}

void TStationController::collect(TStationLink* link, const char* bytes, qsizetype count) {
    link->m_collector.Feed(bytes, std::size_t(count), [this, link](const QByteArray& frame) {
        if (link->m_listed)
            onFrame(link, frame);
    });
}

void TStationController::greetingDone(TStationLink* link) {
    unschedule(link, link->m_greetingDue);
    if (!link->m_firstReadDeferred || !link->m_listed || !m_fleet) {
        link->m_firstReadDeferred = false;
        return;
    }
    link->m_firstReadDeferred = false;
    Actualize(link);
}

void TStationController::greetingTimedOut(TStationLink* link) {
    link->m_awaitingGreeting = false;
    QPointer<TStationLink> guard(link);
    const QByteArray held = std::exchange(link->m_greeting, QByteArray());
    if (!held.isEmpty())
        collect(link, held.constData(), held.size());
    if (guard)
        greetingDone(link);
}

void TStationController::closeConnection(TStationLink* link, const QString& reason) {
    if (!link || !link->Socket() || link->m_closing)
        return;
    link->m_closing = true;
    emit terminalText(m_fleet ? link : nullptr,
                      QStringLiteral("Connection from ") + link->Address + u':' +
                          QString::number(link->Port) + QStringLiteral(" closed: ") + reason,
                      tkError);
    link->Socket()->Close();
}

void TStationController::onFrame(TStationLink* link, const QByteArray& frame) {
    TStationLinkStats& st = link->m_stats;
    const auto late = [&] {
        ++st.LateReplies;
        if (!ChecksumOk(frame))
            ++st.BadFrames;
    };
    // A reply answers the oldest request on its connection that may still
    // be answered.
    const std::uint32_t now = toolkit::TickCount();
    link->dropExpired(now);
    if (link->m_outstanding.isEmpty()) {
        late();
        return;
    }
    const TStationLink::Outstanding first = link->m_outstanding.front();
    // Bytes received are counted with the greeting, which the collector never saw.
    if (link->m_collector.Fed() + link->m_greetingTaken - frame.size() < first.sentAfterByte) {
        late();
        return;
    }
    link->m_outstanding.remove(0);
    link->m_withoutReply = 0;
    const std::uint32_t rtt = now - first.sentAt;
    st.LastRttMs = rtt;
    st.MaxRttMs = std::max(st.MaxRttMs, rtt);
    ++st.RttCount;
    st.MeanRttMs += (double(rtt) - st.MeanRttMs) / double(st.RttCount);

    TCommandCycle& cycle = cycleOf(link);
    if (first.seq != cycle.CurrentSeq() || !cycle.Waiting()) {
        late();
        // It may have been the last reply the station owed.
        if (!link->owesEarlier(cycle.CurrentSeq()))
            linkCleared(link);
        return;
    }
    // The answering connection is the one whose record the outcome updates.
    m_answering = link;
    m_answeringNumber = -1;
    if (ChecksumOk(frame)) {
        qsizetype pos = 2;
        m_answeringNumber = GetHexByte(frame, pos);
    }
    m_frameAccepted = false;
    cycle.FrameReceived(frame);
    if (!m_frameAccepted)
        ++st.BadFrames;
    m_answering = nullptr;
}

bool TStationController::clearFor(TStationLink* link, std::uint32_t seq) {
    if (!link->owesEarlier(seq)) {
        unschedule(link, link->m_owedDue);
        return true;
    }
    schedule(link, link->m_owedDue, now64() + link->owedForMs(seq));
    return false;
}

void TStationController::linkCleared(TStationLink* link) {
    unschedule(link, link->m_owedDue);
    TCommandCycle& cycle = cycleOf(link);
    if (cycle.CycleState() == TCommandCycle::stIdle && cycle.QueueCount() > 0) {
        cycle.runCommandCycle();
        return;
    }
    const std::uint32_t seq = cycle.CurrentSeq();
    if (m_fleet || !cycle.Waiting() || seq == 0 || link->m_skippedSeq != seq)
        return;
    // Every station gets every classic request, this one later than the rest.
    link->m_skippedSeq = 0;
    const QByteArray& request = cycle.CurrentCommand()->Request;
    if (sendTo(link, request.constData(), int(request.size())))
        link->noteSent(seq, toolkit::TickCount());
}

// --- Sending ----------------------------------------------------------------------

bool TStationController::sendTo(TStationLink* link, const char* data, int count) {
    if (!link->m_listed || link->m_closing)
        return false;
    if (link->IsLine()) {
        const bool sent = link->m_lineSend(data, count);
        if (sent) {
            link->m_stats.BytesOut += quint64(count);
            markChanged(link, TStationSnapshot::Link);
        }
        return sent;
    }
    const bool ok = m_tcp->SendToClient(link, data, count);
    if (ok) {
        link->m_stats.BytesOut += quint64(count);
        markChanged(link, TStationSnapshot::Link);
    }
    if (ok && m_settings.MaxPendingOutput > 0 &&
        link->PendingOutputSize() > m_settings.MaxPendingOutput) {
        closeConnection(link,
                        QStringLiteral("%1 sent bytes not taken").arg(link->PendingOutputSize()));
        return false;
    }
    return ok;
}

void TStationController::SendText(const char* data, int count) {
    m_tcp->SendBuffer(data, count);
    emit terminalData(nullptr, data, count, tkSent);
    for (const auto& link : snapshot())
        if (link)
            sendTo(link, data, count);
}

// --- Classic cycle host ----------------------------------------------------------

int TStationController::ClientCount() const {
    return StationCount();
}

void TStationController::AddText(const QString& text, int kind) {
    emit terminalText(nullptr, text, kind);
}

bool TStationController::WantsText() const {
    return m_textWanted.load(std::memory_order_relaxed);
}

void TStationController::connectNotify(const QMetaMethod& signal) {
    // Asking isSignalConnected at every exchange takes Qt's lock each
    // time; a flag set at the first connection is enough, as a listener
    // that goes away only leaves some lines made for nobody.
    if (signal == QMetaMethod::fromSignal(&TStationController::terminalText))
        m_textWanted.store(true, std::memory_order_relaxed);
    else if (signal == QMetaMethod::fromSignal(&TStationController::stationChanged))
        m_changesWanted.store(true, std::memory_order_relaxed);
}

void TStationController::SendRequest(const QByteArray& request) {
    m_tcp->SendString(request);
    const std::uint32_t seq = m_cycle.CurrentSeq();
    const std::uint32_t now = toolkit::TickCount();
    for (const auto& link : snapshot()) {
        if (!link)
            continue;
        // A station that may still answer an earlier request gets this one
        // when it has (linkCleared).
        if (!clearFor(link, seq)) {
            link->m_skippedSeq = seq;
            continue;
        }
        if (sendTo(link, request.constData(), int(request.size())))
            link->noteSent(seq, now);
    }
}

void TStationController::RestartReplyTimer() {
    tmrCmd->setEnabled(false);
    tmrCmd->setInterval(m_settings.ReplyTimeoutMs);
    tmrCmd->setEnabled(true);
}

void TStationController::ShowQueueCount(int count) {
    emit queueCountChanged(nullptr, count);
}

// The classic command goes to every station, those that still owe replies
// later: it can begin once one station is clear, or when none is connected
// (its sends then reach nobody, as without the hold).
bool TStationController::ReadyForNext() {
    const std::uint32_t seq = m_cycle.CurrentSeq();
    bool any = false;
    bool clear = false;
    for (TStationLink* link : Stations()) {
        any = true;
        clear |= clearFor(link, seq);
    }
    return !any || clear;
}

bool TStationController::AwaitingOtherReplies() const {
    const std::uint32_t seq = m_cycle.CurrentSeq();
    for (TStationLink* link : Stations())
        if (link != m_answering && link->m_listed && link->awaits(seq))
            return true;
    return false;
}

void TStationController::onCommandDone(TCmd& cmd) {
    // A command refused at its queueing (nobody connected) is not the one
    // whose reply the timer waits for; a finished current one is cleared first.
    if (!m_cycle.CurrentCommand())
        tmrCmd->setEnabled(false);
    commandDone(nullptr, cmd);
}

// --- Commands -----------------------------------------------------------------------

TCommandId TStationController::Request(const TCommandRequest& request) {
    TStationLink* station = m_fleet ? StationById(request.station) : nullptr;
    return enqueue(station, request);
}

TCommandId TStationController::enqueue(TStationLink* station, TCommandRequest request) {
    std::unique_ptr<TCmd> cmd;
    switch (request.action) {
    case TCommandAction::ReadInputs:
        cmd = std::make_unique<TCmdInGet>();
        break;
    case TCommandAction::ReadOutputs:
        cmd = std::make_unique<TCmdOutGet>();
        break;
    case TCommandAction::SwitchOutput: {
        auto set = std::make_unique<TCmdOutSet>();
        // An element out of range would trip the frame writer's assertion
        // later; it fails here instead, before it is sent.
        set->Element = {QByteArrayLiteral("Y"), request.output};
        set->Value = request.value ? 1 : 0;
        cmd = std::move(set);
        break;
    }
    }
    // Classic commands are for every station; a fleet request for a
    // station that has gone keeps its ID, so that its result names it.
    if (!m_fleet)
        station = nullptr;
    if (!m_fleet || station)
        request.station = station ? station->m_id : 0;
    // A fleet station's requests carry the number the station list gives
    // it; a classic request goes to every station under the default one.
    if (m_fleet && station)
        cmd->Station = station->m_profile.number;
    cmd->Id = ++m_lastCommandId;
    const TCommandId id = cmd->Id;
    keepRequest(station, id, request);
    emit commandQueued(station, request, id);
    const bool badOutput = request.action == TCommandAction::SwitchOutput &&
                           (request.output < 0 || request.output > 3);
    if (badOutput || (m_fleet && (!station || !station->m_listed))) {
        cmd->Success = false;
        cmd->Failure =
            !badOutput && request.station ? TCmdFailure::StationLeft : TCmdFailure::Refused;
        commandDone(station, *cmd);
        return id;
    }
    if (m_fleet)
        station->m_cycle.queueCommand(std::move(cmd));
    else
        m_cycle.queueCommand(std::move(cmd));
    return id;
}

void TStationController::Actualize(TStationLink* station, TCommandOrigin origin) {
    if (m_fleet) {
        if (!station || !station->m_listed)
            return;
        unscheduleActualization(station);
        if (station == m_watched)
            emit countdownStopped(station);
    } else {
        station = nullptr;
        tmrIndicator->setEnabled(false);
        emit countdownStopped(nullptr);
    }
    emit actualizationStarting(station);
    TCommandRequest request;
    request.origin = origin;
    request.action = TCommandAction::ReadInputs;
    enqueue(station, request);
    if (station && !station->m_listed)
        return;
    request.action = TCommandAction::ReadOutputs;
    enqueue(station, request);
}

void TStationController::recordOutcome(TStationLink* link, TCmd& cmd) {
    if (!link)
        return;
    const qint64 at = wallNow();
    if (auto* in = dynamic_cast<TCmdInGet*>(&cmd)) {
        if (cmd.Success) {
            link->m_inputs = in->States;
            link->m_inputsReadAt = at;
        }
        link->m_inputFailed.fill(!cmd.Success);
    } else if (auto* out = dynamic_cast<TCmdOutGet*>(&cmd)) {
        if (cmd.Success) {
            link->m_outputs = out->States;
            link->m_outputsReadAt = at;
        }
        link->m_outputFailed.fill(!cmd.Success);
    } else if (auto* set = dynamic_cast<TCmdOutSet*>(&cmd)) {
        const int n = set->Element.Number;
        if (n >= 0 && n < 4) {
            link->m_outputFailed[std::size_t(n)] = !cmd.Success;
            if (cmd.Success)
                link->m_outputs[std::size_t(n)] = set->Value;
        }
    }
    if (cmd.Success) {
        ++link->m_stats.ValidReplies;
        link->m_stats.LastReplyAt = at;
    } else {
        link->m_lastFailure = cmd.GetName() + QStringLiteral(": ") +
                              CommandFailureText(cmd.Failure, cmd.FailureDetail);
        link->m_lastFailureShown = cmd.GetName() + QStringLiteral(": ") +
                                   CommandFailureShownText(cmd.Failure, cmd.FailureDetail);
        link->m_lastFailureAt = at;
    }
    std::uint32_t changed = TStationSnapshot::Link;
    if (dynamic_cast<TCmdInGet*>(&cmd))
        changed |= TStationSnapshot::Inputs;
    else
        changed |= TStationSnapshot::Outputs;
    markChanged(link, changed);
}

void TStationController::commandDone(TStationLink* station, TCmd& cmd) {
    // Classic commands are answered by one of the stations; its record
    // keeps the outcome.
    TStationLink* record = station ? station : m_answering;
    if (cmd.Success && m_answering) {
        m_frameAccepted = true;
        // Only a reply that answered a command names the station: a frame
        // the command rejected may carry any number.
        if (m_answeringNumber >= 0 && m_answering->m_stationNumber != m_answeringNumber) {
            m_answering->m_stationNumber = m_answeringNumber;
            markChanged(m_answering, TStationSnapshot::Key);
        }
    }
    if (record || cmd.Success)
        recordOutcome(record, cmd);
    else
        // A classic command that nobody answered failed for every station.
        for (TStationLink* link : Stations())
            recordOutcome(link, cmd);
    emitResult(station, cmd);
    if (dynamic_cast<TCmdOutGet*>(&cmd))
        startCountdown(station);
}

void TStationController::keepRequest(TStationLink* station, TCommandId id,
                                      const TCommandRequest& request) {
    if (station)
        station->m_requests.append({id, request});
    else
        m_requests.insert(id, request);
}

TCommandRequest TStationController::takeRequest(TStationLink* station, TCommandId id) {
    if (!station)
        return m_requests.take(id);
    auto& kept = station->m_requests;
    // Commands finish in the order they were queued, but for one that
    // fails at its queueing while others wait.
    for (qsizetype i = 0; i < kept.size(); ++i)
        if (kept[i].id == id) {
            TCommandRequest request = std::move(kept[i].request);
            kept.remove(i);
            return request;
        }
    return {};
}

void TStationController::emitResult(TStationLink* station, TCmd& cmd) {
    TCommandResult result;
    result.id = cmd.Id;
    result.request = takeRequest(station, cmd.Id);
    result.ok = cmd.Success;
    if (m_answering && (cmd.Success || cmd.Failure != TCmdFailure::NoReply)) {
        result.answeredBy = m_answering->m_id;
        result.answeredKey = m_answering->StationKey();
    }
    if (cmd.Success) {
        if (auto* in = dynamic_cast<TCmdInGet*>(&cmd))
            result.values = in->States;
        else if (auto* out = dynamic_cast<TCmdOutGet*>(&cmd))
            result.values = out->States;
        result.text = QStringLiteral("done");
    } else {
        result.reason = cmd.Failure;
        result.detail = cmd.FailureDetail;
        result.text = CommandFailureText(result.reason, result.detail);
    }
    emit commandResult(result);
}

// --- Countdown ------------------------------------------------------------------------

void TStationController::startCountdown(TStationLink* station) {
    if (!station) {
        if (m_fleet)
            return;
        tmrIndicator->setEnabled(false);
        m_delayStart = toolkit::TickCount();
        emit countdownStarted(nullptr);
        tmrIndicator->setEnabled(true);
        return;
    }
    if (!station->m_listed)
        return;
    station->m_delayStart = now64();
    scheduleActualization(station, station->m_delayStart + delayMs());
    if (station == m_watched) {
        emit countdownStarted(station);
        tmrIndicator->setEnabled(true);
    }
}

int TStationController::RemainingPercent(const TStationLink* station) const {
    if (!station || !station->m_actualizeDue)
        return 100;
    const quint64 now = const_cast<TStationController*>(this)->now64();
    const double elapsed = double(now - station->m_delayStart);
    const double percent = std::nearbyint(elapsed / double(delayMs()) * 100.0);
    return int(std::clamp(100.0 - percent, 0.0, 100.0));
}

void TStationController::indicatorTick() {
    if (m_fleet) {
        if (!m_watched || !m_watched->m_actualizeDue) {
            tmrIndicator->setEnabled(false);
            return;
        }
        emit countdown(m_watched, RemainingPercent(m_watched));
        return;
    }
    const std::uint32_t elapsed = toolkit::TickCount() - m_delayStart;
    const double delay = ActualizationDelays[std::size_t(m_delayIndex)];
    const double percent = std::nearbyint(elapsed / 1000.0 / (delay / 100.0));
    if (percent >= 100) {
        tmrIndicator->setEnabled(false);
        Actualize(nullptr);
    }
    emit countdown(nullptr, static_cast<int>(100 - percent));
}

// --- Fleet schedule ---------------------------------------------------------------------

quint64 TStationController::now64() {
    const std::uint32_t tick = toolkit::TickCount();
    m_now += std::uint32_t(tick - m_lastTick);
    m_lastTick = tick;
    return m_now;
}

void TStationController::schedule(TStationLink* link, quint64& slot, quint64 due) {
    if (slot)
        m_deadlines.erase({slot, link});
    slot = due;
    // Two deadlines of one link never share a key: bump the second by 1 ms.
    while (!m_deadlines.insert({slot, link}).second)
        ++slot;
    if (slot < m_armedFor)
        armScheduler();
}

void TStationController::unschedule(TStationLink* link, quint64& slot) {
    if (!slot)
        return;
    m_deadlines.erase({slot, link});
    slot = 0;
}

void TStationController::push(WaitQueue& queue, TStationLink* link, quint64 due) {
    link->*queue.slot = due;
    queue.waits.push_back({due, link->Id()});
    // Cleared waits are dropped at the front only when their time comes:
    // with many cleared early (every station actualized at once, again and
    // again), the queue is compacted once they are the most of it.
    if (queue.waits.size() > 2 * std::size_t(m_byId.size()) + 64) {
        std::erase_if(queue.waits, [&](const Wait& wait) {
            const TStationLink* waiter = m_byId.value(wait.station);
            return !waiter || waiter->*queue.slot != wait.due;
        });
    }
    if (due < m_armedFor)
        armScheduler();
}

TStationLink* TStationController::firstWaiter(WaitQueue& queue) {
    while (!queue.waits.empty()) {
        const Wait& wait = queue.waits.front();
        TStationLink* link = m_byId.value(wait.station);
        if (link && link->*queue.slot == wait.due)
            return link;
        queue.waits.pop_front();
    }
    return nullptr;
}

void TStationController::armScheduler() {
    const TStationLink* replyWaiter = firstWaiter(m_replyWaits);
    const TStationLink* actualizeWaiter = firstWaiter(m_actualizeWaits);
    quint64 due = std::numeric_limits<quint64>::max();
    if (replyWaiter)
        due = replyWaiter->m_replyDue;
    if (actualizeWaiter)
        due = std::min(due, actualizeWaiter->m_actualizeDue);
    if (!m_deadlines.empty())
        due = std::min(due, m_deadlines.begin()->first);
    m_armedFor = due;
    if (due == std::numeric_limits<quint64>::max()) {
        m_scheduler->stop();
        return;
    }
    const quint64 now = now64();
    const quint64 wait = due > now ? due - now : 0;
    m_scheduler->start(int(std::min<quint64>(wait, SchedulerPollMs)));
}

void TStationController::runScheduler() {
    const quint64 now = now64();
    constexpr quint64 never = std::numeric_limits<quint64>::max();
    for (;;) {
        // The three kinds of deadline, in time order.
        TStationLink* replyWaiter = firstWaiter(m_replyWaits);
        TStationLink* actualizeWaiter = firstWaiter(m_actualizeWaits);
        const quint64 replyDue = replyWaiter ? replyWaiter->m_replyDue : never;
        const quint64 actualizeDue = actualizeWaiter ? actualizeWaiter->m_actualizeDue : never;
        const quint64 otherDue = m_deadlines.empty() ? never : m_deadlines.begin()->first;
        if (std::min({replyDue, actualizeDue, otherDue}) > now)
            break;
        if (otherDue <= replyDue && otherDue <= actualizeDue) {
            const auto [due, link] = *m_deadlines.begin();
            if (link->m_proxyDue == due) {
                unschedule(link, link->m_proxyDue);
                rejectProxied(link, QStringLiteral("no complete PROXY header within %1 ms")
                                        .arg(m_settings.ProxyHeaderTimeoutMs));
            } else if (link->m_greetingDue == due) {
                unschedule(link, link->m_greetingDue);
                greetingTimedOut(link);
            } else if (link->m_owedDue == due) {
                unschedule(link, link->m_owedDue);
                if (clearFor(link, cycleOf(link).CurrentSeq()))
                    linkCleared(link);
            } else {
                m_deadlines.erase(m_deadlines.begin());
            }
        } else if (actualizeDue <= replyDue) {
            m_actualizeWaits.waits.pop_front();
            actualizeWaiter->m_actualizeDue = 0;
            Actualize(actualizeWaiter);
        } else {
            m_replyWaits.waits.pop_front();
            replyWaiter->m_replyDue = 0;
            ++replyWaiter->m_stats.Timeouts;
            replyWaiter->markLost(replyWaiter->m_cycle.CurrentSeq());
            replyWaiter->m_cycle.ReplyTimedOut();
        }
    }
    armScheduler();
}
