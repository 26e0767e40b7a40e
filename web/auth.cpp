/*
 * Provides the web server's login building blocks on top of libsodium: Argon2id password hashes,
 * random base64url tokens with their BLAKE2b digests, and constant-time comparison. UserFile reads
 * and atomically rewrites a colon-separated users file. LoginThrottle counts failures per user and
 * address against an injected clock. Sessions stores each session under the digest of its token,
 * so a token is looked up only by hashing it again. The hashing and token functions first call
 * sodiumReady(), which initializes the library once.
 */
#include "auth.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <sodium.h>

namespace web {

namespace {

bool sodiumReady() {
    // A function-local static runs sodium_init() once, even with concurrent callers; sodium_init
    // returns 0 or 1 on success and -1 on failure, and that outcome is cached.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

QString RoleName(Role role) {
    switch (role) {
    case Role::Viewer:
        return QStringLiteral("viewer");
    case Role::Operator:
        return QStringLiteral("operator");
    case Role::Admin:
        return QStringLiteral("admin");
    }
    // Reached only for a value outside the three enumerators, such as a cast int; the caller then
    // gets an empty name.
    return {};
}

std::optional<Role> RoleFromName(const QString& name) {
    // Matching is exact, so "Admin" or " admin" yields no role.
    for (Role r : {Role::Viewer, Role::Operator, Role::Admin})
        if (RoleName(r) == name)
            return r;
    return std::nullopt;
}

bool ValidUserName(const QString& name) {
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    return valid.match(name).hasMatch();
}

QByteArray HashPassword(const QByteArray& password) {
    if (!sodiumReady())
        return {};
    // crypto_pwhash_str writes a NUL-terminated string into this fixed buffer, and QByteArray(out)
    // copies up to that NUL; on failure the empty result is one that VerifyPassword always
    // rejects.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.constData(), quint64(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return QByteArray(out);
}

bool VerifyPassword(const QByteArray& hash, const QByteArray& password) {
    if (!sodiumReady() || hash.isEmpty())
        return false;
    return crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                    quint64(password.size())) == 0;
}

QByteArray RandomToken(int bytes) {
    sodiumReady();
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), std::size_t(raw.size()));
    // Unpadded base64url gives 4 characters per 3 bytes, rounded up: the default 32 bytes become
    // 43 characters.
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray TokenDigest(const QByteArray& token) {
    sodiumReady();
    // An unkeyed digest of crypto_generichash_BYTES (32) bytes; the same token always maps to the
    // same key.
    QByteArray digest(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), std::size_t(digest.size()),
                       reinterpret_cast<const unsigned char*>(token.constData()),
                       quint64(token.size()), nullptr, 0);
    return digest;
}

bool SameBytes(const QByteArray& a, const QByteArray& b) {
    // Lengths are compared openly first because sodium_memcmp needs equal sizes; only the contents
    // are compared in constant time.
    return a.size() == b.size() &&
           sodium_memcmp(a.constData(), b.constData(), std::size_t(a.size())) == 0;
}

// --- Users file ---------------------------------------------------------------------------

bool UserFile::Load(const QString& fileName, QString* error) {
    // Cleared first, so both a read error and a bad line leave no users loaded rather than a
    // partial list.
    m_users.clear();
    QFile file(fileName);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(fileName, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        // Trimming drops the line end, including a CR, and any surrounding spaces.
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> parts = line.split(':');
        User user;
        // value() yields an empty part for a missing field, so a short line still reaches the
        // check below and fails it.
        user.name = QString::fromUtf8(parts.value(0));
        const std::optional<Role> role = RoleFromName(QString::fromUtf8(parts.value(1)));
        user.hash = parts.value(2);
        // A hash containing ':' splits into more than three parts and is refused here.
        if (parts.size() != 3 || !ValidUserName(user.name) || !role ||
            !user.hash.startsWith("$argon2id$")) {
            *error = QStringLiteral("%1, line %2: not a \"name:role:argon2id hash\" line")
                         .arg(fileName)
                         .arg(lineNumber);
            m_users.clear();
            return false;
        }
        user.role = *role;
        // A name listed twice keeps its later line, because insert replaces the earlier one.
        m_users.insert(user.name, user);
    }
    return true;
}

