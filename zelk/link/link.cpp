// The byte-level link to the player: command and data bytes, delays counted
// in status reads, the ready line, byte reception in two halves, and the
// sequences that open and close an exchange.
#include "zelk/link/link.h"

#include "api/cio.h"
#include "zelk/zelk.h"

// Time limit of the waits on the status lines, in milliseconds.
#define LINK_TIMEOUT_MS 1000
// Length of one half of the long nInit pulse, in status reads.
#define LINK_PULSE_READS 20000

void CZelk::SendCommandByte(UCHAR ucValue) {
    c_outb(m_iPortData, ucValue);
    c_outb(m_iPortControl, CONTROL_COMMAND);
    c_outb(m_iPortControl, CONTROL_REST);
}

void CZelk::SendDataByte(UCHAR ucValue) {
    c_outb(m_iPortData, ucValue);
    c_outb(m_iPortControl, CONTROL_DATA);
    c_outb(m_iPortControl, CONTROL_REST);
}

// The port's read time is the link's time base: every read is made.
void CZelk::StatusReadDelay(int iCount) {
    for (int i = 0; i < iCount; i++) c_inb(m_iPortStatus);
}

BOOL CZelk::WaitInput(int iValue) {
    UINT uiTime = io_clock() + LINK_TIMEOUT_MS;
    while (io_clock() < uiTime) {
        UCHAR ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus) & STATUS_INPUTS);
        // The whole int is compared, so a value with bits 0 to 2 never matches.
        if (ucRx == iValue) return TRUE;
    }
    return FALSE;
}

BOOL CZelk::WaitAck() {
    UINT uiTime = io_clock() + LINK_TIMEOUT_MS;
    while (io_clock() < uiTime) {
        UCHAR ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus));
        if (ucRx & STATUS_READY) return TRUE;
    }
    return FALSE;
}

UINT CZelk::GetDataByte() {
    // CONTROL_DATA shows the half that becomes the high nibble, CONTROL_REST
    // the other; status bits 7 to 4 carry it, bit 7 inverted.
    c_outb(m_iPortControl, CONTROL_DATA);
    StatusReadDelay(2);
    UCHAR ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus));
    UCHAR ucIn = static_cast<UCHAR>(((ucRx & STATUS_NIBBLE) ^ STATUS_INVERTED) >> 4);
    c_outb(m_iPortControl, CONTROL_REST);
    StatusReadDelay(2);
    ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus));
    ucIn = static_cast<UCHAR>(((ucRx & STATUS_NIBBLE) ^ STATUS_INVERTED) | ucIn);
    // The player presents the byte least significant bit first.
    UCHAR ucReversed = 0;
    for (int i = 0; i < 8; i++) {
        ucReversed = static_cast<UCHAR>((ucReversed << 1) | (ucIn & 1));
        ucIn = static_cast<UCHAR>(ucIn >> 1);
    }
    return ucReversed;
}

BOOL CZelk::IOIntro() {
    // The long nInit pulse: both halves held for LINK_PULSE_READS reads.
    auto LongPulse = [this]() {
        c_outb(m_iPortControl, CONTROL_DATA);
        StatusReadDelay(LINK_PULSE_READS);
        c_outb(m_iPortControl, CONTROL_REST);
        StatusReadDelay(LINK_PULSE_READS);
    };
    c_outb(m_iPortControl, CONTROL_REST);
    SendCommandByte(LINK_PULSE);
    LongPulse();
    SendCommandByte(LINK_HANDSHAKE);
    SendDataByte(LINK_OPEN1);
    SendCommandByte(LINK_HANDSHAKE2);
    SendDataByte(LINK_OPEN2);
    SendCommandByte(LINK_PULSE);
    LongPulse();
    return TRUE;
}

BOOL CZelk::IOOutro() {
    SendCommandByte(LINK_HANDSHAKE);
    SendDataByte(LINK_CLOSE);
    // Only the data lines drop; the control register stays at rest.
    c_outb(m_iPortData, LINK_DATA_IDLE);
    return TRUE;
}
