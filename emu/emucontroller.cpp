// The controller's decoder: register patterns to commands, the handshake,
// the flash commands' flows, and the ready line.
#include "emu/emucontroller.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>

namespace {

// Turns the host's port accesses into commands for the emulated memories and into the status lines
// read back. A change of the control value acts on the data byte written before it: 0x0C passes it
// to the command decoder, 0x00 and 0x04 clock bytes in or out as m_eMode says. Flash commands
// advance m_eFlow from address to offered bytes or a write, and AckPoint schedules the ready line,
// which later status reads raise. Attach must come first, and a full handshake must open an
// exchange. A violation shuts the decoder until the next complete handshake.
const uint8_t CONTROL_REST = 0x04;
const uint8_t CONTROL_DATA = 0x00;
const uint8_t CONTROL_COMMAND = 0x0C;
const uint8_t STATUS_READY = 0x08;

// Command bytes as the controller takes them.
const uint8_t CMD_READ_OUT = 0xA0;
const uint8_t CMD_FLASH = 0xA1;
const uint8_t CMD_ADDRESS = 0xA2;
const uint8_t CMD_STREAM = 0xA3;
const uint8_t CMD_PULSE = 0xA8;
const uint8_t CMD_SELECT = 0xAB;
const uint8_t CMD_HANDSHAKE_1 = 0xAD;
const uint8_t CMD_HANDSHAKE_2 = 0xAE;

// NAND commands.
const uint8_t NAND_READ = 0x00;
const uint8_t NAND_PROGRAM_CONFIRM = 0x10;
const uint8_t NAND_ERASE = 0x60;
const uint8_t NAND_STATUS = 0x70;
const uint8_t NAND_PROGRAM = 0x80;
const uint8_t NAND_IDENTIFY = 0x90;
const uint8_t NAND_ERASE_CONFIRM = 0xD0;

const int SELECT_CARD = 4;

const uint64_t PULSE_MICROS = 10000;  // nInit pulse, and the pause after it, at least 10 ms
const int READS_PER_HALF = 3;         // status reads with which the host takes one half of a byte
const int BUSY_READS_MAX = 1000000;
const uint8_t MAKER_CODE = 0xEC;
const uint8_t FLASH_STATUS_OK = 0xC0;  // ready, not write-protected, no failure

// The host takes a byte as two halves on status bits 7..4 (bit 7 inverted)
// and reverses its bit order: the half shown at control 0x00 holds result
// bits 7..4 as status bits 4..7, the half at 0x04 result bits 3..0 as 4..7.
struct CNibbleTables {
    uint8_t m_aucFirst[256];
    uint8_t m_aucSecond[256];
    CNibbleTables() {
        for (unsigned ui = 0; ui < 256; ui++) {
            unsigned uiReversed = 0;
            for (unsigned uiBit = 0; uiBit < 8; uiBit++)
                if (ui & (1u << uiBit)) uiReversed |= 0x80u >> uiBit;
            // Example: 0xA1 reversed is 0x85, so the first half is 0x50 ^ 0x80 = 0xD0 and the
            // second 0x80 ^ 0x80 = 0x00. The low four bits stay clear because OutEdge merges in
            // the current ones, the ready bit among them.
            m_aucFirst[ui] = static_cast<uint8_t>(((uiReversed & 0x0F) << 4) ^ 0x80);
            m_aucSecond[ui] = static_cast<uint8_t>((uiReversed & 0xF0) ^ 0x80);
        }
    }
};
const CNibbleTables g_cNibble;

}  // namespace

// Time and acknowledgements continue from the values in the header, so virtual time runs on across
// runs. The busy reads are clamped for use without changing the header, and the violation text is
// terminated in case the image holds one that is not.
void CEmuController::Attach(CEmuHeader* pHeader, CEmuFlash* pFlash, CEmuFaults* pFaults) {
    m_pHeader = pHeader;
    m_pFlash = pFlash;
    m_pFaults = pFaults;
    m_ulMicros = pHeader->m_ulMicros;
    m_ulAcks = pHeader->m_ulAcks;
    SetBusyReadsOnly(pHeader->m_lBusyReads);
    pHeader->m_szLastViolation[sizeof(pHeader->m_szLastViolation) - 1] = '\0';
}

