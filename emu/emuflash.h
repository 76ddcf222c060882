// The player's NAND memories: four internal 8 MB chips and the card, their
// pages of 512 data and 16 spare bytes, programming (bits can only be
// cleared), block erase, the defective cell of each bad block and the erase
// count of each 32 KB block. All of it lives in the image.
#ifndef ZELK_EMU_EMUFLASH_H
#define ZELK_EMU_EMUFLASH_H

#include <cstdint>

#include "emu/emuimage.h"
#include "zelk/std.h"

class CEmuFlash {
public:
    void Attach(CEmuImage* pImage);

    // Pages of the card, 0 when there is none.
    unsigned CardPages() const { return m_uiCardPages; }
    // 32 KB blocks of a memory.
    unsigned Count32K(BOOL bExternal) const { return bExternal ? m_uiCardPages / EMU_PAGES_PER_32K : EMU_32K_MAX; }
    // The identification's device code of an internal chip or of the card.
    uint8_t DeviceCode(BOOL bCard) const;

    // The 528 bytes of a page as the flash gives them. uiPage: internal
    // chip × 16384 + page, or card page; inside the memory. FALSE when the
    // image file could not be read.
    BOOL ReadPage(BOOL bCard, unsigned uiPage, uint8_t* paucOut) const;
    // Programs a page with 528 bytes: only bits that are 1 can become 0.
    // FALSE when the image file could not store it.
    BOOL Program(BOOL bCard, unsigned uiPage, const uint8_t* paucIn);
    // Erases the erase block that holds the page (16 pages internal, 32 on
    // the card). FALSE when the image file could not store it.
    BOOL Erase(BOOL bCard, unsigned uiPage);

    // Test access, bypassing the protocol: blocks outside the memory read as
    // erased and take no writes.
    void Peek32KBlock(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* pauc32K) const;
    void PeekSpare(BOOL bExternal, unsigned uiPage, uint8_t* pauc16) const;
    void Poke32KBlock(BOOL bExternal, unsigned uiPos32KBlock, const uint8_t* pauc32K);
    uint64_t GetEraseCount(BOOL bExternal, unsigned uiPos32KBlock) const;

private:
    void ApplyBadCell(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* puc) const;
    BOOL StoreErased(BOOL bCard, unsigned uiPage);
    void NoteWrite(BOOL bCard, unsigned uiPage);

    CEmuImage* m_pImage = nullptr;
    CEmuHeader* m_pHeader = nullptr;
    unsigned m_uiCardPages = 0;
};

#endif
