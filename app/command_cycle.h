#pragma once

#include "plc/command_logic.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>

// What the command cycle needs from the window that runs it.
class TCommandCycleHost {
public:
    virtual ~TCommandCycleHost() = default;
    virtual int ClientCount() const = 0;
    // A terminal line of the given message kind.
    virtual void AddText(const QString& text, int kind) = 0;
    // The request goes to the main channel and to every connected station.
    virtual void SendRequest(const QByteArray& request) = 0;
    // Disable the reply timer, set 10000 ms and enable it again.
    virtual void RestartReplyTimer() = 0;
    virtual void ShowQueueCount(int count) = 0;
    // The command has finished (Success set); the cycle destroys it afterwards.
    virtual void onCommandDone(TCmd& cmd) = 0;
};

// Runs PLC commands strictly one at a time: sends the head of the queue to
// every station, waits for a reply frame or the reply timer, resends after a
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
    // A frame that answers the current command. With othersMayAnswer set,
    // other connections still owe their reply to it, so a frame the command
    // rejects is passed over instead of failing the command.
    void FrameReceived(const QByteArray& frame, bool othersMayAnswer = false);
    // Number of the command being executed (each command that begins gets the
    // next one), 0 while no command is under way.
    std::uint64_t CommandSerial() const { return currentCmd ? m_serial : 0; }

    void SetState(int state) { cycleState = state; }
    int CycleState() const { return cycleState; }
    int QueueCount() const { return static_cast<int>(cmdQueue.size()); }
    const TCmd* CurrentCommand() const { return currentCmd; }

private:
    void complete(bool success);

    TCommandCycleHost& m_host;
    std::deque<std::unique_ptr<TCmd>> cmdQueue;
    int cycleState = stStart;
    TCmd* currentCmd = nullptr;
    int attemptsLeft = 0;
    bool cmdTimedOut = false;
    QByteArray cmdReply;
    bool cmdReplyReady = false;
    bool cmdReplyFinal = true;
    std::uint64_t m_serial = 0;
};
