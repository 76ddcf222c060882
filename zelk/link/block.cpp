// Moving one 32 KB block to or from the player: erase, program with a
// trailer after every page, read; up to three attempts each.
#include <cstring>

#include "api/cio.h"
#include "zelk/link/link.h"
#include "zelk/link/pagetrailer.h"
#include "zelk/zelk.h"

#define COUNTATTEMPT 3
#define RETRY_PAUSE_MS 1000
// Status reads of each half of the status clock-out.
#define CLOCKOUT_READS 100
// Pages cleared by one erase of the internal memory (the card clears twice
// as many).
#define COUNTPAGEERASE 16

namespace {

// One change of the control register marks each byte: 0x00 for an even
// index within the run, 0x04 for an odd one.
void StreamBytes(int iPortData, int iPortStatus, int iPortControl, const UCHAR* puc, int iCount) {
    for (int iB = 0; iB < iCount; iB++) {
        c_outb(iPortData, puc[iB]);
        c_outb(iPortControl, (iB & 1) ? CONTROL_REST : CONTROL_DATA);
        c_inb(iPortStatus);
    }
}

// The flash status byte that follows an erase or program is clocked out
// but not sampled: what was written is checked by reading it back.
void StatusClockOut(int iPortStatus, int iPortControl) {
    c_outb(iPortControl, CONTROL_DATA);
    for (int i = 0; i < CLOCKOUT_READS; i++) c_inb(iPortStatus);
    c_outb(iPortControl, CONTROL_REST);
    for (int i = 0; i < CLOCKOUT_READS; i++) c_inb(iPortStatus);
}

// Number of page iPage (0 to 63) of a 32 KB block, in 32-bit arithmetic.
ULONG GetPos512ByteBlock(UINT uiPos32KBlock, int iPage) {
    return ((uiPos32KBlock << 15) + (static_cast<ULONG>(iPage) << 9)) >> 9;
}

void PauseRetry() {
    UINT uiTime = io_clock() + RETRY_PAUSE_MS;
    while (uiTime > io_clock()) {
    }
}

}  // namespace

// Internal memory: an 8192 KB block index and 14 bits within it; external
// memory: the selector 4 and 16 bits of page number. Each byte goes as its
// low 8 bits.
void CZelk::SendFlashCommand(UCHAR ucFlashCommand, ULONG ulPos512ByteBlock, BOOL bColumn) {
    ULONG ulPosLo = ulPos512ByteBlock & 0xFF;
    ULONG ulPosHi = m_bUseExternalFlash ? LINK_MEMORY_EXTERNAL : ulPos512ByteBlock >> 14;
    ULONG ulPosMid = (ulPos512ByteBlock & (m_bUseExternalFlash ? 0xFF00 : 0x3F00)) >> 8;
    SendCommandByte(LINK_SELECTMEMORY);
    SendDataByte(static_cast<UCHAR>(ulPosHi));
    SendCommandByte(LINK_FLASHCOMMAND);
    SendDataByte(ucFlashCommand);
    SendCommandByte(LINK_FLASHADDRESS);
    if (bColumn) SendDataByte(NAND_COLUMN0);
    SendDataByte(static_cast<UCHAR>(ulPosLo));
    SendDataByte(static_cast<UCHAR>(ulPosMid));
}

// Sends the confirm of an erase or a program and waits for the player to
// finish it; then the flash status is clocked out, unsampled.
BOOL CZelk::ConfirmFlashCommand(UCHAR ucConfirm, ULONG ulPos512ByteBlock) {
    SendCommandByte(LINK_FLASHCOMMAND);
    SendDataByte(ucConfirm);
    if (!WaitAck()) {
        NoteTimeout(ulPos512ByteBlock, ucConfirm == NAND_ERASE_CONFIRM ? "erase command" : "program command");
        return FALSE;
    }
    SendCommandByte(LINK_FLASHCOMMAND);
    SendDataByte(NAND_READ_STATUS);
    SendCommandByte(LINK_READ);
    StatusClockOut(m_iPortStatus, m_iPortControl);
    return TRUE;
}

