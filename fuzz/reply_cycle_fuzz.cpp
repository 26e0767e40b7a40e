// The station reply stream as the main window handles it: received bytes,
// split into reads anywhere, go through the reply collector, and the frames
// it cuts out answer the commands of the command cycle. The input is a
// script of reads, queued commands, timer expiries and well-formed replies.
//
// Checked against plain models kept in this file:
// - the frames delivered over the whole run are exactly the STX..ETX spans of
//   the concatenated stream that hold no other STX and fit the collector's
//   bound, whatever the split; the collector holds no more than its bound and
//   its open frame is the stream's open span;
// - commands complete once each, in queue order; one completed while a frame
//   is delivered succeeded exactly when a direct reading of the reply layout
//   accepts that frame for it, and a read command's states are that frame's
//   data digits; one completed without a frame failed after its last send
//   timed out.

#include "controller/command_cycle.h"
#include "controller/reply_collector.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;

enum class Kind { InGet, OutGet, OutSet };

unsigned sum8(const QByteArray& bytes, qsizetype count) {
    unsigned sum = 0;
    for (qsizetype i = 0; i < count; ++i)
        sum += static_cast<unsigned char>(bytes[i]);
    return sum & 0xFF;
}

int modelHexPair(const QByteArray& r, qsizetype i) {
    const int hi = ModelHexDigit(r[i]), lo = ModelHexDigit(r[i + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Station 1, the command's code, error digit 0, for a read four data digits
// in front of the checksum field, then the checksum of all before it.
bool modelAccepts(Kind kind, const QByteArray& r, std::array<int, 4>& states) {
    const qsizetype n = r.size();
    if (n < 8 || modelHexPair(r, n - 3) != static_cast<int>(sum8(r, n - 3)))
        return false;
    const int code = kind == Kind::OutSet ? 0x45 : 0x44;
    if (r[0] != STX || modelHexPair(r, 1) != 1 || modelHexPair(r, 3) != code ||
        ModelHexDigit(r[5]) != 0)
        return false;
    if (kind == Kind::OutSet)
        return true;
    if (n < 13)
        return false;
    for (int i = 0; i < 4; ++i) {
        states[static_cast<std::size_t>(i)] = ModelHexDigit(r[6 + i]);
        if (states[static_cast<std::size_t>(i)] < 0)
            return false;
    }
    return true;
}

// Every STX..ETX span with no other STX inside that fits in capacity bytes.
std::vector<QByteArray> modelFrames(const QByteArray& stream, int capacity) {
    std::vector<QByteArray> frames;
    qsizetype start = -1;
    for (qsizetype i = 0; i < stream.size(); ++i) {
        if (stream[i] == STX)
            start = i;
        else if (stream[i] == ETX && start >= 0 && i - start + 1 <= capacity)
            frames.push_back(stream.mid(start, i - start + 1));
    }
    return frames;
}

struct Expected {
    TCmd* cmd;
    Kind kind;
};

class Harness : public TCommandCycleHost {
public:
    Harness() : cycle(*this) {}

    int ClientCount() const override { return clients; }
    void AddText(const QString&, int) override {}
    void SendRequest(const QByteArray& request) override {
        FUZZ_CHECK(!expected.empty() && request == expected.front().cmd->Request);
        ++sends;
        FUZZ_CHECK(sends <= TCommandCycle::MaxSends);
    }
    void RestartReplyTimer() override {}
    void ShowQueueCount(int) override {}
    void onCommandDone(TCmd& cmd) override {
        if (immediate) {
            // Queued without a station: fails at once, never sent.
            FUZZ_CHECK(&cmd == immediate && !cmd.Success);
            immediate = nullptr;
            return;
        }
        FUZZ_CHECK(!expected.empty() && &cmd == expected.front().cmd);
        const Kind kind = expected.front().kind;
        FUZZ_CHECK(sends >= 1);
        if (delivering) {
            std::array<int, 4> states{};
            const bool accepted = modelAccepts(kind, *delivering, states);
            if (cmd.Success != accepted)
                std::fprintf(stderr, "%s answered by %s\n", qPrintable(cmd.GetName()),
                             delivering->toHex(' ').constData());
            FUZZ_CHECK(cmd.Success == accepted);
            if (accepted && kind != Kind::OutSet) {
                const auto& got = kind == Kind::InGet ? static_cast<TCmdInGet&>(cmd).States
                                                      : static_cast<TCmdOutGet&>(cmd).States;
                for (std::size_t i = 0; i < 4; ++i)
                    FUZZ_CHECK(got[i] == states[i]);
            }
        } else {
            FUZZ_CHECK(timingOut && !cmd.Success && sends == TCommandCycle::MaxSends);
        }
        expected.pop_front();
        sends = 0;
    }

    void queue(Kind kind, int element, int value) {
        std::unique_ptr<TCmd> cmd;
        if (kind == Kind::InGet) {
            cmd = std::make_unique<TCmdInGet>();
        } else if (kind == Kind::OutGet) {
            cmd = std::make_unique<TCmdOutGet>();
        } else {
            auto set = std::make_unique<TCmdOutSet>();
            set->Element = TFaElement{QByteArrayLiteral("Y"), element};
            set->Value = value;
            cmd = std::move(set);
        }
        if (clients > 0)
            expected.push_back({cmd.get(), kind});
        else
            immediate = cmd.get();
        cycle.queueCommand(std::move(cmd));
        FUZZ_CHECK(immediate == nullptr);
    }

    void receive(const QByteArray& bytes) {
        const qsizetype stx = bytes.lastIndexOf(STX);
        if (stx >= 0)
            lastStx = stream.size() + stx;
        stream += bytes;
        collector.Feed(bytes.constData(), static_cast<std::size_t>(bytes.size()),
                       [this](const QByteArray& frame) {
                           delivered.push_back(frame);
                           delivering = &frame;
                           cycle.FrameReceived(frame);
                           delivering = nullptr;
                       });
        checkCollector();
    }

    void timeOut() {
        timingOut = true;
        cycle.ReplyTimedOut();
        timingOut = false;
    }

    void checkCollector() const {
        FUZZ_CHECK(collector.Count() >= 0 && collector.Count() <= TReplyCollector::Capacity);
        // The open frame is the span from the last STX, unless it outgrew the
        // bound (a span that reached it with an ETX is still open).
        const qsizetype open = lastStx < 0 ? -1 : stream.size() - lastStx;
        const bool inFrame =
            open >= 0 && (open < TReplyCollector::Capacity ||
                          (open == TReplyCollector::Capacity && stream.endsWith(ETX)));
        FUZZ_CHECK(collector.InFrame() == inFrame);
        FUZZ_CHECK(collector.Count() == (inFrame ? open : 0));
    }

    void finish() const {
        const std::vector<QByteArray> frames = modelFrames(stream, TReplyCollector::Capacity);
        FUZZ_CHECK(delivered == frames);
        FUZZ_CHECK(cycle.QueueCount() == static_cast<int>(expected.size()));
    }

    int clients = 1;

    // The reply the current command expects, well formed, with the input's
    // data digits; cut shows how many data digits to leave out.
    QByteArray wellFormedReply(Kind kind, FuzzedDataProvider& in) const {
        QByteArray r;
        r += STX;
        r += kind == Kind::OutSet ? "0145" : "0144";
        r += '0';
        if (kind != Kind::OutSet) {
            const int digits = 4 - in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < digits; ++i)
                r += "0123456789ABCDEFabcdef"[in.ConsumeIntegralInRange(0, 21)];
        }
        const unsigned sum = sum8(r, r.size());
        r += "0123456789ABCDEF"[sum >> 4];
        r += "0123456789abcdef"[sum & 15];
        r += ETX;
        return r;
    }
    bool hasCurrent() const { return !expected.empty(); }
    Kind currentKind() const { return expected.front().kind; }

private:
    TCommandCycle cycle;
    TReplyCollector collector;
    std::deque<Expected> expected;
    TCmd* immediate = nullptr;
    int sends = 0;
    bool timingOut = false;
    const QByteArray* delivering = nullptr;
    QByteArray stream;
    qsizetype lastStx = -1;
    std::vector<QByteArray> delivered;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Harness h;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 64));
            h.receive(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
            break;
        }
        case 4: {
            const int k = in.ConsumeIntegralInRange(0, 2);
            h.queue(static_cast<Kind>(k), in.ConsumeIntegralInRange(0, 3),
                    in.ConsumeIntegral<int>());
            break;
        }
        case 5:
            h.timeOut();
            break;
        case 6: {
            // A reply built for the waiting command, fed in two reads.
            const Kind kind = h.hasCurrent() ? h.currentKind()
                                             : static_cast<Kind>(in.ConsumeIntegralInRange(0, 2));
            const QByteArray reply = h.wellFormedReply(kind, in);
            const qsizetype cut = in.ConsumeIntegralInRange<qsizetype>(0, reply.size());
            h.receive(reply.left(cut));
            h.receive(reply.mid(cut));
            break;
        }
        case 7: {
            // A long run of one byte, to reach the collector's bound.
            const char b = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
            const int count = in.ConsumeIntegralInRange(1, TReplyCollector::Capacity + 2);
            h.receive(QByteArray(count, b));
            break;
        }
        case 8:
            h.clients = in.ConsumeBool() ? 1 : 0;
            break;
        default:
            break;
        }
    }
    h.finish();
    return 0;
}