// Between calls the header lags behind the members. RiseStep, ClockMs and AckPoint call this at
// the points where the host notices progress or the process may end.
void CEmuController::Flush() const {
    m_pHeader->m_ulMicros = m_ulMicros;
    m_pHeader->m_ulAcks = m_ulAcks;
}

// More reads than a second of the host's waiting is a dead link all the
// same; the bound keeps the count of an image's header from overflowing.
void CEmuController::SetBusyReadsOnly(int iBusyReads) {
    m_iBusyReads = iBusyReads < 0 ? 0 : iBusyReads > BUSY_READS_MAX ? BUSY_READS_MAX : iBusyReads;
}

void CEmuController::SetBusyReads(int iBusyReads) {
    SetBusyReadsOnly(iBusyReads);
    m_pHeader->m_lBusyReads = m_iBusyReads;
}

// ---- the register accesses (hot path) ----

// A status read while the ready line is about to rise.
void CEmuController::RiseStep() {
    // With m_iBusyLeft at 3, three status reads still see the line low and the fourth sees it
    // high. The acknowledgement is counted at the rise, so a wait cut off by a new command does
    // not count.
    if (m_iBusyLeft > 0) {
        --m_iBusyLeft;
        return;
    }
    m_bRising = FALSE;
    m_ucStatus |= STATUS_READY;
    ++m_ulAcks;
    Flush();
}

uint32_t CEmuController::ClockMs() {
    ++m_ulMicros;  // a clock reading costs about as much as a port access
    Flush();
    return static_cast<uint32_t>(m_ulMicros / 1000);
}

void CEmuController::WriteControl(uint8_t ucValue) {
    ++m_ulMicros;
    uint8_t ucOld = m_ucControl;
    if (ucValue == ucOld) return;  // no line changes: nothing for the player to see
    // Stored before any handling, so that the next access is compared with the new value even when
    // this one ends in a violation.
    m_ucControl = ucValue;
    if (ucValue == CONTROL_COMMAND) {
        Command(m_ucData);
        return;
    }
    if (ucValue != CONTROL_DATA && ucValue != CONTROL_REST) {
        Violation("control value 0x%02X", ucValue);
        return;
    }
    // Going from 0x0C back to 0x04 merely ends the command strobe. Passing it on to the modes
    // would take the command byte itself as the first streamed byte.
    if (ucOld == CONTROL_COMMAND) {
        if (ucValue != CONTROL_REST) Violation("command strobe not ended with control 0x04");
        return;
    }
    switch (m_eMode) {
        case EMode::Stream:
            // Streaming takes a byte on both edges, to 0x00 and to 0x04, whereas ordinary data
            // bytes are taken on the change to 0x00 alone.
            if (m_uiStream < EMU_PAGE_BYTES)
                m_aucIn[m_uiStream++] = m_ucData;
            else
                Violation("more than %u streamed bytes", EMU_PAGE_BYTES);
            break;
        case EMode::Out:
            OutEdge(ucValue);
            break;
        case EMode::Data:
            if (ucValue == CONTROL_DATA) DataByte(m_ucData);
            break;
        case EMode::Pulse:
            PulseEdge(ucValue);
            break;
        default:
            if (ucValue == CONTROL_DATA && !m_bStopped) Violation("data byte 0x%02X with no command", m_ucData);
            break;
    }
}

void CEmuController::OutEdge(uint8_t ucControl) {
    if (ucControl == CONTROL_DATA) {
        if (m_uiOutIndex >= m_uiOutCount) {
            Violation("byte read beyond the %u offered", m_uiOutCount);
            return;
        }
        m_ucStatus = static_cast<uint8_t>((m_ucStatus & 0x0F) | g_cNibble.m_aucFirst[m_aucOut[m_uiOutIndex]]);
        return;
    }
    m_ucStatus = static_cast<uint8_t>((m_ucStatus & 0x0F) | g_cNibble.m_aucSecond[m_aucOut[m_uiOutIndex]]);
    // The index moves on with the second half, so a byte counts as read once both halves were
    // shown. After the last one the offer is gone, and another 0xA0 is a violation.
    if (++m_uiOutIndex == m_uiOutCount) {
        m_eMode = EMode::Command;
        m_eFlow = EFlow::None;
        // The host takes the last half with three reads before it waits.
        if (m_bAckAtEnd) AckPoint(READS_PER_HALF);
    }
}

