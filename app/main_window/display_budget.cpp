/*
 * Rations the bytes drawn per turn: Take charges chunks against the budget, and EndTurn reports
 * the tally and clears it.
 */
#include "display_budget.h"

#include <algorithm>

qsizetype TDisplayBudget::Take(qsizetype count) {
    m_open = true;
    if (count <= 0)
        return 0;
    // The floor of zero is needed because small chunks can push m_used past the budget.
    qsizetype shown = std::clamp<qsizetype>(m_perTurn - m_used, 0, count);
    if (count <= AlwaysShown)
        shown = count;
    m_used += shown;
    m_notShown += count - shown;
    return shown;
}

qsizetype TDisplayBudget::EndTurn() {
    const qsizetype notShown = m_notShown;
    m_used = 0;
    m_notShown = 0;
    m_open = false;
    return notShown;
}
