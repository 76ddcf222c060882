// The NAND memories on the mapped image. Flash bytes are stored inverted, so
// that erased flash is a zero byte and stays a hole in the file.
#include "emuflash.h"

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

void CEmuFlash::ReadPage(BOOL bCard, unsigned uiPage, uint8_t* paucOut) const {
    const uint8_t* puc = m_pImage->Page(bCard, uiPage);
    for (unsigned ui = 0; ui < EMU_PAGE_BYTES; ui++) paucOut[ui] = static_cast<uint8_t>(~puc[ui]);
}

// What a test reads after a killed run: where the player was writing, and
// whether block 0 was left half written.
void CEmuFlash::NoteWrite(BOOL bCard, unsigned uiPage) {
    m_pHeader->m_ulLastWritePage = uiPage;
    m_pHeader->m_ulLastWriteCard = bCard;
}

void CEmuFlash::Program(BOOL bCard, unsigned uiPage, const uint8_t* paucIn) {
    if (bCard && m_uiCardPages == 0) return;  // no card: nothing to write
    NoteWrite(bCard, uiPage);
    if (uiPage == EMU_PAGES_PER_32K - 1) m_pHeader->m_ulBlock0Incomplete &= ~(bCard ? 2u : 1u);
    uint8_t* puc = m_pImage->Page(bCard, uiPage);
    // Stored inverted: programming can only clear flash bits, i.e. set
    // stored ones.
    for (unsigned ui = 0; ui < EMU_PAGE_BYTES; ui++) puc[ui] = static_cast<uint8_t>(puc[ui] | ~paucIn[ui]);
    if (uiPage % EMU_PAGES_PER_32K == 0) ApplyBadCell(bCard, uiPage / EMU_PAGES_PER_32K, puc);
}

// The defective cell of a bad block: bit 0 of its first data byte.
void CEmuFlash::ApplyBadCell(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* puc) const {
    uint8_t ucBad = (bExternal ? m_pHeader->m_aucBadExternal : m_pHeader->m_aucBadInternal)[uiPos32KBlock];
    if (ucBad == EMU_STUCK_AT_1) puc[0] = static_cast<uint8_t>(puc[0] & ~1u);
    if (ucBad == EMU_STUCK_AT_0) puc[0] = static_cast<uint8_t>(puc[0] | 1u);
}

void CEmuFlash::Erase(BOOL bCard, unsigned uiPage) {
    if (bCard && m_uiCardPages == 0) return;
    unsigned uiPages = bCard ? EMU_ERASE_PAGES_CARD : EMU_ERASE_PAGES_INTERNAL;
    unsigned uiFirst = uiPage & ~(uiPages - 1);
    NoteWrite(bCard, uiFirst);
    if (uiFirst < EMU_PAGES_PER_32K) m_pHeader->m_ulBlock0Incomplete |= bCard ? 2u : 1u;
    uint8_t* puc = m_pImage->Page(bCard, uiFirst);
    size_t uiBytes = static_cast<size_t>(uiPages) * EMU_PAGE_BYTES;
    // An erased area stays a hole in the file.
    if (!AllZero(puc, uiBytes)) memset(puc, 0, uiBytes);
    uint32_t* paulErase = bCard ? m_pHeader->m_aulEraseExternal : m_pHeader->m_aulEraseInternal;
    paulErase[uiFirst / EMU_PAGES_PER_32K]++;
}

void CEmuFlash::Peek32KBlock(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* pauc32K) const {
    for (unsigned uiA = 0; uiA < EMU_PAGES_PER_32K; uiA++) {
        uint8_t* paucDest = pauc32K + uiA * EMU_PAGE_DATA;
        if (uiPos32KBlock >= Count32K(bExternal)) {
            memset(paucDest, 0xFF, EMU_PAGE_DATA);
            continue;
        }
        const uint8_t* puc = m_pImage->Page(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K + uiA);
        for (unsigned ui = 0; ui < EMU_PAGE_DATA; ui++) paucDest[ui] = static_cast<uint8_t>(~puc[ui]);
    }
}

void CEmuFlash::PeekSpare(BOOL bExternal, unsigned uiPage, uint8_t* pauc16) const {
    if (uiPage >= Count32K(bExternal) * EMU_PAGES_PER_32K) {
        memset(pauc16, 0xFF, SPARE_BYTES);
        return;
    }
    const uint8_t* puc = m_pImage->Page(bExternal, uiPage) + EMU_PAGE_DATA;
    for (unsigned ui = 0; ui < SPARE_BYTES; ui++) pauc16[ui] = static_cast<uint8_t>(~puc[ui]);
}

void CEmuFlash::Poke32KBlock(BOOL bExternal, unsigned uiPos32KBlock, const uint8_t* pauc32K) {
    if (uiPos32KBlock >= Count32K(bExternal)) return;
    for (unsigned uiA = 0; uiA < EMU_PAGES_PER_32K; uiA++) {
        uint8_t* puc = m_pImage->Page(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K + uiA);
        const uint8_t* paucSource = pauc32K + uiA * EMU_PAGE_DATA;
        for (unsigned ui = 0; ui < EMU_PAGE_DATA; ui++) puc[ui] = static_cast<uint8_t>(~paucSource[ui]);
        memset(puc + EMU_PAGE_DATA, 0, SPARE_BYTES);
    }
    ApplyBadCell(bExternal, uiPos32KBlock, m_pImage->Page(bExternal, uiPos32KBlock * EMU_PAGES_PER_32K));
}

uint64_t CEmuFlash::GetEraseCount(BOOL bExternal, unsigned uiPos32KBlock) const {
    if (uiPos32KBlock >= Count32K(bExternal)) return 0;
    return (bExternal ? m_pHeader->m_aulEraseExternal : m_pHeader->m_aulEraseInternal)[uiPos32KBlock];
}
