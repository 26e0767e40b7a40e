/*
 * Tests the base communication component: its fixed enumeration values, the published
 * TreatMainChannelAsNil property, how DoReceiveData and DoStateChange fan out to the plain and
 * advanced events, the SendString and SendToChannel paths, Free2, and FormatLastError. TestComm
 * reports itself as always connected and records every SendBuffer call, so a test can read back
 * what the base send paths passed down. listen wires all four events into a Log, and each test
 * compares the ordered log lines with the expected delivery.
 */
#include "comm/comm_component.h"

#include "toolkit/error_handler.h"
#include "toolkit/test_printers.h"

#include <QMetaProperty>
#include <QPointer>
#include <QStringList>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// A concrete component whose main channel is a byte sink, with the
// protected delivery operations opened up.
class TestComm : public VLumCommunicationComponent {
public:
    using VLumCommunicationComponent::DoReceiveData;
    using VLumCommunicationComponent::DoStateChange;

    QString GetConfigAsString() const override { return {}; }
    void SetConfigAsString(const QString&) override {}
    bool StartComm() override { return true; }
    void StopComm() override {}
    // Each call bumps sendCalls, appends the bytes to sent and keeps the count, so a test can tell
    // an empty send (count 0) from no send at all.
    bool SendBuffer(const void* Buffer, int Count) override {
        ++sendCalls;
        sent.append(static_cast<const char*>(Buffer), Count);
        lastCount = Count;
        return true;
    }
    bool IsConnected() const override { return true; }
    TCommState GetState() const override { return CommStateConnected; }

    // Assignments must reach the virtual accessor.
    void SetOnReceiveData(TEventReceiveData handler) override {
        // Counted so that a test can prove that plain assignment to OnReceiveData reaches this
        // virtual setter.
        ++receiveSetterCalls;
        VLumCommunicationComponent::SetOnReceiveData(std::move(handler));
    }

    QByteArray sent;
    int sendCalls = 0;
    int lastCount = -1;
    int receiveSetterCalls = 0;
};

struct Log {
    QStringList lines;
    void add(const QString& s) { lines << s; }
};

// Maps a channel to "nil", "self" or "other" so that expected log lines do not depend on object
// addresses.
QString channelName(const QObject* channel, const QObject* component) {
    if (!channel)
        return QStringLiteral("nil");
    return channel == component ? QStringLiteral("self") : QStringLiteral("other");
}

// Each log line starts with a tag (rx, arx, st, ast), then 1 when the sender is comm, then the
// channel name where the event has one, then the bytes and length or the state as an integer.
void listen(TestComm& comm, Log& log) {
    comm.OnReceiveData = [&](VLumCommunicationComponent* s, const void* b, std::uint16_t n) {
        log.add(QStringLiteral("rx %1 %2 %3")
                    .arg(s == &comm)
                    .arg(QString::fromLatin1(static_cast<const char*>(b), n))
                    .arg(n));
    };
    comm.OnAdvancedReceiveData = [&](VLumCommunicationComponent* s, QObject* ch, const void* b,
                                     std::uint16_t n) {
        log.add(QStringLiteral("arx %1 %2 %3 %4")
                    .arg(s == &comm)
                    .arg(channelName(ch, &comm))
                    .arg(QString::fromLatin1(static_cast<const char*>(b), n))
                    .arg(n));
    };
    comm.OnStateChange = [&](QObject* s, TCommState st) {
        log.add(QStringLiteral("st %1 %2").arg(s == &comm).arg(int(st)));
    };
    comm.OnAdvancedStateChange = [&](VLumCommunicationComponent* s, QObject* ch, TCommState st) {
        log.add(QStringLiteral("ast %1 %2 %3")
                    .arg(s == &comm)
                    .arg(channelName(ch, &comm))
                    .arg(int(st)));
    };
}

// The numeric values and the one-byte sizes are checked directly, so any change to either
// enumeration fails here.
TEST(CommComponent, EnumerationValuesAreFixed) {
    EXPECT_EQ(0, CommStateFailed);
    EXPECT_EQ(1, CommStateDisconnected);
    EXPECT_EQ(2, CommStateConnected);
    EXPECT_EQ(3, CommStateFirst);
    EXPECT_EQ(1u, sizeof(TCommState));
    EXPECT_EQ(0, vlioNone);
    EXPECT_EQ(1, vlioAdd);
    EXPECT_EQ(2, vlioUpdate);
    EXPECT_EQ(3, vlioRemove);
    EXPECT_EQ(1u, sizeof(VLumItemOperation));
}

