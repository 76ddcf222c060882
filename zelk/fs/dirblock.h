// The player's records: the 32 KB directory block kept at block 0 of each
// memory, and the 16-byte trailer stored after every 512-byte page.
// Byte layouts are fixed by the player; the assertions below pin them.
#ifndef ZELK_DIRBLOCK_H
#define ZELK_DIRBLOCK_H

#include <cstddef>

#include "zelk/binary.h"
#include "zelk/geometry.h"
#include "zelk/std.h"

// Fixes the exact bytes of the directory image and the page trailer, so that a block read from the
// player can be copied straight into CDirBlock. The header carries counters and two checksums,
// each entry names the first block of a file, and m_ausFAT leads from there to the rest. The
// block-state table says separately which positions are taken, so an edit must keep entries,
// chain, states and counters in step. After a change, the body checksum is computed before the
// header checksum, which covers it.
#define CDIRBLOCK_MAXENTRY 60
// Length of both block tables; GetPosLimit caps positions to it, whatever the memory's size.
#define CDIRBLOCK_MAX32KBLOCK 8192
// Includes the terminator, so a name has at most 99 bytes.
#define CDIRBLOCK_NAMESIZE 100

// Block-state values of m_auc32KBlockUsed.
#define BLOCKSTATE_FREE 0xFF
#define BLOCKSTATE_USED 0x00
// Survives the deletion of all files, and counts as used in the header.
#define BLOCKSTATE_BAD 0x0F

struct CDirHeader {
    UNSIGNED16 m_usCountEntry;
    UNSIGNED16 m_usCount32KBlockAvailable;
    // Includes the bad blocks, and block 0 while there are files. Used and remaining must add up
    // to available.
    UNSIGNED16 m_usCount32KBlockUsed;
    UNSIGNED16 m_usCount32KBlockRemaining;
    UNSIGNED16 m_usCount32KBlockBad;
    SIGNED32 m_lTimeLastUpdate;
    UNSIGNED16 m_usChecksum1;
    // Covers everything behind the header: entries, block states and chain table.
    UNSIGNED16 m_usChecksum2;
    UCHAR m_acNotUsed2[2];
    UNSIGNED16 m_usVersion;
    UCHAR m_acNotUsed3[490];
};

struct CDirEntry {
    UNSIGNED16 m_usPos32KBlock;
    UNSIGNED16 m_usCount32KBlock;
    // Bytes in the last block, 0 when it is full. A file of 70,000 bytes has 3 blocks and 70,000 -
    // 2 * 32,768 = 4,464 here.
    UNSIGNED16 m_usSize32KMod;
    SIGNED32 m_lSize;
    UCHAR m_acNotUsed[5];
    SIGNED32 m_lTimeUpload;
    UCHAR m_aucProperty[4];
    UCHAR m_acNotUsed3[5];
    char m_szName[CDIRBLOCK_NAMESIZE];
};

struct CDirBlock {
    CDirHeader m_cDirHeader;
    CDirEntry m_acDirEntry[CDIRBLOCK_MAXENTRY];
    UCHAR m_auc32KBlockUsed[CDIRBLOCK_MAX32KBLOCK];
    // Indexed by block position, gives the file's next block. 0 ends a chain, which is unambiguous
    // because block 0 holds the directory and belongs to no file.
    UNSIGNED16 m_ausFAT[CDIRBLOCK_MAX32KBLOCK];
};

// A 32 KB block has 64 of these, one per page. They name the neighbouring blocks independently of
// m_ausFAT.
struct CEnd512ByteBlock {
    UNSIGNED32 m_ulPos512ByteBlockNextMult256;
    UCHAR m_ucPos8192KBlockNext1;
    UCHAR m_ucPos8192KBlockNext2;
    UNSIGNED32 m_ulPos512ByteBlockPrevMult256;
    UCHAR m_ucPos8192KBlockPrev1;
    UCHAR m_ucPos8192KBlockPrev2;
    UNSIGNED16 m_usChecksum;
    UNSIGNED16 m_usPos32KBlockPrevMult256;
};

