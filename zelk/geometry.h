// The player's memory as the host addresses it: pages of 512 data bytes,
// each followed by a 16-byte trailer; 64 pages to a 32 KB block; 1024
// blocks in the internal memory; the card's size from its device code.
// One place for these facts on the host side. The emulator keeps its own
// geometry but takes its cards from the table below, so that an image holds
// only a card the probe knows; the trace decoder keeps its own names of the
// cards, a witness apart. tests/card_table_test.cpp holds both to the table;
// doc/guide-add-a-card-size.md lists what a new card touches.
#ifndef ZELK_GEOMETRY_H
#define ZELK_GEOMETRY_H

#include "zelk/std.h"

#define SIZE512BYTEBLOCK 512
// The trailer stored after every page (CEnd512ByteBlock).
#define SIZEEND512BYTEBLOCK 16
#define COUNT512BYTEBLOCK 64
#define SIZE32KBLOCK (COUNT512BYTEBLOCK * SIZE512BYTEBLOCK)
#define CZELK_COUNT32KBLOCKINTERNAL 1024
// The address bytes reach 1024 32 KB blocks in either memory.
#define CZELK_MAX32KBLOCKADDRESS 1024

// The card's identification device code and its count of pages.
struct CCardDevice {
    UCHAR ucDevice;
    ULONG ulCount512ByteBlock;
};

inline constexpr CCardDevice g_acCardDevice[] = {
    {0xEA, 4096}, {0x64, 4096}, {0xE3, 8192}, {0xE5, 8192}, {0xE6, 16384}, {0x73, 32768}, {0x75, 65536},
};

// Pages of the card with device code iDevice; 0 for a code not in the
// table (no card, or one the player cannot use).
inline ULONG GetCardCount512ByteBlock(int iDevice) {
    for (const CCardDevice& cCardDevice : g_acCardDevice)
        if (cCardDevice.ucDevice == iDevice) return cCardDevice.ulCount512ByteBlock;
    return 0;
}

#endif