// ---- the handshake and the command bytes ----

void CEmuController::Violation(const char* pszFormat, ...) {
    // While stopped, further violations are neither counted nor recorded, so the header keeps the
    // one that stopped the controller. m_bStopped is cleared by a completed handshake, not by its
    // first 0xA8.
    if (!m_bStopped) {
        m_pHeader->m_ulViolations++;
        va_list cArgs;
        va_start(cArgs, pszFormat);
        vsnprintf(m_pHeader->m_szLastViolation, sizeof(m_pHeader->m_szLastViolation), pszFormat, cArgs);
        va_end(cArgs);
    }
    m_bStopped = TRUE;
    m_bRising = FALSE;
    m_ucStatus = 0x00;
    m_eMode = EMode::Closed;
    m_eIntro = EIntro::None;
}

// Runs both when an exchange opens and when it closes, so no selected memory or half-finished flow
// carries over; the host has to select a memory again.
void CEmuController::ResetController() {
    m_iSelect = -1;
    m_eFlow = EFlow::None;
    m_uiOutCount = m_uiOutIndex = 0;
    m_bAckAtEnd = FALSE;
    m_uiStream = 0;
}

void CEmuController::StartData(uint8_t ucCommand) {
    m_eMode = EMode::Data;
    m_ucCommand = ucCommand;
    m_uiDataIndex = 0;
}

void CEmuController::PulseEdge(uint8_t ucControl) {
    if (m_ePulse == EPulse::WaitLow && ucControl == CONTROL_DATA) {
        m_ePulse = EPulse::Low;
        m_ulEdgeMicros = m_ulMicros;
    } else if (m_ePulse == EPulse::Low && ucControl == CONTROL_REST) {
        // Measured in virtual time, which moves with register accesses and clock readings, not
        // with real time. A pulse that goes low at 5000 us may end at 15000 us but not at 14999.
        if (m_ulMicros - m_ulEdgeMicros < PULSE_MICROS) {
            Violation("nInit pulse of %llu us is too short",
                      static_cast<unsigned long long>(m_ulMicros - m_ulEdgeMicros));
            return;
        }
        m_ePulse = EPulse::Settle;
        m_ulEdgeMicros = m_ulMicros;
    } else if (ucControl == CONTROL_DATA) {
        Violation("data strobe after the nInit pulse");
    }
}

// A command byte during the handshake. TRUE when the command is to be
// carried out as one of an open exchange.
BOOL CEmuController::IntroCommand(uint8_t ucCommand) {
    if (m_eMode == EMode::Pulse) {
        if (m_ePulse != EPulse::Settle) {
            Violation("command 0x%02X within the nInit pulse", ucCommand);
            return FALSE;
        }
        if (m_ulMicros - m_ulEdgeMicros < PULSE_MICROS) {
            Violation("command 0x%02X too soon after the nInit pulse", ucCommand);
            return FALSE;
        }
        // The sequence is 0xA8 with a pulse, 0xAD 0x55, 0xAE 0xAA, then 0xA8 with a second pulse.
        // Nothing marks the end of it but the next command, which is therefore also the first of
        // the exchange and goes on to the switch in Command.
        if (m_bIntroSecond) {
            // The handshake is complete: a fresh controller takes this command.
            m_bStopped = FALSE;
            m_eIntro = EIntro::None;
            m_eMode = EMode::Command;
            ResetController();
            return TRUE;
        }
        if (ucCommand != CMD_HANDSHAKE_1) {
            Violation("handshake: command 0x%02X where 0xAD was due", ucCommand);
            return FALSE;
        }
        m_eIntro = EIntro::Data55;
        StartData(ucCommand);
        return FALSE;
    }
    if (m_eIntro == EIntro::AE && ucCommand == CMD_HANDSHAKE_2) {
        m_eIntro = EIntro::DataAA;
        StartData(ucCommand);
        return FALSE;
    }
    Violation("handshake: command 0x%02X out of order", ucCommand);
    return FALSE;
}