static_assert(sizeof(CDirHeader) == 512, "CDirHeader is 512 bytes");
static_assert(offsetof(CDirHeader, m_usCountEntry) == 0, "layout");
static_assert(offsetof(CDirHeader, m_usCount32KBlockAvailable) == 2, "layout");
static_assert(offsetof(CDirHeader, m_usCount32KBlockUsed) == 4, "layout");
static_assert(offsetof(CDirHeader, m_usCount32KBlockRemaining) == 6, "layout");
static_assert(offsetof(CDirHeader, m_usCount32KBlockBad) == 8, "layout");
static_assert(offsetof(CDirHeader, m_lTimeLastUpdate) == 10, "layout");
static_assert(offsetof(CDirHeader, m_usChecksum1) == 14, "layout");
static_assert(offsetof(CDirHeader, m_usChecksum2) == 16, "layout");
static_assert(offsetof(CDirHeader, m_acNotUsed2) == 18, "layout");
static_assert(offsetof(CDirHeader, m_usVersion) == 20, "layout");
static_assert(offsetof(CDirHeader, m_acNotUsed3) == 22, "layout");

static_assert(sizeof(CDirEntry) == 128, "CDirEntry is 128 bytes");
static_assert(offsetof(CDirEntry, m_usPos32KBlock) == 0, "layout");
static_assert(offsetof(CDirEntry, m_usCount32KBlock) == 2, "layout");
static_assert(offsetof(CDirEntry, m_usSize32KMod) == 4, "layout");
static_assert(offsetof(CDirEntry, m_lSize) == 6, "layout");
static_assert(offsetof(CDirEntry, m_acNotUsed) == 10, "layout");
// An odd offset for a 4-byte field: the field types must bring no alignment padding.
static_assert(offsetof(CDirEntry, m_lTimeUpload) == 15, "layout");
static_assert(offsetof(CDirEntry, m_aucProperty) == 19, "layout");
static_assert(offsetof(CDirEntry, m_acNotUsed3) == 23, "layout");
static_assert(offsetof(CDirEntry, m_szName) == 28, "layout");

// 512 + 60 * 128 + 8,192 + 2 * 8,192 = 32,768, so changing a table size breaks the layout.
static_assert(sizeof(CDirBlock) == SIZE32KBLOCK, "CDirBlock is 32 KB");
static_assert(offsetof(CDirBlock, m_cDirHeader) == 0, "layout");
static_assert(offsetof(CDirBlock, m_acDirEntry) == 512, "layout");
static_assert(offsetof(CDirBlock, m_auc32KBlockUsed) == 8192, "layout");
static_assert(offsetof(CDirBlock, m_ausFAT) == 16384, "layout");

static_assert(sizeof(CEnd512ByteBlock) == SIZEEND512BYTEBLOCK, "CEnd512ByteBlock is 16 bytes");
static_assert(offsetof(CEnd512ByteBlock, m_ulPos512ByteBlockNextMult256) == 0, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_ucPos8192KBlockNext1) == 4, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_ucPos8192KBlockNext2) == 5, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_ulPos512ByteBlockPrevMult256) == 6, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_ucPos8192KBlockPrev1) == 10, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_ucPos8192KBlockPrev2) == 11, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_usChecksum) == 12, "layout");
static_assert(offsetof(CEnd512ByteBlock, m_usPos32KBlockPrevMult256) == 14, "layout");

// An entry's four property bytes are the file's first four, last first:
// from the file's bytes to the entry's and back.
void PropertyFromFirst(const UCHAR* paucFirst, UCHAR* paucProperty);
void FirstFromProperty(const UCHAR* paucProperty, UCHAR* paucFirst);

// The slots of an image that hold files: its header's entry count, never
// more than the 60 the image has, whatever count a damaged header claims.
UINT GetCountSlot(const CDirBlock& cDirBlock);

// Two's complement of the 16-bit sum of the little-endian words of pv.
UINT ChecksumWords(const void* pv, size_t uiCountWord, UINT uiStart);
// The header and the body checksum of a directory image.
UINT DirChecksum1(const CDirBlock& cDirBlock);
UINT DirChecksum2(const CDirBlock& cDirBlock);

#endif
