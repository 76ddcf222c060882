// The decoder walks the accesses once. At each point it tries the host's
// register patterns (command byte, data byte, byte read, streamed byte, the
// nInit pulse) and the exchanges built from them, as the host's protocol
// defines them; the player's side is never consulted.
#include "decode/tracedecoder.h"

#include <cstdarg>
#include <cstring>

namespace {

// The decoder's own names for the protocol's bytes, written from the
// protocol's description and kept apart from the host's, so that a wrong
// byte on either side shows up as a disagreement.
const uint8_t CTL_REST = 0x04;
// Control 0x00 has several uses: it strobes a data byte, opens the first half of a byte read or of
// an nInit pulse, and alternates with 0x04 while a page is streamed. What follows it tells these
// apart.
const uint8_t CTL_DATA = 0x00;
const uint8_t CTL_COMMAND = 0x0C;
const uint8_t STATUS_READY = 0x08;
// How the status lines carry a nibble: bits 7..4, bit 7 inverted.
const unsigned STATUS_NIBBLE = 0xF0;
const unsigned STATUS_INVERTED = 0x80;

// Command bytes.
const uint8_t CMD_READ = 0xA0;
const uint8_t CMD_FLASH = 0xA1;
const uint8_t CMD_ADDRESS = 0xA2;
const uint8_t CMD_STREAM = 0xA3;
const uint8_t CMD_PULSE = 0xA8;
const uint8_t CMD_SELECT = 0xAB;
const uint8_t CMD_HANDSHAKE = 0xAD;
const uint8_t CMD_HANDSHAKE2 = 0xAE;
// These bounds serve only the closing message of Command: a byte outside them is told as unknown,
// one inside them as lacking what should follow it.
const uint8_t CMD_FIRST = CMD_READ;  // the command bytes span 0xA0 to 0xAE
const uint8_t CMD_LAST = CMD_HANDSHAKE2;

// Data bytes of the handshakes.
const uint8_t HANDSHAKE_OPEN1 = 0x55;
const uint8_t HANDSHAKE_OPEN2 = 0xAA;
const uint8_t HANDSHAKE_CLOSE = 0xFF;

// NAND commands after CMD_FLASH.
const uint8_t FLASH_READ = 0x00;
const uint8_t FLASH_PROGRAM_CONFIRM = 0x10;
const uint8_t FLASH_ERASE_SETUP = 0x60;
const uint8_t FLASH_READ_STATUS = 0x70;
const uint8_t FLASH_PROGRAM_SETUP = 0x80;
const uint8_t FLASH_READ_ID = 0x90;
const uint8_t FLASH_ERASE_CONFIRM = 0xD0;
// No flash command seen yet in this exchange.
const uint8_t FLASH_NONE = 0xFF;

const unsigned PAGE_BYTES = 528;  // 512 data bytes and the 16-byte trailer
const unsigned PAGE_DATA = 512;
const unsigned PAGES_PER_BLOCK = 64;  // a 32 KB block
// That makes 256 blocks a chip, so internal chip 1 starts at block 256 when Address numbers the
// chips on from one another.
const unsigned PAGES_PER_CHIP = 16384;
const unsigned PAGES_PER_ERASE = 16;  // internal; the card erases twice as many
const int MEMORY_CARD = 4;
// The card's first page number times 256 in a trailer carries the selector.
const uint32_t TRAILER_CARD_BASE = 0x01000000;
// An all-ones chain field means there is no neighbouring block, and Trailer prints it as "none".
const uint32_t TRAILER_NONE = 0xFFFFFFFF;

// Returns null for a byte it does not know, so the caller has to test the result before printing
// it.
const char* FlashName(uint8_t uc) {
    switch (uc) {
        case FLASH_READ:
            return "read";
        case FLASH_PROGRAM_CONFIRM:
            return "program confirm";
        case FLASH_ERASE_SETUP:
            return "erase setup";
        case FLASH_READ_STATUS:
            return "read status";
        case FLASH_PROGRAM_SETUP:
            return "program setup";
        case FLASH_READ_ID:
            return "read identification";
        case FLASH_ERASE_CONFIRM:
            return "erase confirm";
        default:
            return nullptr;
    }
}

// Takes the second identification byte, the device code. Null means an unlisted device, which Read
// tells in a line of its own.
const char* CardSize(uint8_t ucDevice) {
    switch (ucDevice) {
        case 0xEA:
        case 0x64:
            return "2 MB";
        case 0xE3:
        case 0xE5:
            return "4 MB";
        case 0xE6:
            return "8 MB";
        case 0x73:
            return "16 MB";
        case 0x75:
            return "32 MB";
        default:
            return nullptr;
    }
}

// The lowest byte comes first: 00 80 00 01 gives 0x01008000. The top byte is cast before the shift
// because a value of 0x80 or more, shifted as a signed int, would run into the sign bit.
uint32_t Le32(const uint8_t* puc) {
    return puc[0] | (puc[1] << 8) | (puc[2] << 16) | (static_cast<uint32_t>(puc[3]) << 24);
}

}  // namespace