void CEmuController::Command(uint8_t ucCommand) {
    // A command strobe resynchronizes the decoder and drops the ready line.
    BOOL bBusy = m_bRising;
    // bBusy keeps the old state for the check below. Where AckPoint left the line low for good,
    // m_bRising was never set, so a host that gave up waiting can send its next command without
    // being reported as too early.
    m_bRising = FALSE;
    m_ucStatus = static_cast<uint8_t>(m_ucStatus & ~STATUS_READY);
    // Taken ahead of the other checks, so 0xA8 works from every state, also after a violation. It
    // counts as the second pulse just when 0xAA was the last step; anywhere else it starts the
    // handshake anew.
    if (ucCommand == CMD_PULSE) {
        m_bIntroSecond = m_eIntro == EIntro::A8;
        m_eIntro = EIntro::None;
        m_eMode = EMode::Pulse;
        m_ePulse = EPulse::WaitLow;
        return;
    }
    // Has to precede the test of m_bStopped: after a violation that flag stays set throughout the
    // new handshake, and testing it first would swallow the handshake's own commands.
    if (m_eMode == EMode::Pulse || m_eIntro != EIntro::None) {
        if (!IntroCommand(ucCommand)) return;
    } else if (m_bStopped) {
        return;
    } else if (m_eMode == EMode::Closed) {
        Violation("command 0x%02X outside an exchange", ucCommand);
        return;
    } else if (bBusy) {
        // The flash ignores commands until it is ready again: a host that
        // does not wait for the ready line reads or writes garbage.
        Violation("command 0x%02X while the player is busy", ucCommand);
        return;
    }
    if (m_eMode == EMode::Stream || m_eMode == EMode::Out) m_eMode = EMode::Command;
    switch (ucCommand) {
        case CMD_READ_OUT:
            // m_uiOutIndex is left alone here, so a read interrupted by another command byte
            // resumes at the byte where it stopped.
            if (m_eFlow != EFlow::Offer) {
                Violation("0xA0 with nothing to read");
                return;
            }
            m_eMode = EMode::Out;
            return;
        case CMD_FLASH:
            if (m_iSelect < 0) {
                Violation("flash command with no memory selected");
                return;
            }
            break;
        case CMD_ADDRESS:
            if (m_uiAddressNeeded == 0) {
                Violation("address with no flash command that takes one");
                return;
            }
            break;
        case CMD_STREAM:
            if (m_eFlow != EFlow::ProgramData) {
                Violation("0xA3 with no program address");
                return;
            }
            // The flow moves on before a single byte has arrived; whether the page is complete is
            // checked at the confirm command.
            m_eFlow = EFlow::ProgramStreamed;
            m_eMode = EMode::Stream;
            m_uiStream = 0;
            return;
        case CMD_SELECT:
        // In an open exchange this is the start of the closing sequence; DataByte then expects
        // 0xFF rather than 0x55.
        case CMD_HANDSHAKE_1:
            break;
        default:
            Violation("unknown command 0x%02X", ucCommand);
            return;
    }
    StartData(ucCommand);
}

