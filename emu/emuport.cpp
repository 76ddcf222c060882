// The player's controller: decodes command bytes, data bytes, streamed
// bytes and byte reads from the register accesses, runs the NAND commands on
// the mapped image, and answers on the status lines. Strict: whatever the
// real controller would not take counts as a protocol violation, after which
// the player stops answering until the host opens the next exchange.
#include "emuport.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const uint8_t CONTROL_REST = 0x04;
const uint8_t CONTROL_DATA = 0x00;
const uint8_t CONTROL_COMMAND = 0x0C;
const uint8_t STATUS_READY = 0x08;

const uint64_t PULSE_MICROS = 10000;  // nInit pulse, and the pause after it, at least 10 ms
const int READS_PER_HALF = 3;         // status reads with which the host takes one half of a byte
const uint8_t MAKER_CODE = 0xEC;
const uint8_t DEVICE_CODE_CHIP = 0xE6;  // an internal 8 MB chip
const uint8_t FLASH_STATUS_OK = 0xC0;   // ready, not write-protected, no failure

enum {
    MODE_CLOSED,   // no exchange open: only 0xA8 starts one
    MODE_PULSE,    // within the IOIntro handshake
    MODE_COMMAND,  // waiting for a command byte
    MODE_DATA,     // data bytes of the current command
    MODE_STREAM,   // streamed page bytes after 0xA3
    MODE_OUT,      // bytes offered to the host after 0xA0
};

enum {
    INTRO_NONE,     // no handshake under way
    INTRO_DATA_55,  // 0xAD given, 0x55 due
    INTRO_AE,       // 0xAE due
    INTRO_DATA_AA,  // 0xAE given, 0xAA due
    INTRO_A8,       // second 0xA8 due
};

enum {
    PULSE_WAIT_LOW,  // 0xA8 given, nInit still high
    PULSE_LOW,
    PULSE_SETTLE,  // nInit high again, the next command due
};

enum {
    FLOW_NONE,
    FLOW_READ_ADDRESS,
    FLOW_PROGRAM_ADDRESS,
    FLOW_PROGRAM_DATA,  // address taken; 0xA3 due
    FLOW_PROGRAM_STREAMED,
    FLOW_ERASE_ADDRESS,
    FLOW_ERASE_CONFIRM,
    FLOW_ID_ADDRESS,
    FLOW_OFFER,  // a page, the status or the identification ready for 0xA0
};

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
            m_aucFirst[ui] = static_cast<uint8_t>(((uiReversed & 0x0F) << 4) ^ 0x80);
            m_aucSecond[ui] = static_cast<uint8_t>((uiReversed & 0xF0) ^ 0x80);
        }
    }
};
const CNibbleTables g_cNibble;

void FillHeader(const CEmuOptions& cOptions, CEmuHeader* pHeader) {
    memset(pHeader, 0, sizeof(*pHeader));
    memcpy(pHeader->m_acSignature, EMU_SIGNATURE, sizeof(pHeader->m_acSignature));
    pHeader->m_ulVersion = EMU_VERSION;
    pHeader->m_lCardDeviceCode = cOptions.iCardDeviceCode;
    pHeader->m_lBusyReads = cOptions.iBusyReads;
    for (unsigned ui : cOptions.auiBadInternal) pHeader->m_aucBadInternal[ui] = EMU_STUCK_AT_1;
    for (unsigned ui : cOptions.auiBadExternal) pHeader->m_aucBadExternal[ui] = EMU_STUCK_AT_1;
    for (unsigned ui : cOptions.auiStuck0Internal) pHeader->m_aucBadInternal[ui] = EMU_STUCK_AT_0;
    for (unsigned ui : cOptions.auiStuck0External) pHeader->m_aucBadExternal[ui] = EMU_STUCK_AT_0;
}

