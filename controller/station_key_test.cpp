#include "station_key.h"

#include <gtest/gtest.h>

// Keys are topic levels, file-name parts and the history's station column:
// each host form must give a key that none of the others can give.
TEST(StationKey, EveryHostFormGivesOneSafeLevel) {
    struct Case {
        int number;
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {1, "10.64.3.17", "1_10.64.3.17"},
        {3, "/dev/ttyUSB0", "3__dev_ttyUSB0"},
        {2, "fd00::7", "2_fd00--7"},
        {2, "::1", "2_--1"},
        {4, "a/b+c# d", "4_a_b_c__d"},
        {-1, "10.0.0.1", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(station_key::Of(c.number, QString::fromLatin1(c.address)),
                  QString::fromLatin1(c.key))
            << c.address;
    EXPECT_EQ(station_key::Unknown(QStringLiteral("fd00::7")), QStringLiteral("?_fd00--7"));
    EXPECT_NE(station_key::Of(1, QStringLiteral("fd00::7")),
              station_key::Of(1, QStringLiteral("fd00.7")));
}

// A greeting's identity is untrusted text: it must still make one topic
// level, and never a key that an address could make.
TEST(StationKey, IdentityMakesOneLevelApartFromAddressKeys) {
    struct Case {
        const char* identity;
        const char* key;
    };
    const Case cases[] = {
        {"4711", "id:4711"},
        {"a/b+#", "id:a_b__"},
        {"x:y", "id:x-y"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const QString key = station_key::Identity(QString::fromLatin1(c.identity));
        EXPECT_EQ(key, QString::fromLatin1(c.key)) << c.identity;
        EXPECT_FALSE(key.contains(u'/'));
    }
    EXPECT_EQ(station_key::Identity(QString(200, u'7')).size(), 3 + 64);
    EXPECT_EQ(station_key::IdentityOf(QStringLiteral("id:4711")), QStringLiteral("4711"));
    EXPECT_EQ(station_key::IdentityOf(QStringLiteral("1_10.0.0.1")), QString());
}