BOOL CZelk::Tx512ByteBlock(const UCHAR* pauc, ULONG ulPos512ByteBlock, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext) {
    UINT uiChecksum = ChecksumWords(pauc, SIZE512BYTEBLOCK / 2, 0);
    SendFlashCommand(NAND_PROGRAM_SETUP, ulPos512ByteBlock, TRUE);
    SendCommandByte(LINK_STREAM);
    StreamBytes(m_iPortData, m_iPortStatus, m_iPortControl, pauc, SIZE512BYTEBLOCK);
    CEnd512ByteBlock cEnd;
    BuildEnd512ByteBlock(cEnd, uiChecksum, uiPos32KBlockPrev, uiPos32KBlockNext, m_bUseExternalFlash);
    StreamBytes(m_iPortData, m_iPortStatus, m_iPortControl, reinterpret_cast<const UCHAR*>(&cEnd), sizeof(cEnd));
    return ConfirmFlashCommand(NAND_PROGRAM_CONFIRM, ulPos512ByteBlock);
}

BOOL CZelk::Tx32KBlockRetry(void* pv, UINT uiPos32KBlock, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext) {
    if (uiPos32KBlock >= CZELK_MAX32KBLOCKADDRESS) return FALSE;
    IOIntro();
    // One erase clears 16 pages internally and 32 on the card.
    int iPageStep = m_bUseExternalFlash ? 2 * COUNTPAGEERASE : COUNTPAGEERASE;
    for (int iPage = 0; iPage < COUNT512BYTEBLOCK; iPage += iPageStep) {
        ULONG ulPos512ByteBlock = GetPos512ByteBlock(uiPos32KBlock, iPage);
        SendFlashCommand(NAND_ERASE_SETUP, ulPos512ByteBlock, FALSE);
        if (!ConfirmFlashCommand(NAND_ERASE_CONFIRM, ulPos512ByteBlock)) return FALSE;
    }
    const UCHAR* pauc = static_cast<const UCHAR*>(pv);
    for (int iA = 0; iA < COUNT512BYTEBLOCK; iA++) {
        if (!Tx512ByteBlock(pauc, GetPos512ByteBlock(uiPos32KBlock, iA), uiPos32KBlockPrev, uiPos32KBlockNext)) {
            return FALSE;
        }
        pauc += SIZE512BYTEBLOCK;
    }
    return TRUE;
}

// Block numbers of 1024 or more cannot be addressed: internally they would
// select the card, externally wrap onto a low block. They are refused
// before anything is sent.
BOOL CZelk::Tx32KBlock(void* pv, UINT uiPos32KBlock, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext) {
    // Each failed attempt notes where it timed out; the last one's is told.
    m_iPageTimeout = -1;
    if (uiPos32KBlock < CZELK_MAX32KBLOCKADDRESS) {
        for (int iRetry = 0; iRetry < COUNTATTEMPT; iRetry++) {
            if (Tx32KBlockRetry(pv, uiPos32KBlock, uiPos32KBlockPrev, uiPos32KBlockNext)) return TRUE;
            PauseRetry();
        }
    }
    LogTransferTimeout("tx", uiPos32KBlock);
    LogError(CZELK_ERROR_TXBLOCKRETRY, "too many retries for tx block");
    return FALSE;
}

BOOL CZelk::Rx512ByteBlock(UCHAR* pauc, ULONG ulPos512ByteBlock, CEnd512ByteBlock* pcEnd) {
    SendFlashCommand(NAND_READ, ulPos512ByteBlock, TRUE);
    if (!WaitAck()) {
        NoteTimeout(ulPos512ByteBlock, "page address");
        return FALSE;
    }
    SendCommandByte(LINK_READ);
    for (int iB = 0; iB < SIZE512BYTEBLOCK; iB++) pauc[iB] = static_cast<UCHAR>(GetDataByte());
    // The trailer is always read, to keep the player in step.
    UCHAR aucEnd[sizeof(CEnd512ByteBlock)];
    for (size_t uiB = 0; uiB < sizeof(aucEnd); uiB++) aucEnd[uiB] = static_cast<UCHAR>(GetDataByte());
    if (pcEnd) memcpy(pcEnd, aucEnd, sizeof(aucEnd));
    if (!WaitAck()) {
        NoteTimeout(ulPos512ByteBlock, "page's 528 bytes");
        return FALSE;
    }
    return TRUE;
}

BOOL CZelk::Rx32KBlockRetry(void* pv, UINT uiPos32KBlock, CEnd512ByteBlock* pacEnd) {
    if (uiPos32KBlock >= CZELK_MAX32KBLOCKADDRESS) return FALSE;
    IOIntro();
    UCHAR* pauc = static_cast<UCHAR*>(pv);
    for (int iA = 0; iA < COUNT512BYTEBLOCK; iA++) {
        // Without pacEnd the trailers are read and dropped.
        if (!Rx512ByteBlock(pauc, GetPos512ByteBlock(uiPos32KBlock, iA), pacEnd ? pacEnd + iA : nullptr)) return FALSE;
        pauc += SIZE512BYTEBLOCK;
    }
    return TRUE;
}

