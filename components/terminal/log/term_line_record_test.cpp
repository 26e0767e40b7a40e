/*
 * Checks the shared line-record helpers. TTermTimestamper must give the local date and time with
 * milliseconds. TermAppendCsvRow must turn one TTermLineRecord into a CSV row holding the kind
 * number, kind name, direction, station, hex bytes and quoted text, under the header from
 * TermCsvHeader.
 */
#include "terminal/log/term_line_record.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace {

// Builds epoch milliseconds from a fixed local calendar day, so the expected strings hold in
// whatever time zone the test runs.
qint64 localTime(int h, int m, int s, int ms) {
    return QDateTime(QDate(2026, 12, 16), QTime(h, m, s, ms)).toMSecsSinceEpoch();
}

TEST(TermTimestamper, writesLocalDateTimeWithMillisecondsAcrossSecondsAndDays) {
    TTermTimestamper clock;
    EXPECT_EQ(clock.Format(localTime(9, 5, 3, 7)), "2026-12-16 09:05:03.007");
    EXPECT_EQ(clock.Format(localTime(9, 5, 3, 999)), "2026-12-16 09:05:03.999");
    EXPECT_EQ(clock.Format(localTime(9, 5, 4, 0)), "2026-12-16 09:05:04.000");
    // Adding 1000 ms to 23:59:59.500 crosses midnight. The date moves on by one day and the time
    // reads 00:00:00.500.
    EXPECT_EQ(clock.Format(localTime(23, 59, 59, 500) + 1000), "2026-12-17 00:00:00.500");
}

TEST(TermCsv, rowsCarryKindDirectionStationHexAndQuotedText) {
    TTermTimestamper clock;
    const qint64 t = localTime(14, 0, 0, 250);
    struct Case {
        TTermLineRecord record;
        QByteArray row;
    };
    // The cases cover control bytes shown as <#..> in the text column and doubled quotes inside a
    // quoted field when the text holds a comma or quote. They also cover an empty station left as
    // an empty field, and empty bytes giving empty hex and text fields.
    const Case cases[] = {
        {{t, 4, QStringLiteral("10.0.0.5:4001"),
          QByteArray("\x02"
                     "01\r",
                     4)},
         "2026-12-16 14:00:00.250,4,received,in,10.0.0.5:4001,02 30 31 0D,<#02>01<#0D>\r\n"},
        {{t, 5, {}, QByteArray("a,\"b\"")},
         "2026-12-16 14:00:00.250,5,sent,out,,61 2C 22 62 22,\"a,\"\"b\"\"\"\r\n"},
        // Czech text in the code page comes out as UTF-8.
        {{t,
          7,
          {},
          QByteArray("\x9A"
                     "e")},
         "2026-12-16 14:00:00.250,7,error,,,9A 65,\xC5\xA1"
         "e\r\n"},
        {{t, 8, {}, QByteArray()}, "2026-12-16 14:00:00.250,8,progress,,,,\r\n"},
    };
    for (const Case& c : cases) {
        QByteArray out;
        TermAppendCsvRow(out, c.record, clock);
        EXPECT_EQ(out, c.row);
    }
    EXPECT_EQ(TermCsvHeader(), "time,kind,kind_name,direction,station,hex,text\r\n");
}

} // namespace