void CTraceDecoder::Line(size_t uiAccess, const char* pszFormat, ...) {
    // Accesses not yet told come earlier in the trace than this line, so they are written first
    // and the output stays in trace order.
    if (m_uiUnknownCount) FlushUnknown();
    fprintf(m_fp, "%9zu  ", uiAccess);
    va_list cArgs;
    va_start(cArgs, pszFormat);
    vfprintf(m_fp, pszFormat, cArgs);
    va_end(cArgs);
    fputc('\n', m_fp);
}

// Accesses that fit no pattern, shown as one line with the first of them.
void CTraceDecoder::FlushUnknown() {
    // Each access shown takes five characters, such as " D 55", so the six at most need 30 and the
    // terminator.
    char sz[64] = "";
    size_t uiLength = 0;
    size_t uiEnd = m_uiUnknownStart + (m_uiUnknownCount < 6 ? m_uiUnknownCount : 6);
    for (size_t ui = m_uiUnknownStart; ui < uiEnd; ui++) {
        char c = Kind(ui);
        if (c != 'D' && c != 'C' && c != 'S') c = '?';
        uiLength += static_cast<size_t>(snprintf(sz + uiLength, sizeof(sz) - uiLength, " %c %02X", c, Value(ui)));
    }
    // The count is cleared before Line is called, because Line flushes whenever it is nonzero and
    // the two would otherwise call each other without end.
    size_t uiCount = m_uiUnknownCount;
    m_uiUnknownCount = 0;
    Line(m_uiUnknownStart, "unknown sequence of %zu accesses:%s%s", uiCount, sz, uiCount > 6 ? " ..." : "");
}

// Counts the status reads in a row from ui and consumes nothing; 0 means there is none at ui. The
// loop has no bound of its own, so Is must answer false past the last access.
size_t CTraceDecoder::StatusRun(size_t ui) const {
    size_t uiStart = ui;
    while (Is(ui, 'S')) ui++;
    return ui - uiStart;
}

// data x, control 0x0C, control 0x04
BOOL CTraceDecoder::CommandByte(size_t ui, uint8_t* puc) const {
    // As in the other pattern tests, *puc is written only on a match and m_ui stays where it is;
    // the caller steps over the three accesses itself.
    if (!Is(ui, 'D') || !IsControl(ui + 1, CTL_COMMAND) || !IsControl(ui + 2, CTL_REST)) return FALSE;
    *puc = Value(ui);
    return TRUE;
}

// data x, control 0x00, control 0x04
BOOL CTraceDecoder::DataByte(size_t ui, uint8_t* puc) const {
    if (!Is(ui, 'D') || !IsControl(ui + 1, CTL_DATA) || !IsControl(ui + 2, CTL_REST)) return FALSE;
    *puc = Value(ui);
    return TRUE;
}

