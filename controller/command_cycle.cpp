/*
 * Drives commands one at a time through a state machine: queueCommand appends, and runCommandCycle
 * loops over states until it must wait for a reply, for the reply timer or for a host not yet
 * ready. ReplyTimedOut and FrameReceived set a flag and run the loop again. complete and DropAll
 * take commands off the head of the queue and hand each to the host's onCommandDone before it is
 * destroyed. Terminal lines are built only when the host wants text.
 */
#include "command_cycle.h"
#include "command_request.h"
#include "terminal/term_kind.h"

#include <atomic>

namespace {

// Shared by every cycle of the process; controllers may run on threads of
// their own.
std::atomic<std::uint32_t> lastSeq{0};

// The increment wraps past the largest uint32 to 0, which is skipped: after 4294967295 the next
// number is 1.
std::uint32_t nextSeq() {
    std::uint32_t seq;
    do
        seq = ++lastSeq;
    while (seq == 0);
    return seq;
}

} // namespace

void TCommandCycle::queueCommand(std::unique_ptr<TCmd> cmd) {
    // Such a command is never queued: it is marked Refused, handed to the host and destroyed on
    // return.
    if (m_host.ClientCount() <= 0) {
        // Nobody could answer: the command fails at once, silently.
        m_host.ShowQueueCount(QueueCount());
        cmd->Success = false;
        cmd->Failure = TCmdFailure::Refused;
        m_host.onCommandDone(*cmd);
        return;
    }
    cmdQueue.push_back(std::move(cmd));
    m_host.ShowQueueCount(QueueCount());
    runCommandCycle();
}

void TCommandCycle::ReplyTimedOut() {
    cmdTimedOut = true;
    runCommandCycle();
}

void TCommandCycle::FrameReceived(const QByteArray& frame) {
    cmdReply = frame;
    cmdReplyReady = true;
    runCommandCycle();
}

void TCommandCycle::DropAll(TCmdFailure reason) {
    // State and reply flags are reset before any handler runs, so a later timeout or frame finds
    // no command waiting.
    cmdTimedOut = false;
    cmdReplyReady = false;
    cycleState = stIdle;
    while (!cmdQueue.empty()) {
        std::unique_ptr<TCmd> done = std::move(cmdQueue.front());
        cmdQueue.erase(cmdQueue.begin());
        currentCmd = nullptr;
        m_host.ShowQueueCount(QueueCount());
        done->Success = false;
        done->Failure = reason;
        // FailureDetail is zeroed since neither an attempt count nor an error digit applies to a
        // dropped command.
        done->FailureDetail = 0;
        if (m_host.ExplainsFailures())
            say(tkError, [&] { return failedLine(*done); });
        m_host.onCommandDone(*done);
    }
    currentCmd = nullptr;
}

QString TCommandCycle::failedLine(const TCmd& cmd) {
    QString reason = CommandFailureText(cmd.Failure, cmd.FailureDetail);
    // The frame rules know only that a non-zero digit is an error the
    // station reports; its number is all there is to say about it.
    if (cmd.Failure == TCmdFailure::ErrorDigit && cmd.FailureDetail > 0)
        reason += QStringLiteral(": the station reported error %1").arg(cmd.FailureDetail);
    // With ErrorDigit and detail 3 the reason ends in ": the station reported error 3", inside
    // "<name>: Failed (...)".
    return cmd.GetName() + QStringLiteral(": Failed (") + reason + u')';
}

void TCommandCycle::complete(bool success) {
    if (success)
        say(tkProgress,
            [&] { return currentCmd->GetName() + QStringLiteral(": Finished successfully"); });
    else
        say(tkError, [&] {
            return m_host.ExplainsFailures() ? failedLine(*currentCmd)
                                             : currentCmd->GetName() + QStringLiteral(": Failed");
        });
    // The head of the queue is the current command; it is removed and the count shown before the
    // handler runs, and destroyed when done leaves scope.
    std::unique_ptr<TCmd> done = std::move(cmdQueue.front());
    cmdQueue.erase(cmdQueue.begin());
    currentCmd = nullptr;
    m_host.ShowQueueCount(QueueCount());
    done->Success = success;
    // Only success resets Failure and FailureDetail; a failure keeps what its state set, e.g.
    // NoReply with MaxSends.
    if (success) {
        done->Failure = TCmdFailure::None;
        done->FailureDetail = 0;
    }
    m_host.onCommandDone(*done);
}

void TCommandCycle::runCommandCycle() {
    for (;;) {
        switch (cycleState) {
        case stStart:
            // stStart only passes to stIdle; the default case sends any unknown state value here,
            // so SetState with another number restarts the cycle.
            cycleState = stIdle;
            break;
        case stIdle:
            // The command stays queued; the cycle runs again only when the host or a new command
            // calls it.
            if (cmdQueue.empty() || !m_host.ReadyForNext())
                return;
            cycleState = stBegin;
            break;
        case stBegin:
            currentCmd = cmdQueue.front().get();
            currentCmd->BuildRequest();
            // The number is taken once per command, not per send, so replies to any resend match
            // CurrentSeq.
            cmdSeq = nextSeq();
            attemptsLeft = MaxSends;
            say(tkProgress,
                [&] { return currentCmd->GetName() + QStringLiteral(": Command begin"); });
            cycleState = stSend;
            break;
        case stSend:
            say(tkSent, [&] { return QString::fromLatin1(currentCmd->Request); });
            m_host.SendRequest(currentCmd->Request);
            // A failed send can take the last station away, and with it
            // everything queued.
            if (cycleState != stSend || !currentCmd)
                return;
            // Timer and flags are reset only after the send, so each send waits afresh for its own
            // reply or timeout.
            m_host.RestartReplyTimer();
            cmdTimedOut = false;
            cmdReply.clear();
            cmdReplyReady = false;
            cycleState = stWait;
            return;
        case stWait:
            if (cmdTimedOut) {
                cycleState = stTimeout;
            } else if (cmdReplyReady) {
                cmdReplyReady = false;
                const int parsed = currentCmd->ParseReply(cmdReply);
                // Let go of the frame, so that the collector fills its
                // buffer again in place.
                cmdReply.clear();
                // A negative result is an unusable reply; while other connections may still
                // answer, the cycle keeps waiting and the reply timer keeps running.
                if (parsed >= 0)
                    cycleState = stSucceeded;
                else if (m_host.AwaitingOtherReplies())
                    return;
                else
                    cycleState = stFailed;
            } else {
                return;
            }
            break;
        case stTimeout:
            // With MaxSends 10, the tenth timeout brings attemptsLeft to 0 and fails the command
            // with NoReply and detail 10; earlier ones resend the same request with the same
            // number.
            --attemptsLeft;
            say(tkError, [&] {
                return currentCmd->GetName() + QStringLiteral(": Timeout, attemps remaining = ") +
                       QString::number(attemptsLeft);
            });
            if (attemptsLeft == 0) {
                currentCmd->Failure = TCmdFailure::NoReply;
                currentCmd->FailureDetail = MaxSends;
                cycleState = stFailed;
            } else {
                cycleState = stSend;
            }
            break;
        case stFailed:
        case stSucceeded: {
            // Idle before the completion handler runs: the handler may queue
            // the next command and so run the cycle again from inside.
            const bool success = cycleState == stSucceeded;
            cycleState = stIdle;
            complete(success);
            break;
        }
        default:
            cycleState = stStart;
            break;
        }
    }
}