void CEmuController::DataByte(uint8_t ucValue) {
    unsigned uiIndex = m_uiDataIndex++;
    switch (m_ucCommand) {
        case CMD_HANDSHAKE_1:
        case CMD_HANDSHAKE_2:
            if (uiIndex > 0) break;
            if (m_eIntro == EIntro::Data55 && ucValue == 0x55) {
                m_eIntro = EIntro::AE;
            } else if (m_eIntro == EIntro::DataAA && ucValue == 0xAA) {
                m_eIntro = EIntro::A8;
            } else if (m_eIntro == EIntro::None && m_ucCommand == CMD_HANDSHAKE_1 && ucValue == 0xFF) {
                m_eMode = EMode::Closed;  // IOOutro: the exchange ends
                // m_bStopped stays FALSE after a regular close, so a stray command is reported as
                // a violation, while after a violation it is silently dropped.
                ResetController();
                return;
            } else {
                Violation("handshake: 0x%02X after 0x%02X", ucValue, m_ucCommand);
                return;
            }
            m_eMode = EMode::Command;
            return;
        case CMD_SELECT:
            if (uiIndex > 0) break;
            if (ucValue > SELECT_CARD) {
                Violation("memory %u selected", ucValue);
                return;
            }
            m_iSelect = ucValue;
            return;
        case CMD_FLASH:
            if (uiIndex > 0) break;
            FlashCommand(ucValue);
            return;
        case CMD_ADDRESS:
            // The index restarts with each 0xA2, so the whole address has to follow a single one.
            if (uiIndex >= m_uiAddressNeeded) break;
            m_aucAddress[uiIndex] = ucValue;
            if (uiIndex + 1 == m_uiAddressNeeded) {
                m_uiAddressNeeded = 0;
                AddressComplete();
            }
            return;
        default:
            break;
    }
    Violation("data byte 0x%02X with no command", ucValue);
}

void CEmuController::FlashCommand(uint8_t ucCommand) {
    // An offer not yet read is not pending: the host may drop the rest of a page and start the
    // next command.
    BOOL bPending = m_eFlow == EFlow::ReadAddress || m_eFlow == EFlow::ProgramAddress ||
                    m_eFlow == EFlow::ProgramData || m_eFlow == EFlow::EraseAddress || m_eFlow == EFlow::IdAddress ||
                    (m_eFlow == EFlow::EraseConfirm && ucCommand != NAND_ERASE_CONFIRM) ||
                    (m_eFlow == EFlow::ProgramStreamed && ucCommand != NAND_PROGRAM_CONFIRM);
    if (bPending) {
        Violation("flash command 0x%02X while another is unfinished", ucCommand);
        return;
    }
    m_uiAddressNeeded = 0;
    switch (ucCommand) {
        case NAND_READ:
            AwaitAddress(EFlow::ReadAddress, 3);
            return;
        case NAND_PROGRAM:
            AwaitAddress(EFlow::ProgramAddress, 3);
            return;
        case NAND_ERASE:
            AwaitAddress(EFlow::EraseAddress, 2);
            return;
        case NAND_IDENTIFY:
            AwaitAddress(EFlow::IdAddress, 1);
            return;
        case NAND_STATUS:
            // Status and identification are offered without an AckPoint, so the host can read them
            // at once and no fault counter moves.
            m_aucOut[0] = NoCardSelected() ? 0xFF : FLASH_STATUS_OK;
            Offer(1, FALSE);
            return;
        case NAND_PROGRAM_CONFIRM:
            if (m_eFlow != EFlow::ProgramStreamed) break;
            if (m_uiStream != EMU_PAGE_BYTES) {
                Violation("streamed page of %u bytes, not %u", m_uiStream, EMU_PAGE_BYTES);
                return;
            }
            m_eFlow = EFlow::None;
            // A failed write leaves the ready line low, which the host sees as a time-out; the
            // status byte does not report it.
            if (m_pFlash->Program(CardSelected(), m_uiPage, m_aucIn)) AckPoint(0);
            return;
        case NAND_ERASE_CONFIRM:
            if (m_eFlow != EFlow::EraseConfirm) break;
            m_eFlow = EFlow::None;
            if (m_pFlash->Erase(CardSelected(), m_uiPage)) AckPoint(0);
            return;
        default:
            Violation("unknown flash command 0x%02X", ucCommand);
            return;
    }
    Violation("flash command 0x%02X out of order", ucCommand);
}

void CEmuController::AwaitAddress(EFlow eFlow, unsigned uiBytes) {
    m_eFlow = eFlow;
    m_uiAddressNeeded = uiBytes;
}