// control 0x00, three status reads, control 0x04, three status reads; the
// last read of each half carries it: bits 7..4, bit 7 inverted, then the
// whole reversed.
BOOL CTraceDecoder::ByteRead(size_t ui, uint8_t* puc) const {
    // The pattern is exactly eight accesses long, which is the step ReadBytes takes for each byte.
    if (!IsControl(ui, CTL_DATA) || !Is(ui + 1, 'S') || !Is(ui + 2, 'S') || !Is(ui + 3, 'S') ||
        !IsControl(ui + 4, CTL_REST) || !Is(ui + 5, 'S') || !Is(ui + 6, 'S') || !Is(ui + 7, 'S'))
        return FALSE;
    // The first half gives the low nibble and the second the high one, before the reversal. With
    // last reads of 0x20 and 0xC0, undoing the inversion gives 0xA0 and 0x40, which join to 0x4A.
    unsigned uiIn = (((Value(ui + 3) & STATUS_NIBBLE) ^ STATUS_INVERTED) >> 4) |
                    ((Value(ui + 7) & STATUS_NIBBLE) ^ STATUS_INVERTED);
    unsigned uiOut = 0;
    // Moves the lowest bit of uiIn into uiOut first, so the bit order turns round: 0x4A (01001010)
    // becomes 0x52 (01010010).
    for (int i = 0; i < 8; i++, uiIn >>= 1) uiOut = (uiOut << 1) | (uiIn & 1);
    *puc = static_cast<uint8_t>(uiOut);
    return TRUE;
}

void CTraceDecoder::Unknown(size_t uiCount) {
    // Only the first access of a run sets the start. The run stays contiguous because every
    // recognised step prints through Line, which flushes it.
    if (m_uiUnknownCount == 0) m_uiUnknownStart = m_ui;
    m_uiUnknownCount += uiCount;
    m_cSummary.m_ulUnknown += uiCount;
    m_ui += uiCount;
}

void CTraceDecoder::Decode() {
    m_cSummary.m_ulAccesses = Count();
    // The loop ends because each pass moves m_ui on: a step that fits consumes at least one
    // access, and one that does not is skipped by a single access, so that decoding can pick up
    // again at the next.
    while (m_ui < Count())
        if (!Step()) Unknown(1);
    // A run that reaches the end of the trace has no later line to flush it, and PrintSummary
    // writes to the file directly.
    if (m_uiUnknownCount) FlushUnknown();
    if (m_uiSize % 2) Line(Count(), "the trace ends within an access: one byte left over");
    PrintSummary();
}

// One known step at m_ui, consumed and told; FALSE, with nothing consumed,
// when none fits.
BOOL CTraceDecoder::Step() {
    // The whole handshakes are tried before a single command byte, since they begin with one too.
    // In the other order they would be told piecemeal as commands outside an IOIntro or IOOutro.
    if (Intro()) return TRUE;
    if (Outro()) return TRUE;
    uint8_t uc;
    if (CommandByte(m_ui, &uc)) {
        // Command gets m_ui already past the command byte, at its operands, while uiAt keeps the
        // place where the command began for the printed line.
        size_t uiAt = m_ui;
        m_ui += 3;
        Command(uiAt, uc);
        return TRUE;
    }
    // Wait consumes its own reads up to the ready one, so the reads found here are those that
    // follow it or that belong to no wait.
    size_t uiReads = StatusRun(m_ui);
    if (uiReads) {
        Line(m_ui, "%zu status reads outside a wait", uiReads);
        m_ui += uiReads;
        return TRUE;
    }
    return FALSE;
}

// The nInit pulse: control 0x00, status reads, control 0x04, status reads.
BOOL CTraceDecoder::Pulse(size_t ui, size_t* puiNext) const {
    if (!IsControl(ui, CTL_DATA)) return FALSE;
    // Each half may hold any number of reads but needs at least one. With three in each, the
    // controls stand at ui and ui + 4, and *puiNext becomes ui + 8.
    size_t uiLow = StatusRun(ui + 1);
    if (uiLow == 0 || !IsControl(ui + 1 + uiLow, CTL_REST)) return FALSE;
    size_t uiHigh = StatusRun(ui + 2 + uiLow);
    if (uiHigh == 0) return FALSE;
    *puiNext = ui + 2 + uiLow + uiHigh;
    return TRUE;
}

