/*
 * Reads the numeric ADDRESS:PORT form that both listeners take and checks the web options as a
 * whole before the servers start. ParseEndpoint is shared by CheckWebOptions here and by the
 * servers' Start methods. DefaultUsersFile chooses where the users file lives when no path is
 * given.
 */
#include "web_options.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace web {

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay in the host. For
// example, "[::1]:8080" gives host ::1 and port 8080. "::1:8080" is refused because the
// unbracketed host still holds a colon.
std::optional<Endpoint> ParseEndpoint(const QString& text) {
    const qsizetype colon = text.lastIndexOf(u':');
    // Refuses text with no colon and text that starts with one, which has no host.
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(u':'))
        return std::nullopt; // an IPv6 address needs its brackets before the port
    bool ok = false;
    // toUInt fails on an empty or non-numeric port, so "host:" with nothing after the colon is
    // refused.
    const uint port = text.mid(colon + 1).toUInt(&ok);
    // For example, port 70000 is refused here rather than being cut down to 16 bits.
    if (!ok || port > 65535)
        return std::nullopt;
    QHostAddress address;
    // setAddress takes only numeric addresses, so host names such as localhost are refused.
    if (!address.setAddress(host))
        return std::nullopt;
    return Endpoint{address, quint16(port)};
}

// Returns the first problem found, in this order: the web address, the certificate and key
// pairing, plain HTTP off loopback, the TLS or Insecure flags without a web address, then the
// metrics address.
QString CheckWebOptions(const WebOptions& o) {
    if (!o.Address.isEmpty()) {
        const std::optional<Endpoint> at = ParseEndpoint(o.Address);
        if (!at)
            return QStringLiteral("--web needs a numeric ADDRESS:PORT such as 127.0.0.1:8080 or "
                                  "[::1]:8080, not '%1'")
                .arg(o.Address);
        if (o.CertFile.isEmpty() != o.KeyFile.isEmpty())
            return QStringLiteral("--web-cert and --web-key go together");
        // The wildcard address is not a loopback address, so listening on every interface over
        // plain HTTP needs a certificate or Insecure.
        if (o.CertFile.isEmpty() && !at->address.isLoopback() && !o.Insecure)
            return QStringLiteral("--web %1 would let others on the network see passwords and "
                                  "session cookies in "
                                  "plain HTTP: give --web-cert and --web-key, or --web-insecure if "
                                  "the network "
                                  "in between is trusted")
                .arg(o.Address);
    } else if (!o.CertFile.isEmpty() || !o.KeyFile.isEmpty() || o.Insecure) {
        return QStringLiteral("--web-cert, --web-key and --web-insecure go with --web");
    }
    // The metrics address is checked even when the web server is off. It is never refused for
    // plain HTTP.
    if (!o.MetricsAddress.isEmpty() && !ParseEndpoint(o.MetricsAddress))
        return QStringLiteral("--metrics needs a numeric ADDRESS:PORT such as 127.0.0.1:9570, "
                              "not '%1'")
            .arg(o.MetricsAddress);
    return {};
}

QString DefaultUsersFile() {
    // Only the first of the colon-separated directories in the variable is used.
    const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!state.isEmpty())
        return state + QStringLiteral("/web-users");
    // With no state directory, the file goes under the generic configuration location from
    // QStandardPaths.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Lum/Brantle/web-users");
}

} // namespace web
