// Whether the player still holds the files that a kept directory lists,
// proven page by page from the trailers the upload wrote and from the
// proof of each file's content that the host copy keeps.
#ifndef ZELK_COPYMATCH_H
#define ZELK_COPYMATCH_H

#include <map>
#include <utility>
#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/recovery/proof.h"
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

// A page source that reads each page of another once, however often it
// is asked: the checks of several kept directories share one pass.
class CPageCache : public CPageSource {
public:
    explicit CPageCache(CPageSource& cSource) : m_cSource(cSource) {}
    BOOL ReadPage(UINT uiPos32KBlock, UINT uiPage, UCHAR* pauc512, CEnd512ByteBlock& cEnd) override;
    // Pages read from the source so far.
    size_t GetCountRead() const { return m_mapPage.size(); }

private:
    struct CPage {
        UCHAR auc[SIZE512BYTEBLOCK];
        CEnd512ByteBlock cEnd;
    };
    CPageSource& m_cSource;
    std::map<std::pair<UINT, UINT>, CPage> m_mapPage;
};

enum {
    HOSTCOPY_MATCH = 0,       // every listed file is where the copy says
    HOSTCOPY_DIFFERS = 1,     // some block is not what the copy says
    HOSTCOPY_UNREADABLE = 2,  // the player could not be read
    HOSTCOPY_UNPROVEN = 3,    // the copy keeps no proof of a file's content
};

// Whether the files of cDirBlock are still on the player as it lists them:
// each has its proof in acProof (one per slot, IsProofOf), the first page
// of each of its blocks carries the trailer that the upload wrote there
// (the block's neighbours in the chain, and the checksum of that page's
// data) and the hash its proof keeps, the pages where it ends hold what
// the proof keeps of them, and its first block starts with the four bytes
// its entry keeps. It stops at the first file that fails, its slot in
// *puiSlot (may be null).
int MatchFiles(const CDirBlock& cDirBlock, const std::vector<CListedFile>& acProof, BOOL bUseExternalFlash,
               CPageSource& cSource, UINT* puiSlot = nullptr);
// The same for the file of slot uiEntry alone.
int MatchFile(const CDirBlock& cDirBlock, UINT uiEntry, const std::vector<CListedFile>& acProof, BOOL bUseExternalFlash,
              CPageSource& cSource);

// The first slot of cPlayer (a sound directory of the player) whose file
// shares a block with a file of cKept (of the slots pabOf marks; null: all)
// that is not the same file (the same four fields and the same chain); -1
// when none does.
int FindDisagreement(const CDirBlock& cKept, const CDirBlock& cPlayer, const std::vector<BOOL>* pabOf = nullptr);

#endif
