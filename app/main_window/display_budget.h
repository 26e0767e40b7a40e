#pragma once

#include <QtGlobal>

// How much received data the terminal draws per event-loop turn. Drawing is
// by far the dearest thing done with received bytes; a peer pushing megabytes
// of junk would otherwise keep the window from polling its stations and from
// accepting new ones. Bytes over the budget are still read and collected,
// only not drawn, and the window says how many were left out.
class TDisplayBudget {
public:
    // A chunk this small is always drawn whole: a station's reply frame is
    // never left out because a flood took the turn's budget first.
    static constexpr qsizetype AlwaysShown = 64;

    explicit TDisplayBudget(qsizetype bytesPerTurn) : m_perTurn(bytesPerTurn) {}

    // Of a received chunk of `count` bytes, how many leading bytes to draw
    // now; the rest counts as not shown. Opens a turn if none is open.
    qsizetype Take(qsizetype count);
    bool TurnOpen() const { return m_open; }
    // Closes the turn; returns the bytes not shown during it.
    qsizetype EndTurn();

private:
    qsizetype m_perTurn;
    qsizetype m_used = 0;
    qsizetype m_notShown = 0;
    bool m_open = false;
};
