// The NAND memories on the mapped image. Flash bytes are stored inverted, so
// that erased flash is a zero byte and stays a hole in the file.
#include "emu/emuflash.h"

#include <cstring>

namespace {

const uint8_t DEVICE_CODE_CHIP = 0xE6;  // an internal 8 MB chip
const unsigned SPARE_BYTES = EMU_PAGE_BYTES - EMU_PAGE_DATA;

BOOL AllZero(const uint8_t* puc, size_t uiSize) {
    for (size_t ui = 0; ui < uiSize; ui++)
        if (puc[ui]) return FALSE;
    return TRUE;
}

}  // namespace

void CEmuFlash::Attach(CEmuImage* pImage) {
    m_pImage = pImage;
    m_pHeader = pImage->Header();
    m_uiCardPages = EmuCardPages(m_pHeader->m_lCardDeviceCode);
}

uint8_t CEmuFlash::DeviceCode(BOOL bCard) const {
    return bCard ? static_cast<uint8_t>(m_pHeader->m_lCardDeviceCode) : DEVICE_CODE_CHIP;
}

BOOL CEmuFlash::ReadPage(BOOL bCard, unsigned uiPage, uint8_t* paucOut) const {
    BOOL bOk = m_pImage->LoadPage(bCard, uiPage, paucOut);
    for (unsigned ui = 0; ui < EMU_PAGE_BYTES; ui++) paucOut[ui] = static_cast<uint8_t>(~paucOut[ui]);
    return bOk;
}

// What a test reads after a killed run: where the player was writing, and
// whether block 0 was left half written.
void CEmuFlash::NoteWrite(BOOL bCard, unsigned uiPage) {
    m_pHeader->m_ulLastWritePage = uiPage;
    m_pHeader->m_ulLastWriteCard = bCard;
}

BOOL CEmuFlash::Program(BOOL bCard, unsigned uiPage, const uint8_t* paucIn) {
    if (bCard && m_uiCardPages == 0) return TRUE;  // no card: nothing to write
    NoteWrite(bCard, uiPage);
    // Stored inverted: programming can only clear flash bits, i.e. set
    // stored ones.
    uint8_t aucOld[EMU_PAGE_BYTES];
    uint8_t auc[EMU_PAGE_BYTES];
    if (!m_pImage->LoadPage(bCard, uiPage, aucOld)) return FALSE;
    for (unsigned ui = 0; ui < EMU_PAGE_BYTES; ui++) auc[ui] = static_cast<uint8_t>(aucOld[ui] | ~paucIn[ui]);
    if (uiPage % EMU_PAGES_PER_32K == 0) ApplyBadCell(bCard, uiPage / EMU_PAGES_PER_32K, auc);
    // A page that does not change (0xFF over erased flash) stays a hole.
    if (memcmp(auc, aucOld, EMU_PAGE_BYTES) != 0 && !m_pImage->StorePage(bCard, uiPage, auc)) return FALSE;
    if (uiPage == EMU_PAGES_PER_32K - 1) m_pHeader->m_ulBlock0Incomplete &= ~(bCard ? 2u : 1u);
    return TRUE;
}

// The defective cell of a bad block: bit 0 of its first data byte.
void CEmuFlash::ApplyBadCell(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* puc) const {
    uint8_t ucBad = (bExternal ? m_pHeader->m_aucBadExternal : m_pHeader->m_aucBadInternal)[uiPos32KBlock];
    if (ucBad == EMU_STUCK_AT_1) puc[0] = static_cast<uint8_t>(puc[0] & ~1u);
    if (ucBad == EMU_STUCK_AT_0) puc[0] = static_cast<uint8_t>(puc[0] | 1u);
}

// An erased page is a zero page; one that is erased already stays a hole.
BOOL CEmuFlash::StoreErased(BOOL bCard, unsigned uiPage) {
    static const uint8_t s_aucErased[EMU_PAGE_BYTES] = {};
    uint8_t auc[EMU_PAGE_BYTES];
    if (!m_pImage->LoadPage(bCard, uiPage, auc)) return FALSE;
    if (AllZero(auc, EMU_PAGE_BYTES)) return TRUE;
    return m_pImage->StorePage(bCard, uiPage, s_aucErased);
}

BOOL CEmuFlash::Erase(BOOL bCard, unsigned uiPage) {
    if (bCard && m_uiCardPages == 0) return TRUE;
    unsigned uiPages = bCard ? EMU_ERASE_PAGES_CARD : EMU_ERASE_PAGES_INTERNAL;
    unsigned uiFirst = uiPage & ~(uiPages - 1);
    NoteWrite(bCard, uiFirst);
    if (uiFirst < EMU_PAGES_PER_32K) m_pHeader->m_ulBlock0Incomplete |= bCard ? 2u : 1u;
    uint32_t* paulErase = bCard ? m_pHeader->m_aulEraseExternal : m_pHeader->m_aulEraseInternal;
    paulErase[uiFirst / EMU_PAGES_PER_32K]++;
    for (unsigned ui = 0; ui < uiPages; ui++)
        if (!StoreErased(bCard, uiFirst + ui)) return FALSE;
    return TRUE;
}

void CEmuFlash::Peek32KBlock(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* pauc32K) const {
    for (unsigned uiA = 0; uiA < EMU_PAGES_PER_32K; uiA++) {
        uint8_t* paucDest = pauc32K + uiA * EMU_PAGE_DATA;
        if (uiPos32KBlock >= Count32K(bExternal)) {
            memset(paucDest, 0xFF, EMU_PAGE_DATA);
            continue;
        }
        uint8_t auc[EMU_PAGE_BYTES];
        ReadPage(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K + uiA, auc);
        memcpy(paucDest, auc, EMU_PAGE_DATA);
    }
}

void CEmuFlash::PeekSpare(BOOL bExternal, unsigned uiPage, uint8_t* pauc16) const {
    if (uiPage >= Count32K(bExternal) * EMU_PAGES_PER_32K) {
        memset(pauc16, 0xFF, SPARE_BYTES);
        return;
    }
    uint8_t auc[EMU_PAGE_BYTES];
    ReadPage(bExternal, uiPage, auc);
    memcpy(pauc16, auc + EMU_PAGE_DATA, SPARE_BYTES);
}

void CEmuFlash::Poke32KBlock(BOOL bExternal, unsigned uiPos32KBlock, const uint8_t* pauc32K) {
    if (uiPos32KBlock >= Count32K(bExternal)) return;
    for (unsigned uiA = 0; uiA < EMU_PAGES_PER_32K; uiA++) {
        uint8_t auc[EMU_PAGE_BYTES] = {};
        const uint8_t* paucSource = pauc32K + uiA * EMU_PAGE_DATA;
        for (unsigned ui = 0; ui < EMU_PAGE_DATA; ui++) auc[ui] = static_cast<uint8_t>(~paucSource[ui]);
        if (uiA == 0) ApplyBadCell(bExternal, uiPos32KBlock, auc);
        m_pImage->StorePage(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K + uiA, auc);
    }
}

uint64_t CEmuFlash::GetEraseCount(BOOL bExternal, unsigned uiPos32KBlock) const {
    if (uiPos32KBlock >= Count32K(bExternal)) return 0;
    return (bExternal ? m_pHeader->m_aulEraseExternal : m_pHeader->m_aulEraseInternal)[uiPos32KBlock];
}
