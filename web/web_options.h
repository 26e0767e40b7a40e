#pragma once

#include <QHostAddress>
#include <QString>
#include <optional>

namespace web {

// The web server and the metrics listener as the command line asks for
// them; both off unless given an address.
struct WebOptions {
    // "ADDRESS:PORT" of the dashboard and API (--web); empty: off.
    QString Address;
    // HTTPS with this certificate and key (PEM); both or neither.
    QString CertFile;
    QString KeyFile;
    // Allows plain HTTP on an address other than loopback.
    bool Insecure = false;
    // The users file; empty: the default (see DefaultUsersFile).
    QString UsersFile;
    // "ADDRESS:PORT" of the Prometheus endpoint (--metrics); empty: off.
    QString MetricsAddress;
    // How long a user and address wait after LoginThrottle::Limit failed
    // logins in a row.
    qint64 LoginDelayMs = 30'000;
    // A session ends after this long without a request.
    qint64 SessionIdleMs = 30 * 60'000;

    bool operator==(const WebOptions&) const = default;
};

struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:0" (port 0: the system picks
// one); numeric addresses only.
std::optional<Endpoint> ParseEndpoint(const QString& text);

// Why the options cannot work (bad address, a certificate without a key,
// plain HTTP on an address others can reach without Insecure); empty when
// they can.
QString CheckWebOptions(const WebOptions& options);

// $STATE_DIRECTORY/web-users when systemd gives a state directory, else
// web-users in the user's configuration folder (~/.config/Lum/Brantle/).
QString DefaultUsersFile();

} // namespace web