// control 0x04; 0xA8, pulse; 0xAD 0x55; 0xAE 0xAA; 0xA8, pulse.
BOOL CTraceDecoder::Intro() {
    // The whole sequence is checked with a local index, and m_ui and the state change only once
    // all of it fits, so a partial handshake is left for the later patterns.
    size_t ui = m_ui;
    // The leading control write is optional, so an opening is also recognised where an earlier
    // step has consumed it.
    if (IsControl(ui, CTL_REST)) ui++;
    static const uint8_t s_aucHandshake[] = {CMD_HANDSHAKE, HANDSHAKE_OPEN1, CMD_HANDSHAKE2, HANDSHAKE_OPEN2};
    uint8_t uc;
    if (!CommandByte(ui, &uc) || uc != CMD_PULSE || !Pulse(ui + 3, &ui)) return FALSE;
    // Each pair is a command byte and a data byte of three accesses each, hence the step of 6.
    for (unsigned uiPair = 0; uiPair < 2; uiPair++, ui += 6) {
        uint8_t ucData;
        if (!CommandByte(ui, &uc) || uc != s_aucHandshake[2 * uiPair] || !DataByte(ui + 3, &ucData) ||
            ucData != s_aucHandshake[2 * uiPair + 1])
            return FALSE;
    }
    if (!CommandByte(ui, &uc) || uc != CMD_PULSE || !Pulse(ui + 3, &ui)) return FALSE;
    m_cSummary.m_ulExchanges++;
    // An opening counts as a retry when a wait has timed out since the last one. The flag is read
    // here, before the reset below clears it.
    BOOL bRetry = m_bTimedOut;
    if (bRetry) m_cSummary.m_ulRetries++;
    Line(m_ui, "link open (IOIntro)%s", bRetry ? ", a retry after the time-out" : "");
    m_ui = ui;
    // A new exchange starts with no memory selected and no flash command, so an address sent
    // before either is told as such instead of being read with the previous exchange's state.
    m_iMemory = -1;
    m_ucFlash = FLASH_NONE;
    m_eAfter = EAfter::Nothing;
    m_bTimedOut = FALSE;
    return TRUE;
}

// 0xAD 0xFF, then a bare data write.
BOOL CTraceDecoder::Outro() {
    uint8_t uc, ucData;
    if (!CommandByte(m_ui, &uc) || uc != CMD_HANDSHAKE || !DataByte(m_ui + 3, &ucData) || ucData != HANDSHAKE_CLOSE)
        return FALSE;
    size_t uiAt = m_ui;
    m_ui += 6;
    // The bare write is taken only if no strobe follows it. A data write followed by control 0x0C
    // or 0x00 is the start of the next command or data byte and must stay for the next step.
    if (Is(m_ui, 'D') && !IsControl(m_ui + 1, CTL_COMMAND) && !IsControl(m_ui + 1, CTL_DATA)) m_ui++;
    Line(uiAt, "link close (IOOutro)");
    m_eAfter = EAfter::Nothing;
    return TRUE;
}

