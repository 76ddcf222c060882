// Faults that a test arms in the image, so that the next run meets them: a
// link whose ready line stops rising after a number of acknowledgements, for
// a number of points or until cleared, and a signal raised once in the
// process that drives the player.
#ifndef ZELK_EMU_EMUFAULTS_H
#define ZELK_EMU_EMUFAULTS_H

#include <cstdint>

#include "emu/emuimage.h"
#include "zelk/std.h"

class CEmuFaults {
public:
    void Attach(CEmuHeader* pHeader) { m_pHeader = pHeader; }

    // At a point where the host waits, before the link fault is looked at:
    // the signal to raise now, 0 for none. A signal is given once.
    int TakeDueSignal();
    // At a point where the host waits: FALSE when the link fault keeps the
    // ready line low there.
    BOOL LinkAnswers();

    void SetStopAcksAfter(uint64_t ulAcks, int64_t lForPoints);
    // FALSE, and nothing armed, for a signal that the image may not hold.
    BOOL SetSignalAfter(uint64_t ulAcks, int iSignal);
    void Clear();

private:
    CEmuHeader* m_pHeader = nullptr;
};

#endif