// The property must be reachable through the meta-object and writable there, and its default must
// be recorded as the class info "Default.TreatMainChannelAsNil" with the text "true".
TEST(CommComponent, TreatMainChannelAsNilIsPublishedWithDefaultTrue) {
    TestComm comm;
    EXPECT_TRUE(comm.TreatMainChannelAsNil());
    const QMetaObject* mo = comm.metaObject();
    const int p = mo->indexOfProperty("TreatMainChannelAsNil");
    ASSERT_GE(p, 0);
    EXPECT_TRUE(mo->property(p).write(&comm, false));
    EXPECT_FALSE(comm.TreatMainChannelAsNil());
    const int info = mo->indexOfClassInfo("Default.TreatMainChannelAsNil");
    ASSERT_GE(info, 0);
    EXPECT_STREQ("true", mo->classInfo(info).value());
}

struct DeliveryCase {
    bool nilMainChannel;
    // The channelName the advanced events are expected to report for the main channel: "nil" when
    // it is treated as nil, "self" otherwise.
    const char* advancedChannel;
};

class MainChannelDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// One receive gives exactly two lines, the plain event first, then the advanced one, with the same
// three bytes and length.
TEST_P(MainChannelDelivery, ReceiveReachesBothEventsInOrderWithTheSameBytes) {
    TestComm comm;
    comm.SetTreatMainChannelAsNil(GetParam().nilMainChannel);
    Log log;
    listen(comm, log);
    comm.DoReceiveData("abc", 3);
    EXPECT_EQ((QStringList{QStringLiteral("rx 1 abc 3"),
                           QStringLiteral("arx 1 %1 abc 3").arg(QLatin1String(
                               GetParam().advancedChannel))}),
              log.lines);
}

// A null channel is the main channel and reaches both state events; the station object reaches
// only the advanced one. The numbers 2 and 0 are CommStateConnected and CommStateFailed as fixed
// by the first test.
TEST_P(MainChannelDelivery, MainChannelStateReachesBothEventsOtherChannelsOnlyTheAdvanced) {
    TestComm comm;
    comm.SetTreatMainChannelAsNil(GetParam().nilMainChannel);
    Log log;
    listen(comm, log);
    QObject station;
    comm.DoStateChange(nullptr, CommStateConnected);
    comm.DoStateChange(&station, CommStateFailed);
    EXPECT_EQ((QStringList{QStringLiteral("st 1 2"),
                           QStringLiteral("ast 1 %1 2").arg(QLatin1String(GetParam().advancedChannel)),
                           QStringLiteral("ast 1 other 0")}),
              log.lines);
}

// One case per setting of TreatMainChannelAsNil, paired with the name the main channel must then
// get.
INSTANTIATE_TEST_SUITE_P(TreatMainChannelAsNil, MainChannelDelivery,
                         ::testing::Values(DeliveryCase{true, "nil"}, DeliveryCase{false, "self"}));

// Delivering with no handler assigned must simply return; assigning nullptr also goes through the
// setter and leaves the event empty again.
TEST(CommComponent, DeliveryWithoutHandlersDoesNothingAndAssignmentGoesThroughTheAccessor) {
    TestComm comm;
    EXPECT_FALSE(comm.OnReceiveData);
    comm.DoReceiveData("x", 1);
    comm.DoStateChange(nullptr, CommStateConnected);

    int calls = 0;
    comm.OnReceiveData = [&](VLumCommunicationComponent*, const void*, std::uint16_t) { ++calls; };
    EXPECT_EQ(1, comm.receiveSetterCalls);
    EXPECT_TRUE(comm.OnReceiveData);
    comm.DoReceiveData("x", 1);
    EXPECT_EQ(1, calls);
    comm.OnReceiveData = nullptr;
    EXPECT_EQ(2, comm.receiveSetterCalls);
    EXPECT_FALSE(comm.OnReceiveData);
}

// The first delivery runs only the original handler, which installs a replacement; the second
// delivery runs only the replacement, so each counter ends at 1.
TEST(CommComponent, AHandlerMayReplaceItselfWhileRunning) {
    TestComm comm;
    int first = 0, second = 0;
    comm.OnAdvancedReceiveData = [&](VLumCommunicationComponent*, QObject*, const void*,
                                     std::uint16_t) {
        ++first;
        comm.OnAdvancedReceiveData = [&](VLumCommunicationComponent*, QObject*, const void*,
                                         std::uint16_t) { ++second; };
    };
    comm.DoReceiveData("a", 1);
    comm.DoReceiveData("b", 1);
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, second);
}

