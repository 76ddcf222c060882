// Whether the player still holds the files that a kept directory lists,
// proven page by page from the trailers the upload wrote.
#ifndef ZELK_COPYMATCH_H
#define ZELK_COPYMATCH_H

#include "zelk/fs/dirblock.h"
#include "zelk/std.h"

// What the restore check reads from the player.
class CPageSource {
public:
    virtual ~CPageSource() = default;
    // Page uiPage of block uiPos32KBlock: 512 data bytes into pauc512 and the
    // page's trailer. FALSE when the player could not be read (the reader
    // has recorded why).
    virtual BOOL ReadPage(UINT uiPos32KBlock, UINT uiPage, UCHAR* pauc512, CEnd512ByteBlock& cEnd) = 0;
};

enum {
    HOSTCOPY_MATCH = 0,       // every listed file is where the copy says
    HOSTCOPY_DIFFERS = 1,     // some block is not what the copy says
    HOSTCOPY_UNREADABLE = 2,  // the player could not be read
};

// Whether the files of cDirBlock are still on the player as it lists them:
// the first page of each block of each file carries the trailer that the
// upload wrote there (the block's neighbours in the chain, and the checksum
// of that page's data), and each file's first block starts with the four
// bytes that its entry keeps. One page per block: it stops at the first
// block that differs.
int MatchFiles(const CDirBlock& cDirBlock, BOOL bUseExternalFlash, CPageSource& cSource);

#endif