void CTraceDecoder::Command(size_t uiAt, uint8_t ucCommand) {
    uint8_t uc;
    // A case that breaks has not found its operand. Nothing beyond the command byte is consumed
    // then, and the code after the switch names the command as incomplete.
    switch (ucCommand) {
        case CMD_SELECT:
            if (!DataByte(m_ui, &uc)) break;
            m_ui += 3;
            // The number is kept even when it is out of range; Address then prints "no memory" for
            // it.
            m_iMemory = uc;
            if (uc < MEMORY_CARD)
                Line(uiAt, "select memory %u: internal chip %u", uc, uc);
            else if (uc == MEMORY_CARD)
                Line(uiAt, "select memory 4: the card");
            else
                Line(uiAt, "select memory %u: no such memory", uc);
            return;
        case CMD_FLASH: {
            if (!DataByte(m_ui, &uc)) break;
            m_ui += 3;
            const char* pszName = FlashName(uc);
            if (pszName)
                Line(uiAt, "flash command 0x%02X: %s", uc, pszName);
            else
                Line(uiAt, "flash command 0x%02X: unknown", uc);
            // Address needs this byte to know how many address bytes to expect. The pending
            // expectation is cleared with it, since a new flash command replaces what the last one
            // prepared for 0xA0.
            m_ucFlash = uc;
            m_eAfter = EAfter::Nothing;
            if (uc == FLASH_PROGRAM_CONFIRM) {
                // Counted at the confirm and before the wait, so a page whose programming times
                // out is included.
                m_cSummary.m_ulPagesWritten++;
                Wait("the program confirm");
            } else if (uc == FLASH_ERASE_CONFIRM) {
                Wait("the erase confirm");
            } else if (uc == FLASH_READ_STATUS) {
                m_eAfter = EAfter::Status;
            }
            return;
        }
        case CMD_ADDRESS:
            Address(uiAt);
            return;
        case CMD_READ:
            Read(uiAt);
            return;
        case CMD_STREAM:
            StreamPage(uiAt);
            return;
        default:
            break;
    }
    if (ucCommand == CMD_PULSE) {
        size_t uiNext;
        if (Pulse(m_ui, &uiNext)) {
            Line(uiAt, "command 0xA8 and an nInit pulse, outside a whole IOIntro");
            m_ui = uiNext;
            return;
        }
    }
    if ((ucCommand == CMD_HANDSHAKE || ucCommand == CMD_HANDSHAKE2) && DataByte(m_ui, &uc)) {
        m_ui += 3;
        Line(uiAt, "handshake command 0x%02X with 0x%02X, outside a whole IOIntro or IOOutro", ucCommand, uc);
        return;
    }
    if (ucCommand < CMD_FIRST || ucCommand > CMD_LAST)
        Line(uiAt, "command 0x%02X: unknown", ucCommand);
    else
        Line(uiAt, "command 0x%02X without what belongs to it", ucCommand);
}

