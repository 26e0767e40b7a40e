#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

// Who may do what on the web server. Each role may do what the one before
// it may, and more.
namespace web {

enum class Role : int {
    Viewer = 1,   // sees stations, history, traffic
    Operator = 2, // also switches outputs and acknowledges alarms
    Admin = 3,    // also edits the station registry
};

QString RoleName(Role role);
std::optional<Role> RoleFromName(const QString& name);

// A user name: 1 to 64 letters, digits, ".", "_" or "-", so that it can go
// into the users file, the history's detail and a log line unchanged.
bool ValidUserName(const QString& name);

// Argon2id (libsodium's crypto_pwhash_str, interactive limits). Slow on
// purpose (tenths of a second, 64 MB): call it off the event loop.
QByteArray HashPassword(const QByteArray& password);
bool VerifyPassword(const QByteArray& hash, const QByteArray& password);
// Random bytes as unpadded base64url text, for session and CSRF tokens.
QByteArray RandomToken(int bytes = 32);
// A token's fingerprint, so that tokens are kept only as such.
QByteArray TokenDigest(const QByteArray& token);
// Compares in time that does not depend on where they differ.
bool SameBytes(const QByteArray& a, const QByteArray& b);

struct User {
    QString name;
    Role role = Role::Viewer;
    QByteArray hash;
};

// The users file: one "name:role:argon2id-hash" line per user, "#" lines
// are comments. Only the hash of a password is ever written.
class UserFile {
public:
    // False with the reason when the file cannot be read or has a bad line;
    // a missing file is an empty list.
    bool Load(const QString& fileName, QString* error);
    // Adds the user or replaces the one of that name, and writes the file
    // (owner-only permissions) in one step.
    static bool Put(const QString& fileName, const User& user, QString* error);
    const User* Find(const QString& name) const;
    int Count() const { return int(m_users.size()); }

private:
    QHash<QString, User> m_users;
};

// Failed logins per user and address: after Limit failures in a row the
// next attempt is refused until DelayMs after the last failure, and again
// after every failure that follows; a success clears the count.
class LoginThrottle {
public:
    static constexpr int Limit = 5;
    explicit LoginThrottle(qint64 delayMs, std::function<qint64()> now);

    // Ms to wait before user may try again from address; 0: now.
    qint64 WaitMs(const QString& user, const QString& address) const;
    void Failed(const QString& user, const QString& address);
    void Succeeded(const QString& user, const QString& address);

private:
    struct Entry {
        int failures = 0;
        qint64 lastFailure = 0;
    };
    static QString keyOf(const QString& user, const QString& address);
    void prune();

    qint64 m_delayMs;
    std::function<qint64()> m_now;
    QHash<QString, Entry> m_entries;
};

struct Session {
    QString user;
    Role role = Role::Viewer;
    QByteArray csrfDigest;
    qint64 lastSeen = 0;
};

// Logged-in sessions, kept by the digest of their token: the token itself
// lives only in the browser's cookie.
class Sessions {
public:
    Sessions(qint64 idleMs, std::function<qint64()> now);

    struct Created {
        QByteArray token;
        QByteArray csrf;
    };
    Created Create(const QString& user, Role role);
    // The session of token, its idle time renewed; null when there is none
    // or it has been idle too long (it is then forgotten).
    const Session* Find(const QByteArray& token);
    void Remove(const QByteArray& token);
    // Whether csrf is the one handed out with session's login.
    static bool CsrfMatches(const Session& session, const QByteArray& csrf);
    int Count() const { return int(m_sessions.size()); }

private:
    qint64 m_idleMs;
    std::function<qint64()> m_now;
    QHash<QByteArray, Session> m_sessions;
};

} // namespace web