void CEmuController::AddressComplete() {
    BOOL bCard = CardSelected();
    if (m_eFlow == EFlow::IdAddress) {
        if (m_aucAddress[0] != 0x00) {
            Violation("identification address 0x%02X", m_aucAddress[0]);
            return;
        }
        BOOL bNoCard = NoCardSelected();
        m_aucOut[0] = bNoCard ? 0xFF : MAKER_CODE;
        m_aucOut[1] = bNoCard ? 0xFF : m_pFlash->DeviceCode(bCard);
        Offer(2, FALSE);
        return;
    }
    // Read and program carry a column byte first; the host reads and writes
    // whole pages.
    unsigned uiFirst = m_eFlow == EFlow::EraseAddress ? 0 : 1;
    if (uiFirst == 1 && m_aucAddress[0] != 0x00) {
        Violation("column 0x%02X", m_aucAddress[0]);
        return;
    }
    // The low byte comes first: address bytes 0x00 0x34 0x12 give page 0x1234 for a read, and 0x34
    // 0x12 give the same page for an erase.
    unsigned uiPage = m_aucAddress[uiFirst] | (static_cast<unsigned>(m_aucAddress[uiFirst + 1]) << 8);
    if (bCard) {
        unsigned uiCardPages = m_pFlash->CardPages();
        // Program and erase still move on to their next step, so the confirm command is accepted
        // and the host meets a missing ready line instead of a violation.
        if (uiCardPages == 0) {
            // No card: the command is taken, and never finishes.
            m_eFlow = m_eFlow == EFlow::EraseAddress     ? EFlow::EraseConfirm
                      : m_eFlow == EFlow::ProgramAddress ? EFlow::ProgramData
                                                         : EFlow::None;
            m_uiPage = 0;
            return;
        }
        if (uiPage >= uiCardPages) {
            Violation("page 0x%04X outside the card of %u pages", uiPage, uiCardPages);
            return;
        }
    } else {
        if (uiPage >= EMU_PAGES_PER_CHIP) {
            Violation("page 0x%04X outside internal chip %d", uiPage, m_iSelect);
            return;
        }
        // Chip 2, page 5 becomes 2 × 16384 + 5 = 32773. The range check has to come before this,
        // or a page too high would land in the next chip.
        uiPage += static_cast<unsigned>(m_iSelect) * EMU_PAGES_PER_CHIP;
    }
    m_uiPage = uiPage;
    switch (m_eFlow) {
        case EFlow::ReadAddress:
            // A page the image cannot give is never ready.
            if (!m_pFlash->ReadPage(bCard, uiPage, m_aucOut)) {
                Offer(EMU_PAGE_BYTES, FALSE);
                return;
            }
            // A page has two ready points: one now, before the host reads, and one from OutEdge
            // after the last byte.
            Offer(EMU_PAGE_BYTES, TRUE);
            AckPoint(0);
            return;
        case EFlow::ProgramAddress:
            m_eFlow = EFlow::ProgramData;
            return;
        default:
            m_eFlow = EFlow::EraseConfirm;
            return;
    }
}

void CEmuController::Offer(unsigned uiCount, BOOL bAckAtEnd) {
    m_uiOutCount = uiCount;
    m_uiOutIndex = 0;
    m_bAckAtEnd = bAckAtEnd;
    m_eFlow = EFlow::Offer;
    m_eMode = EMode::Command;
}

void CEmuController::AckPoint(int iExtraReads) {
    // The signal comes first and its countdown runs even with no card. The counters are flushed
    // before raise because the process may not survive it. With no card the link fault is not
    // consulted, so its countdown stays put.
    int iSignal = m_pFaults->TakeDueSignal();
    if (iSignal != 0) {
        Flush();
        raise(iSignal);
    }
    if (NoCardSelected()) return;  // no card: never ready
    if (!m_pFaults->LinkAnswers()) return;
    m_bRising = TRUE;
    // With 3 busy reads and 3 extra ones, the host's reads of the last half use up the extra ones
    // and the wait itself still sees 3 low reads.
    m_iBusyLeft = m_iBusyReads + iExtraReads;
}
