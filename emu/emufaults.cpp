// The faults' counters live in the image header, so that a fault armed by
// zelk-emu or by a test strikes in whichever run reaches it.
#include "emu/emufaults.h"

// Counts down the armed signal and link fault at the controller's ready points, each passing its
// set number of points before it strikes, the signal once and the link fault for a set number of
// points or until cleared.
int CEmuFaults::TakeDueSignal() {
    if (m_pHeader->m_lSignal == 0) return 0;
    if (m_pHeader->m_ulSignalAcksLeft > 0) {
        m_pHeader->m_ulSignalAcksLeft--;
        return 0;
    }
    int iSignal = m_pHeader->m_lSignal;
    m_pHeader->m_lSignal = 0;
    return iSignal;
}

BOOL CEmuFaults::LinkAnswers() {
    if (!m_pHeader->m_ulFaultArmed) return TRUE;
    if (m_pHeader->m_ulFaultAcksLeft > 0) {
        m_pHeader->m_ulFaultAcksLeft--;
        return TRUE;
    }
    // With m_lFaultPoints at 2, two points fail and the second disarms the fault; -1 is never
    // counted down, so the link stays dead until Clear or a new setting.
    if (m_pHeader->m_lFaultPoints > 0 && --m_pHeader->m_lFaultPoints == 0) m_pHeader->m_ulFaultArmed = 0;
    return FALSE;
}

void CEmuFaults::SetStopAcksAfter(uint64_t ulAcks, int64_t lForPoints) {
    m_pHeader->m_ulFaultAcksLeft = ulAcks;
    m_pHeader->m_lFaultPoints = lForPoints < 0 ? -1 : lForPoints;
    // Zero points disarms the fault.
    m_pHeader->m_ulFaultArmed = lForPoints != 0;
}

BOOL CEmuFaults::SetSignalAfter(uint64_t ulAcks, int iSignal) {
    // Signal 0 skips the check, as it disarms.
    if (iSignal != 0 && !EmuSignalAccepted(iSignal)) return FALSE;
    m_pHeader->m_ulSignalAcksLeft = ulAcks;
    m_pHeader->m_lSignal = iSignal;
    return TRUE;
}

void CEmuFaults::Clear() {
    m_pHeader->m_lSignal = 0;
    m_pHeader->m_ulSignalAcksLeft = 0;
    m_pHeader->m_ulFaultArmed = 0;
    m_pHeader->m_ulFaultAcksLeft = 0;
    m_pHeader->m_lFaultPoints = 0;
}
