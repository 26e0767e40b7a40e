/*
 * Builds station keys from a number, an address or a greeting identity, passing each text through
 * Host so that '/', '+', '#' and white space become '_' and ':' becomes '-'.
 */
#include "station_key.h"

namespace station_key {

QString Host(const QString& address) {
    QString out = address;
    for (QChar& c : out) {
        if (c == u'/' || c == u'+' || c == u'#' || c.isSpace())
            c = u'_';
        else if (c == u':')
            c = u'-';
    }
    return out;
}

QString Of(int number, const QString& address) {
    if (number < 0)
        return {};
    return QString::number(number) + u'_' + Host(address);
}

QString Unknown(const QString& address) {
    return QStringLiteral("?_") + Host(address);
}

QString Identity(const QString& identity) {
    if (identity.isEmpty())
        return {};
    // The identity is cut before Host maps it, and Host keeps the length, so a 200-character
    // identity gives a key of 3 + 64 characters.
    return QStringLiteral("id:") + Host(identity.left(64));
}

QString IdentityOf(const QString& key) {
    return key.startsWith(QStringLiteral("id:")) ? key.mid(3) : QString();
}

} // namespace station_key