bool UserFile::Put(const QString& fileName, const User& user, QString* error) {
    QByteArray kept;
    QFile old(fileName);
    if (old.exists()) {
        if (!old.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1 cannot be read: %2").arg(fileName, old.errorString());
            return false;
        }
        // Every line of this user, matched by "name:" after trimming, is dropped and the new line
        // appended; comments and other users' lines are kept as they were.
        const QByteArray prefix = user.name.toUtf8() + ':';
        while (!old.atEnd()) {
            const QByteArray line = old.readLine();
            if (!line.trimmed().startsWith(prefix))
                kept += line.endsWith('\n') ? line : line + '\n';
        }
    }
    // QSaveFile writes to a temporary file and replaces the old one only on commit(), so a failure
    // leaves the previous file in place.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1 cannot be written: %2").arg(fileName, file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(kept);
    file.write(user.name.toUtf8() + ':' + RoleName(user.role).toUtf8() + ':' + user.hash + '\n');
    if (!file.commit()) {
        *error = QStringLiteral("%1 cannot be written: %2").arg(fileName, file.errorString());
        return false;
    }
    return true;
}

const User* UserFile::Find(const QString& name) const {
    const auto it = m_users.constFind(name);
    // The pointer points into the hash and lasts only until the next Load.
    return it == m_users.cend() ? nullptr : &*it;
}

// --- Login throttle -----------------------------------------------------------------------

LoginThrottle::LoginThrottle(qint64 delayMs, std::function<qint64()> now)
    : m_delayMs(delayMs), m_now(std::move(now)) {}

QString LoginThrottle::keyOf(const QString& user, const QString& address) {
    // The newline separator keeps the user and the address of each pair apart within one key.
    return user + u'\n' + address;
}

qint64 LoginThrottle::WaitMs(const QString& user, const QString& address) const {
    const auto it = m_entries.constFind(keyOf(user, address));
    // Fewer than Limit failures never cause a wait. Example with a 60000 ms delay: the fifth
    // failure at 1000 and a check at 31000 give 1000 + 60000 - 31000 = 30000; once the delay has
    // passed, the result stays at 0.
    if (it == m_entries.cend() || it->failures < Limit)
        return 0;
    return std::max<qint64>(0, it->lastFailure + m_delayMs - m_now());
}

void LoginThrottle::Failed(const QString& user, const QString& address) {
    prune();
    Entry& e = m_entries[keyOf(user, address)];
    ++e.failures;
    e.lastFailure = m_now();
}

void LoginThrottle::Succeeded(const QString& user, const QString& address) {
    m_entries.remove(keyOf(user, address));
}

// Forgets counts that have been quiet for a long time, so that guessing
// from many addresses cannot grow the table without end.
void LoginThrottle::prune() {
    // Pruning runs only from Failed() and only once 10000 keys exist, so small tables are never
    // swept.
    if (m_entries.size() < 10'000)
        return;
    // Entries quiet for the delay or for 15 minutes, whichever is longer, are removed: with a
    // 60000 ms delay the cutoff is 900000 ms before now.
    const qint64 cutoff = m_now() - std::max<qint64>(m_delayMs, 15 * 60 * 1000);
    m_entries.removeIf([cutoff](const auto& it) { return it.value().lastFailure < cutoff; });
}

// --- Sessions ------------------------------------------------------------------------------

Sessions::Sessions(qint64 idleMs, std::function<qint64()> now)
    : m_idleMs(idleMs), m_now(std::move(now)) {}

Sessions::Created Sessions::Create(const QString& user, Role role) {
    const qint64 now = m_now();
    // Expired sessions are swept here, and one at a time in Find(); a session idle for exactly
    // m_idleMs is still kept.
    m_sessions.removeIf([&](const auto& it) { return now - it.value().lastSeen > m_idleMs; });
    // The session and CSRF tokens are drawn independently; only their digests are stored, and the
    // plain values go back to the caller this once.
    Created made{RandomToken(), RandomToken()};
    m_sessions.insert(TokenDigest(made.token),
                      Session{user, role, TokenDigest(made.csrf), m_now()});
    return made;
}

const Session* Sessions::Find(const QByteArray& token) {
    if (token.isEmpty())
        return nullptr;
    // The presented token is hashed to find its entry, because plain tokens are never kept.
    const auto it = m_sessions.find(TokenDigest(token));
    if (it == m_sessions.end())
        return nullptr;
    const qint64 now = m_now();
    if (now - it->lastSeen > m_idleMs) {
        m_sessions.erase(it);
        return nullptr;
    }
    // Each successful lookup renews the idle time; the returned pointer lasts until the table next
    // changes.
    it->lastSeen = now;
    return &*it;
}

void Sessions::Remove(const QByteArray& token) {
    m_sessions.remove(TokenDigest(token));
}

bool Sessions::CsrfMatches(const Session& session, const QByteArray& csrf) {
    // An empty CSRF value is refused before any digest is compared.
    return !csrf.isEmpty() && SameBytes(session.csrfDigest, TokenDigest(csrf));
}

} // namespace web
