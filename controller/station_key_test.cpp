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
