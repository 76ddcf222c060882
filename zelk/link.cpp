// The byte-level link to the player: command and data bytes, delays counted
// in status reads, the ready line, byte reception in two halves, and the
// sequences that open and close an exchange.
#include "../api/cio.h"
#include "zelk.h"

// Control register values. The link writes no others.
#define CONTROL_REST 0x04
#define CONTROL_COMMAND 0x0C
#define CONTROL_DATA 0x00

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
        UCHAR ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus) & 0xF8);
        // The whole int is compared, so a value with bits 0 to 2 never matches.
        if (ucRx == iValue) return TRUE;
    }
    return FALSE;
}

BOOL CZelk::WaitAck() {
    UINT uiTime = io_clock() + LINK_TIMEOUT_MS;
    while (io_clock() < uiTime) {
        UCHAR ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus));
        if (ucRx & 0x08) return TRUE;
    }
    return FALSE;
}

UINT CZelk::GetDataByte() {
    // Control 0x00 shows the half that becomes the high nibble, 0x04 the
    // other; status bits 7 to 4 carry it, bit 7 inverted.
    c_outb(m_iPortControl, CONTROL_DATA);
    StatusReadDelay(2);
    UCHAR ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus));
    UCHAR ucIn = static_cast<UCHAR>(((ucRx & 0xF0) ^ 0x80) >> 4);
    c_outb(m_iPortControl, CONTROL_REST);
    StatusReadDelay(2);
    ucRx = static_cast<UCHAR>(c_inb(m_iPortStatus));
    ucIn = static_cast<UCHAR>(((ucRx & 0xF0) ^ 0x80) | ucIn);
    // The player presents the byte least significant bit first.
    UCHAR ucReversed = 0;
    for (int i = 0; i < 8; i++) {
        ucReversed = static_cast<UCHAR>((ucReversed << 1) | (ucIn & 1));
        ucIn = static_cast<UCHAR>(ucIn >> 1);
    }
    return ucReversed;
}

BOOL CZelk::IOIntro() {
    c_outb(m_iPortControl, CONTROL_REST);
    SendCommandByte(0xA8);
    c_outb(m_iPortControl, CONTROL_DATA);
    StatusReadDelay(LINK_PULSE_READS);
    c_outb(m_iPortControl, CONTROL_REST);
    StatusReadDelay(LINK_PULSE_READS);
    SendCommandByte(0xAD);
    SendDataByte(0x55);
    SendCommandByte(0xAE);
    SendDataByte(0xAA);
    SendCommandByte(0xA8);
    c_outb(m_iPortControl, CONTROL_DATA);
    StatusReadDelay(LINK_PULSE_READS);
    c_outb(m_iPortControl, CONTROL_REST);
    StatusReadDelay(LINK_PULSE_READS);
    return TRUE;
}

BOOL CZelk::IOOutro() {
    SendCommandByte(0xAD);
    SendDataByte(0xFF);
    // Only the data lines drop; the control register stays at rest.
    c_outb(m_iPortData, 0x00);
    return TRUE;
}