// The address bytes the last flash command takes.
void CTraceDecoder::Address(size_t uiAt) {
    // Three bytes are the column and the page number, two are the page number alone, and one is
    // the identification address. Zero means the last flash command takes no address.
    unsigned uiNeeded = m_ucFlash == FLASH_READ || m_ucFlash == FLASH_PROGRAM_SETUP ? 3
                        : m_ucFlash == FLASH_ERASE_SETUP                            ? 2
                        : m_ucFlash == FLASH_READ_ID                                ? 1
                                                                                    : 0;
    uint8_t aucAddress[3] = {0, 0, 0};
    unsigned uiGot = 0;
    // When no address is expected, up to three bytes are still consumed so that the line below can
    // show them. Three is also the size of the array.
    while (uiGot < (uiNeeded ? uiNeeded : 3) && DataByte(m_ui, &aucAddress[uiGot])) {
        m_ui += 3;
        uiGot++;
    }
    if (uiNeeded == 0 || uiGot < uiNeeded) {
        Line(uiAt, "address of %u bytes (%02X %02X %02X) where flash command 0x%02X takes %u", uiGot, aucAddress[0],
             aucAddress[1], aucAddress[2], m_ucFlash, uiNeeded);
        m_eAfter = EAfter::Nothing;
        return;
    }
    if (m_ucFlash == FLASH_READ_ID) {
        Line(uiAt, "address 0x%02X", aucAddress[0]);
        m_eAfter = EAfter::Identify;
        return;
    }
    // An erase address has no column byte, so its page number starts one byte earlier. The bytes
    // 00 45 01 after a read give page 0x0145, or 325, which is block 5, page 5.
    unsigned uiFirst = m_ucFlash == FLASH_ERASE_SETUP ? 0 : 1;
    unsigned uiPage = aucAddress[uiFirst] | (static_cast<unsigned>(aucAddress[uiFirst + 1]) << 8);
    const char* pszMemory = m_iMemory == MEMORY_CARD                    ? "card"
                            : m_iMemory >= 0 && m_iMemory < MEMORY_CARD ? "internal"
                                                                        : "no memory";
    // Internal chips are numbered on from one another: page 0 of chip 1 becomes page 16384, block
    // 256. The card keeps its own count from 0.
    if (m_iMemory >= 0 && m_iMemory < MEMORY_CARD) uiPage += static_cast<unsigned>(m_iMemory) * PAGES_PER_CHIP;
    char szColumn[24] = "";
    if (uiFirst == 1 && aucAddress[0] != 0) snprintf(szColumn, sizeof(szColumn), ", column 0x%02X", aucAddress[0]);
    unsigned uiBlock = uiPage / PAGES_PER_BLOCK;
    unsigned uiInBlock = uiPage % PAGES_PER_BLOCK;
    if (m_ucFlash == FLASH_ERASE_SETUP) {
        // An erase covers 32 pages on the card and 16 on an internal chip, so a whole block takes
        // two or four of them. A card erase at page 32 of a block is told as pages 32 to 63.
        unsigned uiPages = m_iMemory == MEMORY_CARD ? 2 * PAGES_PER_ERASE : PAGES_PER_ERASE;
        Line(uiAt, "address: %s block %u, pages %u to %u%s", pszMemory, uiBlock, uiInBlock, uiInBlock + uiPages - 1,
             uiInBlock % uiPages ? " (not the start of an erase block)" : "");
        // Only the erase at the block's first page counts, so the several erases of one block add
        // up to one block written.
        if (uiInBlock == 0) m_cSummary.m_ulBlocksWritten++;
        return;
    }
    Line(uiAt, "address: %s block %u, page %u%s", pszMemory, uiBlock, uiInBlock, szColumn);
    if (m_ucFlash == FLASH_READ) {
        // A block counts as read when its page 0 is addressed; reads that start further in add
        // pages but no block.
        if (uiInBlock == 0) m_cSummary.m_ulBlocksRead++;
        // A following 0xA0 is taken as a page read only after the ready line has been seen.
        if (Wait("the page address")) m_eAfter = EAfter::ReadAddress;
    }
}

// A wait on the ready line: status reads until bit 3 rises, or the reads end
// without it (the host's time-out).
BOOL CTraceDecoder::Wait(const char* pszWhat) {
    // Looks through the whole run but, on success, consumes it only up to the first ready read. If
    // the third of five reads has bit 3 set, three are consumed and two remain for the next step.
    size_t uiReads = StatusRun(m_ui);
    for (size_t ui = 0; ui < uiReads; ui++) {
        if (Value(m_ui + ui) & STATUS_READY) {
            Line(m_ui, "wait after %s: ready after %zu status reads", pszWhat, ui + 1);
            m_ui += ui + 1;
            return TRUE;
        }
    }
    m_cSummary.m_ulTimeouts++;
    if (m_cSummary.m_ulFirstTimeoutExchange == 0) {
        m_cSummary.m_ulFirstTimeoutExchange = m_cSummary.m_ulExchanges;
        m_cSummary.m_ulFirstTimeoutAccess = m_ui;
    }
    // Stays set until the next Intro, which then reports itself as a retry.
    m_bTimedOut = TRUE;
    if (uiReads == 0)
        Line(m_ui, "wait after %s: no status read at all, as after a time-out", pszWhat);
    else
        Line(m_ui, "wait after %s: time-out, ready line low in %zu status reads", pszWhat, uiReads);
    m_ui += uiReads;
    return FALSE;
}

// Reads bytes until uiCount is reached or the pattern breaks. The bytes that did fit remain
// consumed and are counted in *puiGot even when the result is FALSE; pauc must have room for
// uiCount.
BOOL CTraceDecoder::ReadBytes(unsigned uiCount, uint8_t* pauc, unsigned* puiGot) {
    unsigned ui = 0;
    while (ui < uiCount && ByteRead(m_ui, &pauc[ui])) {
        m_ui += 8;
        ui++;
    }
    *puiGot = ui;
    return ui == uiCount;
}