// An exception from the plain handler is shown through the error presenter with its message, and
// the advanced handler still runs for the same delivery.
TEST(CommComponent, AFailingHandlerGoesToTheApplicationHandlerAndDeliveryGoesOn) {
    TestComm comm;
    QStringList shown;
    auto previous = toolkit::SetErrorPresenter([&](const QString& m) { shown << m; });
    comm.OnReceiveData = [](VLumCommunicationComponent*, const void*, std::uint16_t) {
        throw std::runtime_error("handler broke");
    };
    int advanced = 0;
    comm.OnAdvancedReceiveData = [&](VLumCommunicationComponent*, QObject*, const void*,
                                     std::uint16_t) { ++advanced; };
    comm.DoReceiveData("a", 1);
    // The previous presenter is restored before the checks so that a failed expectation leaves
    // later tests unaffected.
    toolkit::SetErrorPresenter(previous);
    EXPECT_EQ(QStringList{QStringLiteral("handler broke")}, shown);
    EXPECT_EQ(1, advanced);
}

// An empty array still makes one SendBuffer call with count 0, and the embedded zero byte of the
// four-byte literal is sent like any other byte.
TEST(CommComponent, SendStringSendsTheBytesWithoutTerminatorEvenWhenEmpty) {
    TestComm comm;
    EXPECT_TRUE(comm.SendString(QByteArray()));
    EXPECT_EQ(1, comm.sendCalls);
    EXPECT_EQ(0, comm.lastCount);
    EXPECT_TRUE(comm.SendString(QByteArrayLiteral("AB\0C")));
    EXPECT_EQ(QByteArrayLiteral("AB\0C"), comm.sent);
}

struct ChannelCase {
    bool nilMainChannel;
    // How the test builds the channel it sends to.
    int channel; // 0 nil, 1 the component, 2 another object
    bool sends;
};

class SendToChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(SendToChannel, OnlyTheMainChannelCarriesBytes) {
    const ChannelCase c = GetParam();
    TestComm comm;
    comm.SetTreatMainChannelAsNil(c.nilMainChannel);
    QObject other;
    // Turns the case number into nullptr, the component itself, or the unrelated object.
    QObject* channel = c.channel == 0 ? nullptr : c.channel == 1 ? static_cast<QObject*>(&comm) : &other;
    EXPECT_EQ(c.sends, comm.SendToChannel(channel, "hi", 2));
    EXPECT_EQ(c.sends ? QByteArray("hi") : QByteArray(), comm.sent);
}

// With the main channel treated as nil only nullptr sends; otherwise only the component itself
// does; an unrelated object never sends.
INSTANTIATE_TEST_SUITE_P(Channels, SendToChannel,
                         ::testing::Values(ChannelCase{true, 0, true}, ChannelCase{true, 1, false},
                                           ChannelCase{true, 2, false}, ChannelCase{false, 1, true},
                                           ChannelCase{false, 0, false},
                                           ChannelCase{false, 2, false}));

// The base dialog returns true, and Free2 deletes the component before returning, as the QPointer
// shows.
TEST(CommComponent, BaseConfigDialogShowsNothingAndFree2ReleasesAtOnce) {
    auto* comm = new TestComm;
    EXPECT_TRUE(comm->ShowConfigDialog(true));
    QPointer<TestComm> watch(comm);
    comm->Free2();
    EXPECT_TRUE(watch.isNull());
}

// With a buffer given, the returned pointer is that buffer and it holds the same text as
// std::strerror.
TEST(FormatLastError, WritesTheSystemTextIntoTheCallersBuffer) {
    char buffer[256];
    char* text = FormatLastError(ECONNREFUSED, buffer, sizeof buffer);
    EXPECT_EQ(buffer, text);
    EXPECT_STREQ(std::strerror(ECONNREFUSED), text);
}

// With no buffer the text is allocated and must be released with std::free.
TEST(FormatLastError, AllocatesWhenGivenNoBuffer) {
    char* text = FormatLastError(ENOENT, nullptr, 0);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ(std::strerror(ENOENT), text);
    std::free(text);
}

// An unknown code, or a buffer too small for the text (four bytes), yields an allocated message
// that is not the caller's buffer and names both the failing code and the code being reported.
TEST(FormatLastError, ReportsBothCodesWhenTheTextCannotBeHad) {
    struct Case {
        std::uint32_t code;
        std::uint32_t size;
        const char* expected;
    } cases[] = {
        {987654, 256, "FormatMessage failed on error 00000016 reporting error 000F1206"},
        {ECONNREFUSED, 4, "FormatMessage failed on error 00000022 reporting error 0000006F"},
    };
    for (const Case& c : cases) {
        char buffer[256] = {};
        char* text = FormatLastError(c.code, buffer, c.size);
        ASSERT_NE(nullptr, text);
        EXPECT_NE(buffer, text);
        EXPECT_STREQ(c.expected, text);
        std::free(text);
    }
}

} // namespace