BOOL CheckPositions(const std::vector<unsigned>& aui, unsigned uiCount, const char* pszMemory, char* pszReason,
                    size_t uiSizeReason) {
    for (unsigned ui : aui) {
        if (ui >= uiCount) {
            snprintf(pszReason, uiSizeReason, "bad block %u is outside the %s (%u blocks)", ui, pszMemory, uiCount);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL AllZero(const uint8_t* puc, size_t uiSize) {
    for (size_t ui = 0; ui < uiSize; ui++)
        if (puc[ui]) return FALSE;
    return TRUE;
}

}  // namespace

CEmuPort::CEmuPort() = default;

CEmuPort::~CEmuPort() {
    if (m_pHeader) Flush();
}

BOOL CEmuPort::CheckOptions(const CEmuOptions& cOptions, char* pszReason, size_t uiSizeReason) {
    unsigned uiCardPages = EmuCardPages(cOptions.iCardDeviceCode);
    if (cOptions.iCardDeviceCode != EMU_NO_CARD && uiCardPages == 0) {
        snprintf(pszReason, uiSizeReason, "unknown card device code 0x%02X", cOptions.iCardDeviceCode & 0xFF);
        return FALSE;
    }
    if (cOptions.iBusyReads < 0) {
        snprintf(pszReason, uiSizeReason, "busy reads must not be negative");
        return FALSE;
    }
    unsigned uiCardBlocks = uiCardPages / EMU_PAGES_PER_32K;
    return CheckPositions(cOptions.auiBadInternal, EMU_32K_MAX, "internal memory", pszReason, uiSizeReason) &&
           CheckPositions(cOptions.auiStuck0Internal, EMU_32K_MAX, "internal memory", pszReason, uiSizeReason) &&
           CheckPositions(cOptions.auiBadExternal, uiCardBlocks, "card", pszReason, uiSizeReason) &&
           CheckPositions(cOptions.auiStuck0External, uiCardBlocks, "card", pszReason, uiSizeReason);
}

std::unique_ptr<CEmuPort> CEmuPort::CreateInMemory(const CEmuOptions& cOptions) {
    char szReason[160];
    if (!CheckOptions(cOptions, szReason, sizeof(szReason))) return nullptr;
    std::unique_ptr<CEmuPort> pPort(new (std::nothrow) CEmuPort);
    if (!pPort || !pPort->m_cImage.MapAnonymous(cOptions.iCardDeviceCode, szReason, sizeof(szReason))) return nullptr;
    FillHeader(cOptions, pPort->m_cImage.Header());
    pPort->Init();
    return pPort;
}

BOOL CEmuPort::CreateImage(const char* pszImage, const CEmuOptions& cOptions, char* pszReason, size_t uiSizeReason) {
    if (!CheckOptions(cOptions, pszReason, uiSizeReason)) return FALSE;
    std::unique_ptr<CEmuHeader> pHeader(new (std::nothrow) CEmuHeader);
    if (!pHeader) {
        snprintf(pszReason, uiSizeReason, "not enough memory");
        return FALSE;
    }
    FillHeader(cOptions, pHeader.get());
    return EmuWriteImage(pszImage, *pHeader, pszReason, uiSizeReason);
}

std::unique_ptr<CEmuPort> CEmuPort::Open(const char* pszImage, char* pszReason, size_t uiSizeReason) {
    struct stat cStat;
    if (stat(pszImage, &cStat) != 0 && errno == ENOENT) {
        // A missing image is a fresh player. Losing a race with another
        // creator is fine: the file it made is opened below.
        if (!CreateImage(pszImage, CEmuOptions(), pszReason, uiSizeReason) && stat(pszImage, &cStat) != 0)
            return nullptr;
    }
    std::unique_ptr<CEmuPort> pPort(new (std::nothrow) CEmuPort);
    if (!pPort) {
        snprintf(pszReason, uiSizeReason, "not enough memory");
        return nullptr;
    }
    if (!pPort->m_cImage.MapFile(pszImage, pszReason, uiSizeReason)) return nullptr;
    pPort->Init();
    return pPort;
}

void CEmuPort::Init() {
    m_pHeader = m_cImage.Header();
    m_ulMicros = m_pHeader->m_ulMicros;
    m_ulAcks = m_pHeader->m_ulAcks;
    m_uiCardPages = EmuCardPages(m_pHeader->m_lCardDeviceCode);
    m_iBusyReads = m_pHeader->m_lBusyReads < 0 ? 0 : m_pHeader->m_lBusyReads;
    m_pHeader->m_szLastViolation[sizeof(m_pHeader->m_szLastViolation) - 1] = '\0';
}

void CEmuPort::Flush() const {
    m_pHeader->m_ulMicros = m_ulMicros;
    m_pHeader->m_ulAcks = m_ulAcks;
}

const CEmuHeader& CEmuPort::GetHeader() const {
    Flush();
    return *m_pHeader;
}

// ---- the register accesses (hot path) ----

void CEmuPort::WriteData(uint8_t ucValue) {
    ++m_ulMicros;
    m_ucData = ucValue;
}

uint8_t CEmuPort::ReadStatus() {
    ++m_ulMicros;
    if (m_bRising) {
        if (m_iBusyLeft > 0) {
            --m_iBusyLeft;
            return m_ucStatus;
        }
        m_bRising = FALSE;
        m_ucStatus |= STATUS_READY;
        ++m_ulAcks;
        Flush();
    }
    return m_ucStatus;
}

uint32_t CEmuPort::ClockMs() {
    ++m_ulMicros;  // a clock reading costs about as much as a port access
    Flush();
    return static_cast<uint32_t>(m_ulMicros / 1000);
}

void CEmuPort::WriteControl(uint8_t ucValue) {
    ++m_ulMicros;
    uint8_t ucOld = m_ucControl;
    if (ucValue == ucOld) return;  // no line changes: nothing for the player to see
    m_ucControl = ucValue;
    if (ucValue == CONTROL_COMMAND) {
        Command(m_ucData);
        return;
    }
    if (ucValue != CONTROL_DATA && ucValue != CONTROL_REST) {
        Violation("control value 0x%02X", ucValue);
        return;
    }
    if (ucOld == CONTROL_COMMAND) {
        if (ucValue != CONTROL_REST) Violation("command strobe not ended with control 0x04");
        return;
    }
    switch (m_iMode) {
        case MODE_STREAM:
            if (m_uiStream < EMU_PAGE_BYTES)
                m_aucIn[m_uiStream++] = m_ucData;
            else
                Violation("more than %u streamed bytes", EMU_PAGE_BYTES);
            break;
        case MODE_OUT:
            OutEdge(ucValue);
            break;
        case MODE_DATA:
            if (ucValue == CONTROL_DATA) DataByte(m_ucData);
            break;
        case MODE_PULSE:
            PulseEdge(ucValue);
            break;
        default:
            if (ucValue == CONTROL_DATA && !m_bStopped) Violation("data byte 0x%02X with no command", m_ucData);
            break;
    }
}

void CEmuPort::OutEdge(uint8_t ucControl) {
    if (ucControl == CONTROL_DATA) {
        if (m_uiOutIndex >= m_uiOutCount) {
            Violation("byte read beyond the %u offered", m_uiOutCount);
            return;
        }
        m_ucStatus = static_cast<uint8_t>((m_ucStatus & 0x0F) | g_cNibble.m_aucFirst[m_aucOut[m_uiOutIndex]]);
        return;
    }
    m_ucStatus = static_cast<uint8_t>((m_ucStatus & 0x0F) | g_cNibble.m_aucSecond[m_aucOut[m_uiOutIndex]]);
    if (++m_uiOutIndex == m_uiOutCount) {
        m_iMode = MODE_COMMAND;
        m_iFlow = FLOW_NONE;
        // The host takes the last half with three reads before it waits.
        if (m_bAckAtEnd) AckPoint(READS_PER_HALF);
    }
}

// ---- the handshake and the command bytes ----

void CEmuPort::Violation(const char* pszFormat, ...) {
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
    m_iMode = MODE_CLOSED;
    m_iIntro = INTRO_NONE;
}

void CEmuPort::ResetController() {
    m_iSelect = -1;
    m_iFlow = FLOW_NONE;
    m_uiOutCount = m_uiOutIndex = 0;
    m_bAckAtEnd = FALSE;
    m_uiStream = 0;
}

void CEmuPort::PulseEdge(uint8_t ucControl) {
    if (m_iPulse == PULSE_WAIT_LOW && ucControl == CONTROL_DATA) {
        m_iPulse = PULSE_LOW;
        m_ulEdgeMicros = m_ulMicros;
    } else if (m_iPulse == PULSE_LOW && ucControl == CONTROL_REST) {
        if (m_ulMicros - m_ulEdgeMicros < PULSE_MICROS) {
            Violation("nInit pulse of %llu us is too short",
                      static_cast<unsigned long long>(m_ulMicros - m_ulEdgeMicros));
            return;
        }
        m_iPulse = PULSE_SETTLE;
        m_ulEdgeMicros = m_ulMicros;
    } else if (ucControl == CONTROL_DATA) {
        Violation("data strobe after the nInit pulse");
    }
}

// A command byte during the handshake. TRUE when the command is to be
// carried out as one of an open exchange.
BOOL CEmuPort::IntroCommand(uint8_t ucCommand) {
    if (m_iMode == MODE_PULSE) {
        if (m_iPulse != PULSE_SETTLE) {
            Violation("command 0x%02X within the nInit pulse", ucCommand);
            return FALSE;
        }
        if (m_ulMicros - m_ulEdgeMicros < PULSE_MICROS) {
            Violation("command 0x%02X too soon after the nInit pulse", ucCommand);
            return FALSE;
        }
        if (m_bIntroSecond) {
            // The handshake is complete: a fresh controller takes this command.
            m_bStopped = FALSE;
            m_iIntro = INTRO_NONE;
            m_iMode = MODE_COMMAND;
            ResetController();
            return TRUE;
        }
        if (ucCommand != 0xAD) {
            Violation("handshake: command 0x%02X where 0xAD was due", ucCommand);
            return FALSE;
        }
        m_iIntro = INTRO_DATA_55;
        m_iMode = MODE_DATA;
        m_ucCommand = ucCommand;
        m_uiDataIndex = 0;
        return FALSE;
    }
    if (m_iIntro == INTRO_AE && ucCommand == 0xAE) {
        m_iIntro = INTRO_DATA_AA;
        m_iMode = MODE_DATA;
        m_ucCommand = ucCommand;
        m_uiDataIndex = 0;
        return FALSE;
    }
    Violation("handshake: command 0x%02X out of order", ucCommand);
    return FALSE;
}

void CEmuPort::Command(uint8_t ucCommand) {
    // A command strobe resynchronizes the decoder and drops the ready line.
    BOOL bBusy = m_bRising;
    m_bRising = FALSE;
    m_ucStatus = static_cast<uint8_t>(m_ucStatus & ~STATUS_READY);
    if (ucCommand == 0xA8) {
        m_bIntroSecond = m_iIntro == INTRO_A8;
        m_iIntro = INTRO_NONE;
        m_iMode = MODE_PULSE;
        m_iPulse = PULSE_WAIT_LOW;
        return;
    }
    if (m_iMode == MODE_PULSE || m_iIntro != INTRO_NONE) {
        if (!IntroCommand(ucCommand)) return;
    } else if (m_bStopped) {
        return;
    } else if (m_iMode == MODE_CLOSED) {
        Violation("command 0x%02X outside an exchange", ucCommand);
        return;
    } else if (bBusy) {
        // The flash ignores commands until it is ready again: a host that
        // does not wait for the ready line reads or writes garbage.
        Violation("command 0x%02X while the player is busy", ucCommand);
        return;
    }
    if (m_iMode == MODE_STREAM) m_iMode = MODE_COMMAND;
    if (m_iMode == MODE_OUT) m_iMode = MODE_COMMAND;
    switch (ucCommand) {
        case 0xA0:
            if (m_iFlow != FLOW_OFFER) {
                Violation("0xA0 with nothing to read");
                return;
            }
            m_iMode = MODE_OUT;
            return;
        case 0xA1:
            if (m_iSelect < 0) {
                Violation("flash command with no memory selected");
                return;
            }
            break;
        case 0xA2:
            if (m_uiAddressNeeded == 0) {
                Violation("address with no flash command that takes one");
                return;
            }
            break;
        case 0xA3:
            if (m_iFlow != FLOW_PROGRAM_DATA) {
                Violation("0xA3 with no program address");
                return;
            }
            m_iFlow = FLOW_PROGRAM_STREAMED;
            m_iMode = MODE_STREAM;
            m_uiStream = 0;
            return;
        case 0xAB:
        case 0xAD:
            break;
        default:
            Violation("unknown command 0x%02X", ucCommand);
            return;
    }
    m_iMode = MODE_DATA;
    m_ucCommand = ucCommand;
    m_uiDataIndex = 0;
}

void CEmuPort::DataByte(uint8_t ucValue) {
    unsigned uiIndex = m_uiDataIndex++;
    switch (m_ucCommand) {
        case 0xAD:
        case 0xAE:
            if (uiIndex > 0) break;
            if (m_iIntro == INTRO_DATA_55 && ucValue == 0x55) {
                m_iIntro = INTRO_AE;
            } else if (m_iIntro == INTRO_DATA_AA && ucValue == 0xAA) {
                m_iIntro = INTRO_A8;
            } else if (m_iIntro == INTRO_NONE && m_ucCommand == 0xAD && ucValue == 0xFF) {
                m_iMode = MODE_CLOSED;  // IOOutro: the exchange ends
                ResetController();
                return;
            } else {
                Violation("handshake: 0x%02X after 0x%02X", ucValue, m_ucCommand);
                return;
            }
            m_iMode = MODE_COMMAND;
            return;
        case 0xAB:
            if (uiIndex > 0) break;
            if (ucValue > 4) {
                Violation("memory %u selected", ucValue);
                return;
            }
            m_iSelect = ucValue;
            return;
        case 0xA1:
            if (uiIndex > 0) break;
            FlashCommand(ucValue);
            return;
        case 0xA2:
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

void CEmuPort::FlashCommand(uint8_t ucCommand) {
    BOOL bPending = m_iFlow == FLOW_READ_ADDRESS || m_iFlow == FLOW_PROGRAM_ADDRESS || m_iFlow == FLOW_PROGRAM_DATA ||
                    m_iFlow == FLOW_ERASE_ADDRESS || m_iFlow == FLOW_ID_ADDRESS ||
                    (m_iFlow == FLOW_ERASE_CONFIRM && ucCommand != 0xD0) ||
                    (m_iFlow == FLOW_PROGRAM_STREAMED && ucCommand != 0x10);
    if (bPending) {
        Violation("flash command 0x%02X while another is unfinished", ucCommand);
        return;
    }
    m_uiAddressNeeded = 0;
    switch (ucCommand) {
        case 0x00:
            m_iFlow = FLOW_READ_ADDRESS;
            m_uiAddressNeeded = 3;
            return;
        case 0x80:
            m_iFlow = FLOW_PROGRAM_ADDRESS;
            m_uiAddressNeeded = 3;
            return;
        case 0x60:
            m_iFlow = FLOW_ERASE_ADDRESS;
            m_uiAddressNeeded = 2;
            return;
        case 0x90:
            m_iFlow = FLOW_ID_ADDRESS;
            m_uiAddressNeeded = 1;
            return;
        case 0x70: {
            BOOL bNoCard = m_iSelect == 4 && m_uiCardPages == 0;
            m_aucOut[0] = bNoCard ? 0xFF : FLASH_STATUS_OK;
            Offer(1, FALSE);
            return;
        }
        case 0x10:
            if (m_iFlow != FLOW_PROGRAM_STREAMED) break;
            if (m_uiStream != EMU_PAGE_BYTES) {
                Violation("streamed page of %u bytes, not %u", m_uiStream, EMU_PAGE_BYTES);
                return;
            }
            m_iFlow = FLOW_NONE;
            Program();
            AckPoint(0);
            return;
        case 0xD0:
            if (m_iFlow != FLOW_ERASE_CONFIRM) break;
            m_iFlow = FLOW_NONE;
            Erase();
            AckPoint(0);
            return;
        default:
            Violation("unknown flash command 0x%02X", ucCommand);
            return;
    }
    Violation("flash command 0x%02X out of order", ucCommand);
}

void CEmuPort::AddressComplete() {
    BOOL bCard = m_iSelect == 4;
    if (m_iFlow == FLOW_ID_ADDRESS) {
        if (m_aucAddress[0] != 0x00) {
            Violation("identification address 0x%02X", m_aucAddress[0]);
            return;
        }
        BOOL bNoCard = bCard && m_uiCardPages == 0;
        m_aucOut[0] = bNoCard ? 0xFF : MAKER_CODE;
        m_aucOut[1] = bNoCard ? 0xFF : bCard ? static_cast<uint8_t>(m_pHeader->m_lCardDeviceCode) : DEVICE_CODE_CHIP;
        Offer(2, FALSE);
        return;
    }
    // Read and program carry a column byte first; the host reads and writes
    // whole pages.
    unsigned uiFirst = m_iFlow == FLOW_ERASE_ADDRESS ? 0 : 1;
    if (uiFirst == 1 && m_aucAddress[0] != 0x00) {
        Violation("column 0x%02X", m_aucAddress[0]);
        return;
    }
    unsigned uiPage = m_aucAddress[uiFirst] | (static_cast<unsigned>(m_aucAddress[uiFirst + 1]) << 8);
    if (bCard) {
        if (m_uiCardPages == 0) {
            // No card: the command is taken, and never finishes.
            m_iFlow = m_iFlow == FLOW_ERASE_ADDRESS     ? FLOW_ERASE_CONFIRM
                      : m_iFlow == FLOW_PROGRAM_ADDRESS ? FLOW_PROGRAM_DATA
                                                        : FLOW_NONE;
            m_uiPage = 0;
            return;
        }
        if (uiPage >= m_uiCardPages) {
            Violation("page 0x%04X outside the card of %u pages", uiPage, m_uiCardPages);
            return;
        }
    } else {
        if (uiPage >= EMU_PAGES_PER_CHIP) {
            Violation("page 0x%04X outside internal chip %d", uiPage, m_iSelect);
            return;
        }
        uiPage += static_cast<unsigned>(m_iSelect) * EMU_PAGES_PER_CHIP;
    }
    m_uiPage = uiPage;
    switch (m_iFlow) {
        case FLOW_READ_ADDRESS: {
            const uint8_t* puc = m_cImage.Page(bCard, uiPage);
            for (unsigned ui = 0; ui < EMU_PAGE_BYTES; ui++) m_aucOut[ui] = static_cast<uint8_t>(~puc[ui]);
            Offer(EMU_PAGE_BYTES, TRUE);
            AckPoint(0);
            return;
        }
        case FLOW_PROGRAM_ADDRESS:
            m_iFlow = FLOW_PROGRAM_DATA;
            return;
        default:
            m_iFlow = FLOW_ERASE_CONFIRM;
            return;
    }
}

void CEmuPort::Offer(unsigned uiCount, BOOL bAckAtEnd) {
    m_uiOutCount = uiCount;
    m_uiOutIndex = 0;
    m_bAckAtEnd = bAckAtEnd;
    m_iFlow = FLOW_OFFER;
    m_iMode = MODE_COMMAND;
}

void CEmuPort::AckPoint(int iExtraReads) {
    if (m_pHeader->m_lSignal != 0) {
        if (m_pHeader->m_ulSignalAcksLeft > 0) {
            m_pHeader->m_ulSignalAcksLeft--;
        } else {
            int iSignal = m_pHeader->m_lSignal;
            m_pHeader->m_lSignal = 0;
            Flush();
            raise(iSignal);
        }
    }
    if (m_iSelect == 4 && m_uiCardPages == 0) return;  // no card: never ready
    if (m_pHeader->m_ulFaultArmed) {
        if (m_pHeader->m_ulFaultAcksLeft > 0) {
            m_pHeader->m_ulFaultAcksLeft--;
        } else {
            if (m_pHeader->m_lFaultPoints > 0 && --m_pHeader->m_lFaultPoints == 0) m_pHeader->m_ulFaultArmed = 0;
            return;
        }
    }
    m_bRising = TRUE;
    m_iBusyLeft = m_iBusyReads + iExtraReads;
}

// ---- the memories ----

void CEmuPort::Program() {
    BOOL bCard = m_iSelect == 4;
    if (bCard && m_uiCardPages == 0) return;
    m_pHeader->m_ulLastWritePage = m_uiPage;
    m_pHeader->m_ulLastWriteCard = bCard;
    if (m_uiPage == EMU_PAGES_PER_32K - 1) m_pHeader->m_ulBlock0Incomplete &= ~(bCard ? 2u : 1u);
    uint8_t* puc = m_cImage.Page(bCard, m_uiPage);
    // Stored inverted: programming can only clear flash bits, i.e. set
    // stored ones.
    for (unsigned ui = 0; ui < EMU_PAGE_BYTES; ui++) puc[ui] = static_cast<uint8_t>(puc[ui] | ~m_aucIn[ui]);
    if (m_uiPage % EMU_PAGES_PER_32K == 0) ApplyBadCell(bCard, m_uiPage / EMU_PAGES_PER_32K, puc);
}

// The defective cell of a bad block: bit 0 of its first data byte.
void CEmuPort::ApplyBadCell(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* puc) const {
    uint8_t ucBad = (bExternal ? m_pHeader->m_aucBadExternal : m_pHeader->m_aucBadInternal)[uiPos32KBlock];
    if (ucBad == EMU_STUCK_AT_1) puc[0] = static_cast<uint8_t>(puc[0] & ~1u);
    if (ucBad == EMU_STUCK_AT_0) puc[0] = static_cast<uint8_t>(puc[0] | 1u);
}

void CEmuPort::Erase() {
    BOOL bCard = m_iSelect == 4;
    if (bCard && m_uiCardPages == 0) return;
    unsigned uiPages = bCard ? EMU_ERASE_PAGES_CARD : EMU_ERASE_PAGES_INTERNAL;
    unsigned uiFirst = m_uiPage & ~(uiPages - 1);
    m_pHeader->m_ulLastWritePage = uiFirst;
    m_pHeader->m_ulLastWriteCard = bCard;
    if (uiFirst < EMU_PAGES_PER_32K) m_pHeader->m_ulBlock0Incomplete |= bCard ? 2u : 1u;
    uint8_t* puc = m_cImage.Page(bCard, uiFirst);
    size_t uiBytes = static_cast<size_t>(uiPages) * EMU_PAGE_BYTES;
    // An erased area stays a hole in the file.
    if (!AllZero(puc, uiBytes)) memset(puc, 0, uiBytes);
    uint32_t* paulErase = bCard ? m_pHeader->m_aulEraseExternal : m_pHeader->m_aulEraseInternal;
    paulErase[uiFirst / EMU_PAGES_PER_32K]++;
}

unsigned CEmuPort::Count32K(BOOL bExternal) const {
    return bExternal ? m_uiCardPages / EMU_PAGES_PER_32K : EMU_32K_MAX;
}

// ---- faults and test access ----

void CEmuPort::SetFaultStopAcksAfter(uint64_t ulAcks, int64_t lForPoints) {
    m_pHeader->m_ulFaultAcksLeft = ulAcks;
    m_pHeader->m_lFaultPoints = lForPoints < 0 ? -1 : lForPoints;
    m_pHeader->m_ulFaultArmed = lForPoints != 0;
}

void CEmuPort::SetFaultSignalAfter(uint64_t ulAcks, int iSignal) {
    m_pHeader->m_ulSignalAcksLeft = ulAcks;
    m_pHeader->m_lSignal = iSignal;
}

void CEmuPort::ClearFault() {
    m_pHeader->m_lSignal = 0;
    m_pHeader->m_ulSignalAcksLeft = 0;
    m_pHeader->m_ulFaultArmed = 0;
    m_pHeader->m_ulFaultAcksLeft = 0;
    m_pHeader->m_lFaultPoints = 0;
}

void CEmuPort::SetBusyReads(int iBusyReads) {
    m_iBusyReads = iBusyReads < 0 ? 0 : iBusyReads;
    m_pHeader->m_lBusyReads = m_iBusyReads;
}

void CEmuPort::Peek32KBlock(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* pauc32K) const {
    for (unsigned uiA = 0; uiA < EMU_PAGES_PER_32K; uiA++) {
        uint8_t* paucDest = pauc32K + uiA * EMU_PAGE_DATA;
        if (uiPos32KBlock >= Count32K(bExternal)) {
            memset(paucDest, 0xFF, EMU_PAGE_DATA);
            continue;
        }
        const uint8_t* puc = m_cImage.Page(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K + uiA);
        for (unsigned ui = 0; ui < EMU_PAGE_DATA; ui++) paucDest[ui] = static_cast<uint8_t>(~puc[ui]);
    }
}

void CEmuPort::PeekSpare(BOOL bExternal, unsigned uiPage, uint8_t* pauc16) const {
    if (uiPage >= Count32K(bExternal) * EMU_PAGES_PER_32K) {
        memset(pauc16, 0xFF, EMU_PAGE_BYTES - EMU_PAGE_DATA);
        return;
    }
    const uint8_t* puc = m_cImage.Page(bExternal, uiPage) + EMU_PAGE_DATA;
    for (unsigned ui = 0; ui < EMU_PAGE_BYTES - EMU_PAGE_DATA; ui++) pauc16[ui] = static_cast<uint8_t>(~puc[ui]);
}

void CEmuPort::Poke32KBlock(BOOL bExternal, unsigned uiPos32KBlock, const uint8_t* pauc32K) {
    if (uiPos32KBlock >= Count32K(bExternal)) return;
    for (unsigned uiA = 0; uiA < EMU_PAGES_PER_32K; uiA++) {
        uint8_t* puc = m_cImage.Page(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K + uiA);
        const uint8_t* paucSource = pauc32K + uiA * EMU_PAGE_DATA;
        for (unsigned ui = 0; ui < EMU_PAGE_DATA; ui++) puc[ui] = static_cast<uint8_t>(~paucSource[ui]);
        memset(puc + EMU_PAGE_DATA, 0, EMU_PAGE_BYTES - EMU_PAGE_DATA);
    }
    ApplyBadCell(bExternal, uiPos32KBlock, m_cImage.Page(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K));
}

uint64_t CEmuPort::GetEraseCount(BOOL bExternal, unsigned uiPos32KBlock) const {
    if (uiPos32KBlock >= Count32K(bExternal)) return 0;
    return (bExternal ? m_pHeader->m_aulEraseExternal : m_pHeader->m_aulEraseInternal)[uiPos32KBlock];
}

std::unique_ptr<CPortBackend> EmuOpenPort(const char* pszImage, char* pszReason, size_t uiSizeReason) {
    return CEmuPort::Open(pszImage, pszReason, uiSizeReason);
}
