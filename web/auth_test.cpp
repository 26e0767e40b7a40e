/*
 * Tests of the login side of the web server. The first test writes hashed users through
 * UserFile::Put and reads them back with Load, Find and VerifyPassword. The second shows that a
 * single bad line makes Load refuse the whole file. LoginThrottle and Sessions are driven by a
 * clock lambda that captures a local `now`, so the tests move time by assigning to it. The last
 * test checks which web option sets CheckWebOptions accepts.
 */
#include "web/auth.h"
#include "web/web_options.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace web;

// Three Puts, the third reusing the first name, then a look at the raw file and a fresh Load of
// it.
TEST(WebAuth, passwordsAreStoredAsArgon2idHashesThatOnlyTheirPasswordMatches) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("users"));
    QString error;
    ASSERT_TRUE(UserFile::Put(
        file, {QStringLiteral("jana"), Role::Operator, HashPassword("s3cret pass")}, &error))
        << error.toStdString();
    ASSERT_TRUE(
        UserFile::Put(file, {QStringLiteral("petr"), Role::Viewer, HashPassword("other")}, &error));
    // Replacing a user keeps the others and changes the role and password.
    ASSERT_TRUE(UserFile::Put(file, {QStringLiteral("jana"), Role::Admin, HashPassword("new one")},
                              &error));

    // The raw bytes are searched so that neither password the test gave can be in the file in any
    // form.
    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    EXPECT_FALSE(text.contains("s3cret")) << text.constData();
    EXPECT_FALSE(text.contains("new one"));
    // Only the group and other read bits are checked: the owner may read, nobody else may.
    EXPECT_EQ(raw.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    UserFile users;
    ASSERT_TRUE(users.Load(file, &error)) << error.toStdString();
    // Two rather than three, because the second Put for the same name replaced its line instead of
    // adding one.
    EXPECT_EQ(users.Count(), 2);
    const User* jana = users.Find(QStringLiteral("jana"));
    ASSERT_NE(jana, nullptr);
    EXPECT_EQ(jana->role, Role::Admin);
    // Only the newest password must verify. The replaced one and the empty string must not.
    EXPECT_TRUE(jana->hash.startsWith("$argon2id$"));
    EXPECT_TRUE(VerifyPassword(jana->hash, "new one"));
    EXPECT_FALSE(VerifyPassword(jana->hash, "s3cret pass"));
    EXPECT_FALSE(VerifyPassword(jana->hash, ""));
}

// Each bad line is placed third, after a comment line and one valid entry.
TEST(WebAuth, aUsersFileWithABadLineIsRefusedWhole) {
    const char* const bad[] = {
        "jana:operator\n",                 // no hash
        "jana:root:$argon2id$v=19$x\n",    // no such role
        "ja na:viewer:$argon2id$v=19$x\n", // not a user name
        "jana:viewer:plaintext\n",         // not a hash
    };
    for (const char* line : bad) {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("users"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("# users\nok:viewer:$argon2id$v=19$m=1$a$b\n") + line);
        f.close();
        UserFile users;
        QString error;
        EXPECT_FALSE(users.Load(file, &error)) << line;
        EXPECT_TRUE(error.contains(QStringLiteral("line 3"))) << error.toStdString();
        EXPECT_EQ(users.Count(), 0);
    }
}