BOOL CZelk::Rx32KBlock(void* pv, UINT uiPos32KBlock, CEnd512ByteBlock* pacEnd) {
    // Each failed attempt notes where it timed out; the last one's is told.
    m_iPageTimeout = -1;
    if (uiPos32KBlock < CZELK_MAX32KBLOCKADDRESS) {
        for (int iRetry = 0; iRetry < COUNTATTEMPT; iRetry++) {
            if (Rx32KBlockRetry(pv, uiPos32KBlock, pacEnd)) return TRUE;
            PauseRetry();
        }
    }
    LogTransferTimeout("rx", uiPos32KBlock);
    LogError(CZELK_ERROR_RXBLOCKRETRY, "too many retries for rx block");
    return FALSE;
}

// One page with its trailer: the block receive's sequence for that page
// alone, after an IOIntro of its own unless the link is open already.
BOOL CZelk::RxPageRetry(void* pvData, CEnd512ByteBlock& cEnd, UINT uiPos32KBlock, UINT uiPage, BOOL bLinkOpen) {
    if (uiPos32KBlock >= CZELK_MAX32KBLOCKADDRESS || uiPage >= COUNT512BYTEBLOCK) return FALSE;
    if (!bLinkOpen) IOIntro();
    return Rx512ByteBlock(static_cast<UCHAR*>(pvData), GetPos512ByteBlock(uiPos32KBlock, static_cast<int>(uiPage)),
                          &cEnd);
}

// A retry always opens the link afresh: after a failed attempt the player
// may be anywhere in the exchange.
BOOL CZelk::RxPage(void* pvData, CEnd512ByteBlock& cEnd, UINT uiPos32KBlock, UINT uiPage, BOOL bLinkOpen) {
    // Each failed attempt notes where it timed out; the last one's is told.
    m_iPageTimeout = -1;
    if (uiPos32KBlock < CZELK_MAX32KBLOCKADDRESS && uiPage < COUNT512BYTEBLOCK) {
        for (int iRetry = 0; iRetry < COUNTATTEMPT; iRetry++) {
            if (RxPageRetry(pvData, cEnd, uiPos32KBlock, uiPage, bLinkOpen && iRetry == 0)) return TRUE;
            PauseRetry();
        }
    }
    LogTransferTimeout("rx", uiPos32KBlock);
    LogError(CZELK_ERROR_RXBLOCKRETRY, "too many retries for rx block");
    return FALSE;
}

BOOL CZelk::VerifyRxPages(UCHAR* pauc, CEnd512ByteBlock* pacEnd, UINT uiPos32KBlock, UINT uiCountPage) {
    for (UINT uiPage = 0; uiPage < uiCountPage && uiPage < COUNT512BYTEBLOCK; uiPage++) {
        UCHAR* paucPage = pauc + uiPage * SIZE512BYTEBLOCK;
        // The block read left the link open after its last page.
        for (int iRetry = 0; iRetry < COUNTATTEMPT && !IsPageChecksumValid(paucPage, pacEnd[uiPage]); iRetry++)
            if (!RxPage(paucPage, pacEnd[uiPage], uiPos32KBlock, uiPage, TRUE)) return FALSE;
        if (IsPageChecksumValid(paucPage, pacEnd[uiPage])) continue;
        if (m_bKeepDamaged && m_uiCountDamagedKept++ > 0) continue;
        m_iPos32KBlockDamaged = static_cast<int>(uiPos32KBlock);
        m_iPageDamaged = static_cast<int>(uiPage);
        if (m_bKeepDamaged) continue;
        LogError(CZELK_ERROR_DAMAGED, "block %u page %u fails its checksum", uiPos32KBlock, uiPage);
        return FALSE;
    }
    return TRUE;
}

void CZelk::NoteTimeout(ULONG ulPos512ByteBlock, const char* pszWait) {
    m_iPageTimeout = static_cast<int>(ulPos512ByteBlock % COUNT512BYTEBLOCK);
    m_pszWaitTimeout = pszWait;
}

void CZelk::LogTransferTimeout(const char* pszTransfer, UINT uiPos32KBlock) {
    if (m_bQuietTransfer || m_iPageTimeout < 0) return;
    LogDetail("%s block %u: the last attempt timed out at page %d, after the %s", pszTransfer, uiPos32KBlock,
              m_iPageTimeout, m_pszWaitTimeout);
}