void CTraceDecoder::Read(size_t uiAt) {
    // The expectation is taken and cleared at once, so it serves a single 0xA0. A second one
    // without a new address or flash command is told as having nothing to read.
    EAfter eAfter = m_eAfter;
    m_eAfter = EAfter::Nothing;
    uint8_t auc[PAGE_BYTES];
    unsigned uiGot = 0;
    if (eAfter == EAfter::Status) {
        size_t uiNext;
        if (Pulse(m_ui, &uiNext)) {
            Line(uiAt, "status clock-out (the status byte is not looked at)");
            m_ui = uiNext;
        } else if (ReadBytes(1, auc, &uiGot)) {
            Line(uiAt, "status byte 0x%02X", auc[0]);
        } else {
            Line(uiAt, "0xA0 after read status, with no clock-out");
        }
        return;
    }
    if (eAfter == EAfter::Identify) {
        if (ReadBytes(2, auc, &uiGot)) {
            // The size may be null here; the FF FF case is tested first, so an empty slot is not
            // told as an unknown device.
            const char* pszSize = CardSize(auc[1]);
            if (auc[0] == 0xFF && auc[1] == 0xFF)
                Line(uiAt, "identification: FF FF, no card");
            else if (pszSize)
                Line(uiAt, "identification: maker 0x%02X, device 0x%02X (%s)", auc[0], auc[1], pszSize);
            else
                Line(uiAt, "identification: maker 0x%02X, device 0x%02X (unknown device)", auc[0], auc[1]);
        } else {
            Line(uiAt, "identification cut short after %u of 2 bytes", uiGot);
        }
        return;
    }
    if (eAfter == EAfter::ReadAddress) {
        if (!ReadBytes(PAGE_BYTES, auc, &uiGot)) {
            Line(uiAt, "page read cut short after %u of %u bytes", uiGot, PAGE_BYTES);
            return;
        }
        char szTrailer[128];
        Trailer(auc, szTrailer, sizeof(szTrailer));
        BOOL bErased = TRUE;
        // Stops at the first byte that is not FF. The trailer counts too, so a page with blank
        // data but a written trailer is not called erased.
        for (unsigned ui = 0; ui < PAGE_BYTES && bErased; ui++) bErased = auc[ui] == 0xFF;
        if (bErased)
            Line(uiAt, "page read: %u bytes, all FF (erased)", PAGE_BYTES);
        else
            Line(uiAt, "page read: %u bytes, %s", PAGE_BYTES, szTrailer);
        // Only a page with all 528 bytes gets this far; one cut short has returned above
        // uncounted.
        m_cSummary.m_ulPagesRead++;
        Wait("the page read");
        return;
    }
    // The comma drops the result of ReadBytes on purpose: any bytes that were read, even fewer
    // than a page, are to be reported.
    if (ReadBytes(PAGE_BYTES, auc, &uiGot), uiGot)
        Line(uiAt, "0xA0 with nothing to read, then %u bytes read", uiGot);
    else
        Line(uiAt, "0xA0 with nothing to read");
}

// 0xA3, then per byte: data, one change of control (0x00, 0x04, ...), one
// status read.
void CTraceDecoder::StreamPage(size_t uiAt) {
    uint8_t auc[PAGE_BYTES];
    unsigned uiCount = 0;
    uint8_t ucControl = CTL_DATA;
    // The limit is one byte above a page so that an overlong stream is noticed: byte 529 is
    // counted but not stored, and the length check below then fails.
    while (uiCount < PAGE_BYTES + 1 && Is(m_ui, 'D') && IsControl(m_ui + 1, ucControl) && Is(m_ui + 2, 'S')) {
        if (uiCount < PAGE_BYTES) auc[uiCount] = Value(m_ui);
        uiCount++;
        m_ui += 3;
        // The trailer's index starts again at 0: its first byte too is sent at 0x00.
        ucControl = uiCount == PAGE_DATA ? CTL_DATA : ucControl == CTL_DATA ? CTL_REST : CTL_DATA;
    }
    // This return also keeps Trailer from reading the part of the buffer that a short page has
    // left unfilled.
    if (uiCount != PAGE_BYTES) {
        Line(uiAt, "page streamed: %u bytes, not %u", uiCount, PAGE_BYTES);
        return;
    }
    char szTrailer[128];
    Trailer(auc, szTrailer, sizeof(szTrailer));
    Line(uiAt, "page streamed: %u bytes, %s", PAGE_BYTES, szTrailer);
}