TEST(WebAuth, fiveFailuresDelayTheNextLoginOfThatUserFromThatAddressOnly) {
    qint64 now = 1'000'000;
    // 30'000 is the delay in ms. The lambda reads `now` by reference, so changing `now` moves the
    // throttle's clock.
    LoginThrottle throttle(30'000, [&] { return now; });
    const QString u = QStringLiteral("jana"), a = QStringLiteral("192.0.2.1");
    struct Step {
        const char* what;
        int failures;      // failures before the check
        qint64 advanceMs;  // time passed after them
        qint64 expectWait; // what WaitMs says
    };
    // Traced: after 4 failures the wait is 0, the fifth makes it 30000, 10000 ms later 20000
    // remain, after 20000 more it is 0, and a single further failure brings back the full 30000
    // without four more first.
    const Step steps[] = {
        {"four failures: no wait", 4, 0, 0},
        {"the fifth: wait 30 s", 1, 0, 30'000},
        {"10 s later: 20 s to go", 0, 10'000, 20'000},
        {"after the delay: free again", 0, 20'000, 0},
        {"one more failure: wait again", 1, 0, 30'000},
    };
    for (const Step& s : steps) {
        for (int i = 0; i < s.failures; ++i)
            throttle.Failed(u, a);
        // Time moves after that step's failures and before the check, so expectWait is measured at
        // the advanced time.
        now += s.advanceMs;
        EXPECT_EQ(throttle.WaitMs(u, a), s.expectWait) << s.what;
    }
    // The count is kept per pair of user and address: the same user elsewhere and another user
    // here are not delayed.
    EXPECT_EQ(throttle.WaitMs(u, QStringLiteral("192.0.2.2")), 0) << "another address";
    EXPECT_EQ(throttle.WaitMs(QStringLiteral("petr"), a), 0) << "another user";
    // After a success even the failure that would re-arm the delay needs four more before it,
    // since the count starts again from zero.
    throttle.Succeeded(u, a);
    EXPECT_EQ(throttle.WaitMs(u, a), 0) << "a success clears the count";
}

TEST(WebAuth, sessionsAreFoundByTheirTokenUntilIdleTooLongAndCheckTheirCsrfToken) {
    qint64 now = 0;
    // 1000 ms of allowed idle time, on a clock the test sets by hand.
    Sessions sessions(1000, [&] { return now; });
    const Sessions::Created a = sessions.Create(QStringLiteral("jana"), Role::Operator);
    const Sessions::Created b = sessions.Create(QStringLiteral("petr"), Role::Viewer);
    EXPECT_NE(a.token, b.token);
    // The test only asks for a session token of at least 43 characters and that two tokens differ.
    EXPECT_GE(a.token.size(), 43);
    const Session* s = sessions.Find(a.token);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->user, QStringLiteral("jana"));
    EXPECT_TRUE(Sessions::CsrfMatches(*s, a.csrf));
    EXPECT_FALSE(Sessions::CsrfMatches(*s, b.csrf));
    EXPECT_FALSE(Sessions::CsrfMatches(*s, QByteArray()));
    // The CSRF token of a session must not work as its session token.
    EXPECT_EQ(sessions.Find(a.csrf), nullptr) << "the CSRF token is no session token";
    EXPECT_EQ(sessions.Find(QByteArray()), nullptr);

    // Traced: `a` is found at 900 ms, which renews it, so at 1800 it has been idle 900 ms and is
    // kept. `b` was last used at 0 and has been idle 1800 ms, over the 1000 ms limit, so it is
    // gone.
    now = 900;
    EXPECT_NE(sessions.Find(a.token), nullptr) << "use renews the idle time";
    now = 1800;
    EXPECT_NE(sessions.Find(a.token), nullptr);
    EXPECT_EQ(sessions.Find(b.token), nullptr) << "idle for 1800 ms";
    // After Remove the token no longer finds the session, whatever its idle time.
    sessions.Remove(a.token);
    EXPECT_EQ(sessions.Find(a.token), nullptr);
}

TEST(WebAuth, plainHttpIsRefusedOnAddressesOthersCanReach) {
    struct Case {
        const char* address;
        bool tls;
        bool insecure;
        bool ok;
    };
    // Accepted: loopback addresses over plain HTTP, or any address with Insecure or with a
    // certificate and key. Refused: the wildcard or a LAN address over plain HTTP, a host name, an
    // unbracketed IPv6 address, a port above 65535 and an address with no port.
    const Case cases[] = {
        {"127.0.0.1:8080", false, false, true},   {"[::1]:8080", false, false, true},
        {"0.0.0.0:8080", false, false, false},    {"192.0.2.7:8080", false, false, false},
        {"0.0.0.0:8080", false, true, true},      {"0.0.0.0:8080", true, false, true},
        {"localhost:8080", false, false, false},  {"::1:8080", false, false, false},
        {"127.0.0.1:70000", false, false, false}, {"127.0.0.1", false, false, false},
    };
    for (const Case& c : cases) {
        WebOptions o;
        o.Address = QString::fromLatin1(c.address);
        o.Insecure = c.insecure;
        // Only the file names are set. CheckWebOptions checks that both or neither are given and
        // does not open them.
        if (c.tls) {
            o.CertFile = QStringLiteral("cert.pem");
            o.KeyFile = QStringLiteral("key.pem");
        }
        // An empty message from CheckWebOptions means the options are accepted.
        EXPECT_EQ(CheckWebOptions(o).isEmpty(), c.ok) << c.address << " " << c.tls << c.insecure;
    }
}
