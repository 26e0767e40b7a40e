#pragma once

#include "plc/command_logic.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

// What the command cycle needs from the controller that runs it.
class TCommandCycleHost {
public:
    virtual ~TCommandCycleHost() = default;
    virtual int ClientCount() const = 0;
    // A terminal line of the given message kind.
    virtual void AddText(const QString& text, int kind) = 0;
    // False while nobody takes the lines: the cycle then does not write them.
    virtual bool WantsText() const { return true; }
    // The request goes to the main channel and to every connected station.
    virtual void SendRequest(const QByteArray& request) = 0;
    // Disable the reply timer, set 10000 ms and enable it again.
    virtual void RestartReplyTimer() = 0;
    virtual void ShowQueueCount(int count) = 0;
    // The command has finished (Success set); the cycle destroys it afterwards.
    virtual void onCommandDone(TCmd& cmd) = 0;
    // True while a connection other than the one that gave an unusable reply
    // may still answer the current request; the command then keeps waiting
    // instead of failing.
    virtual bool AwaitingOtherReplies() const { return false; }
    // False while the stations the next command would go to may still send
    // replies to earlier requests: a reply that looks like the next one's
    // (both reads are answered in one shape) would otherwise be taken for it.
    // The cycle then stays idle with the command queued; the host runs it
    // again once a station is clear.
    virtual bool ReadyForNext() { return true; }
    // True when a failed command's line says why it failed, and commands
    // dropped unanswered get a line each (a fleet station's own cycle, whose
    // lines stand beside those of many other stations).
    virtual bool ExplainsFailures() const { return false; }
};

// Runs PLC commands strictly one at a time: sends the head of the queue to
// its stations, waits for a reply frame or the reply timer, resends after a
// timeout up to ten sends, and completes the command before the next begins.
class TCommandCycle {
public:
    enum State {
        stStart = 0,
        stIdle = 256,
        stBegin = 512,
        stSend = 513,
        stWait = 514,
        stTimeout = 768,
        stFailed = 1024,
        stSucceeded = 1280,
    };
    static constexpr int MaxSends = 10;
    static constexpr int ReplyTimeoutMs = 10000;

    explicit TCommandCycle(TCommandCycleHost& host) : m_host(host) {}

    void queueCommand(std::unique_ptr<TCmd> cmd);
    void runCommandCycle();
    // The reply timer expired.
    void ReplyTimedOut();
    // A complete frame from the reply collector.
    void FrameReceived(const QByteArray& frame);
    // Fails every queued command at once when nobody is left who could
    // answer them or their mode has ended; without a terminal line unless
    // the host explains failures.
    void DropAll(TCmdFailure reason);

    void SetState(int state) { cycleState = state; }
    int CycleState() const { return cycleState; }
    int QueueCount() const { return static_cast<int>(cmdQueue.size()); }
    const TCmd* CurrentCommand() const { return currentCmd; }
    // Numbers each command as it begins (never 0), so that replies can be
    // told apart from replies to an earlier command. The numbers are shared
    // by every cycle of the process: a connection served by the classic
    // cycle and then by its own keeps requests of both apart.
    std::uint32_t CurrentSeq() const { return currentCmd ? cmdSeq : 0; }
    bool Waiting() const { return cycleState == stWait; }

private:
    void complete(bool success);
    // Adds the line made by makeText, made only when somebody takes it.
    template <class MakeText>
    void say(int kind, MakeText makeText) {
        if (m_host.WantsText())
            m_host.AddText(makeText(), kind);
    }
    // "<name>: Failed (<reason>)".
    static QString failedLine(const TCmd& cmd);

    TCommandCycleHost& m_host;
    std::vector<std::unique_ptr<TCmd>> cmdQueue;
    int cycleState = stStart;
    TCmd* currentCmd = nullptr;
    int attemptsLeft = 0;
    std::uint32_t cmdSeq = 0;
    bool cmdTimedOut = false;
    QByteArray cmdReply;
    bool cmdReplyReady = false;
};
