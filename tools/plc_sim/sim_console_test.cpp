/*
 * Checks the console commands and the command-line options against a real SimulatedStation,
 * comparing one-line snapshots of its state. Each table line runs on a fresh default station, so
 * every expected snapshot starts from the defaults. Rejected lines must leave the snapshot as it
 * was, must not reach onToggleEvery, and must answer with text starting "usage" or "unknown". One
 * sequence on a single station covers status, stray-after off, normal and quit. The options test
 * feeds argument lists through AddOptions and then ReadOptions.
 */
#include "sim_console.h"

#include <QCommandLineParser>
#include <gtest/gtest.h>

namespace plcsim {
namespace {

// What a line leaves behind, as text, so one table covers every command.
QString snapshot(const SimulatedStation& s) {
    // Every fault field appears, so a command that touched the wrong field shows up. The default
    // station gives "st1 x0000 y0000 s0 d0 b0 e0 p0/50 [][]": p is splitSize/splitDelayMs, and the
    // brackets hold HexDump of the stray bytes.
    const Faults& f = s.faults();
    return QStringLiteral("st%1 x%2 y%3 s%4 d%5 b%6 e%7 p%8/%9 [%10][%11]")
        .arg(s.station())
        .arg(s.inputsText(), s.outputsText())
        .arg(int(f.silent))
        .arg(f.replyDelayMs)
        .arg(int(f.badChecksum))
        .arg(f.errorCode)
        .arg(f.splitSize)
        .arg(f.splitDelayMs)
        .arg(HexDump(f.strayBefore), HexDump(f.strayAfter));
}

TEST(Console, CommandsChangeTheStation) {
    struct Case {
        const char* line;
        const char* after; // station state after the line, from the default station
    };
    // Inputs and outputs print from element 0 on the left, so "x2 1" gives x0010. "split 3" alone
    // keeps the 50 ms default gap, and "stray-after 5803" shows that hex without spaces is
    // accepted and dumped as "58 03".
    const Case cases[] = {
        {"x2 1", "st1 x0010 y0000 s0 d0 b0 e0 p0/50 [][]"},
        {"  X3   on ", "st1 x0001 y0000 s0 d0 b0 e0 p0/50 [][]"},
        {"toggle x0", "st1 x1000 y0000 s0 d0 b0 e0 p0/50 [][]"},
        {"inputs 1010", "st1 x1010 y0000 s0 d0 b0 e0 p0/50 [][]"},
        {"y1 1", "st1 x0000 y0100 s0 d0 b0 e0 p0/50 [][]"},
        {"station 7", "st7 x0000 y0000 s0 d0 b0 e0 p0/50 [][]"},
        {"silent on", "st1 x0000 y0000 s1 d0 b0 e0 p0/50 [][]"},
        {"delay 250", "st1 x0000 y0000 s0 d250 b0 e0 p0/50 [][]"},
        {"bad-checksum on", "st1 x0000 y0000 s0 d0 b1 e0 p0/50 [][]"},
        {"error 4", "st1 x0000 y0000 s0 d0 b0 e4 p0/50 [][]"},
        {"split 3", "st1 x0000 y0000 s0 d0 b0 e0 p3/50 [][]"},
        {"split 3 10", "st1 x0000 y0000 s0 d0 b0 e0 p3/10 [][]"},
        {"stray-before 41 42", "st1 x0000 y0000 s0 d0 b0 e0 p0/50 [41 42][]"},
        {"stray-after 5803", "st1 x0000 y0000 s0 d0 b0 e0 p0/50 [][58 03]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SimulatedStation station;
        Console console(station);
        const ConsoleResult r = console.execute(QString::fromLatin1(c.line));
        EXPECT_EQ(snapshot(station), QString::fromLatin1(c.after));
        EXPECT_FALSE(r.quit);
        // Success is judged by the missing error prefix, since a successful command may return
        // empty text.
        EXPECT_FALSE(r.text.startsWith(u"usage") || r.text.startsWith(u"unknown"));
    }
}

TEST(Console, BadLinesChangeNothing) {
    // Each line is malformed or out of range, for example X4 past the four elements, "1012" with a
    // non-binary digit, or "4" as an odd number of hex digits.
    for (const char* line :
         {"x4 1", "x2 maybe", "x2", "toggle y0", "inputs 10", "inputs 1012", "delay -1",
          "delay soon", "error 16", "split", "split 3 x", "station 256", "stray-after 4",
          "toggle-every 5", "silent yes", "frobnicate"}) {
        SCOPED_TRACE(line);
        SimulatedStation station;
        Console console(station);
        bool toggled = false;
        // Setting the callback lets the test see a rejected toggle-every line that still reached
        // it.
        console.onToggleEvery = [&](int) { toggled = true; };
        const QString before = snapshot(station);
        const ConsoleResult r = console.execute(QString::fromLatin1(line));
        EXPECT_EQ(snapshot(station), before);
        EXPECT_FALSE(toggled);
        EXPECT_TRUE(r.text.startsWith(u"usage") || r.text.startsWith(u"unknown"))
            << r.text.toStdString();
    }
}

TEST(Console, NormalStatusToggleAndQuit) {
    SimulatedStation station;
    Console console(station);
    int period = -1;
    console.onToggleEvery = [&](int ms) { period = ms; };
    console.connectionState = [] { return QStringLiteral("connected somewhere"); };

    // These commands accumulate on one station, so status must report all of them together.
    console.execute(QStringLiteral("inputs 1010"));
    console.execute(QStringLiteral("silent on"));
    console.execute(QStringLiteral("stray-after 03"));
    console.execute(QStringLiteral("toggle-every 500"));
    EXPECT_EQ(period, 500);
    const QString status = console.execute(QStringLiteral("status")).text;
    for (const char* part :
         {"connected somewhere", "1010", "silent", "stray bytes after: 03", "every 500 ms"})
        EXPECT_TRUE(status.contains(QLatin1String(part))) << part << " in " << status.toStdString();

    console.execute(QStringLiteral("stray-after off"));
    EXPECT_TRUE(station.faults().strayAfter.isEmpty());
    // The test expects normal to clear every fault but leave the inputs set earlier at 1010.
    console.execute(QStringLiteral("normal"));
    EXPECT_FALSE(station.faults().any());
    EXPECT_EQ(station.inputsText(), u"1010");
    EXPECT_TRUE(console.execute(QStringLiteral("quit")).quit);
}

TEST(Options, CommandLineFillsTheConfig) {
    QCommandLineParser parser;
    AddOptions(parser);
    // --split=2 is given without a split delay, so splitDelayMs must stay at its default of 50.
    // "0110" turns on only X1 and X2.
    ASSERT_TRUE(parser.parse({QStringLiteral("sim"), QStringLiteral("--port=5801"),
                              QStringLiteral("--station=3"), QStringLiteral("--inputs=0110"),
                              QStringLiteral("--once"), QStringLiteral("--delay=40"),
                              QStringLiteral("--split=2"), QStringLiteral("--stray-after=58 03"),
                              QStringLiteral("--error=9")}));
    SimConfig config;
    QString error;
    ASSERT_TRUE(ReadOptions(parser, config, error)) << error.toStdString();
    EXPECT_EQ(config.port, 5801);
    EXPECT_EQ(config.station, 3);
    EXPECT_EQ(config.inputs, (std::array<bool, 4>{false, true, true, false}));
    EXPECT_TRUE(config.once);
    EXPECT_FALSE(config.quiet);
    EXPECT_EQ(config.faults.replyDelayMs, 40);
    EXPECT_EQ(config.faults.splitSize, 2);
    EXPECT_EQ(config.faults.splitDelayMs, 50);
    EXPECT_EQ(config.faults.strayAfter, QByteArray::fromHex("5803"));
    EXPECT_EQ(config.faults.errorCode, 9);

    // Parsing must succeed for each of these, so the refusal has to come from ReadOptions,
    // including for the positional argument "extra".
    for (const char* bad : {"--port=0", "--inputs=2", "--error=0", "--toggle-every=3",
                            "--stray-before=zz", "extra"}) {
        QCommandLineParser p;
        AddOptions(p);
        ASSERT_TRUE(p.parse({QStringLiteral("sim"), QString::fromLatin1(bad)}));
        SimConfig c;
        QString e;
        EXPECT_FALSE(ReadOptions(p, c, e)) << bad;
        EXPECT_FALSE(e.isEmpty());
    }
}

} // namespace
} // namespace plcsim