// The chain fields and checksum of a page's 16-byte trailer.
void CTraceDecoder::Trailer(const uint8_t* pauc, char* psz, size_t uiSize) const {
    const uint8_t* pucTrailer = pauc + PAGE_DATA;
    // The checksum holds when the 256 little-endian data words and the word at trailer offset 12
    // add up to 0 in the low 16 bits. If the data sums to 0x12345, the stored word must be 0xDCBB,
    // as 0x2345 + 0xDCBB = 0x10000.
    unsigned uiSum = 0;
    for (unsigned ui = 0; ui < PAGE_DATA; ui += 2) uiSum += pauc[ui] | (pauc[ui + 1] << 8);
    uiSum += pucTrailer[12] | (pucTrailer[13] << 8);
    BOOL bCard = m_iMemory == MEMORY_CARD;
    char aszBlock[2][24];
    // The next block's field is at offset 0 and the previous block's at offset 6. Each holds a
    // page number times 256, so dividing by 64 * 256 gives the block: 0x8000 is block 2, and so is
    // 0x01008000 on the card once its base is taken off.
    const uint32_t aul[2] = {Le32(pucTrailer), Le32(pucTrailer + 6)};
    for (unsigned ui = 0; ui < 2; ui++) {
        // Tested before the card's base is subtracted, which would turn the marker into an
        // ordinary number.
        if (aul[ui] == TRAILER_NONE)
            snprintf(aszBlock[ui], sizeof(aszBlock[ui]), "none");
        else
            snprintf(aszBlock[ui], sizeof(aszBlock[ui]), "%u",
                     ((bCard ? aul[ui] - TRAILER_CARD_BASE : aul[ui]) / (PAGES_PER_BLOCK * 256)));
    }
    snprintf(psz, uiSize, "trailer: next block %s, previous block %s, checksum %s", aszBlock[0], aszBlock[1],
             (uiSum & 0xFFFF) == 0 ? "matches" : "differs");
}

void CTraceDecoder::PrintSummary() {
    // The totals go straight to the file and not through Line, so they carry no access number and
    // flush nothing; Decode has to flush first.
    const CTraceSummary& c = m_cSummary;
    fprintf(m_fp,
            "summary: %zu accesses, %llu exchanges, %llu blocks read (%llu pages), %llu blocks written (%llu pages), "
            "%llu retries, %llu time-outs",
            static_cast<size_t>(c.m_ulAccesses), static_cast<unsigned long long>(c.m_ulExchanges),
            static_cast<unsigned long long>(c.m_ulBlocksRead), static_cast<unsigned long long>(c.m_ulPagesRead),
            static_cast<unsigned long long>(c.m_ulBlocksWritten), static_cast<unsigned long long>(c.m_ulPagesWritten),
            static_cast<unsigned long long>(c.m_ulRetries), static_cast<unsigned long long>(c.m_ulTimeouts));
    // The first time-out and the unrecognised accesses are added only when there are any, so the
    // line for a trace without them ends after the counts.
    if (c.m_ulTimeouts)
        fprintf(m_fp, ", the first in exchange %llu at access %llu",
                static_cast<unsigned long long>(c.m_ulFirstTimeoutExchange),
                static_cast<unsigned long long>(c.m_ulFirstTimeoutAccess));
    if (c.m_ulUnknown) fprintf(m_fp, ", %llu accesses not recognised", static_cast<unsigned long long>(c.m_ulUnknown));
    fputc('\n', m_fp);
}
