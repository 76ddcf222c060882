// Whether a directory a restore would write hides a file the player holds:
// each verdict from the sources it is weighed against, and the chains read
// from the blocks it marks free.
#include "zelk/recovery/hidden.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/dir_builder.h"
#include "zelk/link/pagetrailer.h"

namespace {

// The other fixtures copy from these bytes, so Chain(), Listing(), Listed() and CPages::Put()
// describe the same file unless the caller passes another ucFirst0. A change here moves them all
// in step, while a literal copied elsewhere would break the matches the tests expect.
const UCHAR g_aucFirst[16] = {'I', 'D', '3', 4, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The chain of blocks 5 and 6 that starts with g_aucFirst, with the
// hashes of its pages 0 and of the page where a file of 2 blocks less 100
// bytes ends (page 63 of the last block).
CRecoveredFile Chain() {
    CRecoveredFile cFile;
    cFile.auiPos32KBlock = {5, 6};
    memcpy(cFile.aucFirst, g_aucFirst, sizeof(cFile.aucFirst));
    cFile.uiSizeLastBlock = 100;
    cFile.aulPage0 = {105, 106};
    cFile.mapLastPage[63] = 163;
    return cFile;
}

// The proof of a file on the chain's blocks: its bytes (uiBytes 0), or a
// look-alike's, whose pages differ (uiBytes 1: page 0 of the second block;
// 2: where it ends).
CListedFile Prove(CListedFile c, UINT uiBytes) {
    c.auiChain = {5, 6};
    c.aulPage0 = {105, uiBytes == 1 ? 999u : 106u};
    c.ulPageEnd = uiBytes == 2 ? 999 : 163;
    return c;
}

// The proofs of a directory's files as the host copy keeps them: one per
// slot, proven with uiBytes (as Prove) or, for UNPROVEN, not at all.
const UINT UNPROVEN = 9;
std::vector<CListedFile> ProofsOf(const CDirBlock& cDirBlock, UINT uiBytes) {
    std::vector<CListedFile> ac;
    for (UINT ui = 0; ui < cDirBlock.m_cDirHeader.m_usCountEntry; ui++) {
        CListedFile c = GetListedFields(cDirBlock.m_acDirEntry[ui]);
        ac.push_back(uiBytes == UNPROVEN || c.uiPos32KBlock != 5 ? c : Prove(c, uiBytes));
    }
    return ac;
}

// A directory listing pszName on ausChain, its entry keeping the first four
// bytes uiFirstByte0 onwards as an upload keeps them.
CDirBlock Listing(const char* pszName, const std::vector<USHORT>& ausChain, UCHAR ucFirst0 = 'I') {
    CDirBlock cDirBlock;
    MakeEmptyDirectory(cDirBlock);
    // A null name leaves the directory empty and ausChain unused; the tests use that as the
    // directory that lists nothing.
    if (pszName) {
        CDirEntry& cEntry = AddFile(cDirBlock, pszName, ausChain);
        UCHAR aucFirst[4] = {ucFirst0, g_aucFirst[1], g_aucFirst[2], g_aucFirst[3]};
        // The entry holds the four bytes in reverse: the default gives 4, '3', 'D', 'I', so
        // ucFirst0 ends up in m_aucProperty[3].
        for (int i = 0; i < 4; i++) cEntry.m_aucProperty[i] = aucFirst[3 - i];
    }
    return cDirBlock;
}

CListedFile Listed(UINT uiPos, UINT uiCount, UCHAR ucFirst0 = 'I') {
    CListedFile cListed;
    cListed.uiPos32KBlock = uiPos;
    cListed.uiCount32KBlock = uiCount;
    cListed.lSize = static_cast<SIGNED32>(uiCount * SIZE32KBLOCK - 100);
    UCHAR aucFirst[4] = {ucFirst0, g_aucFirst[1], g_aucFirst[2], g_aucFirst[3]};
    for (int i = 0; i < 4; i++) cListed.aucProperty[i] = aucFirst[3 - i];
    return cListed;
}

TEST(HiddenChain, EachSourceDecidesWhetherAChainMayStayFree) {
    const CDirBlock cNone = Listing(nullptr, {});
    const CDirBlock cB = Listing("b.mp3", {5, 6});
    const CDirBlock cOtherCount = Listing("b.mp3", {5});
    const CDirBlock cOtherBytes = Listing("b.mp3", {5, 6}, 'X');
    struct CCase {
        const char* pszWhat;
        const CDirBlock* pcOnPlayer;
        BOOL bSound;
        const CDirBlock* pcNewest;
        const CDirBlock* pcUnfinished;
        std::vector<const CDirBlock*> apcKept;
        std::vector<CListedFile> acListed;
        int iExpected;
        // How the host copy proves the files of the cut write, the kept
        // directories and the listed files: the chain's bytes, a
        // look-alike's, or no proof at all.
        UINT uiBytes = 0;
    };
    const CCase acCase[] = {
        {"nobody ever listed it", &cNone, FALSE, nullptr, nullptr, {&cNone}, {}, HIDDEN_UNKNOWN},
        {"a damaged block 0 lists it", &cB, FALSE, nullptr, nullptr, {&cB}, {}, HIDDEN_LISTED},
        {"a sound block 0 lists it", &cB, TRUE, nullptr, nullptr, {}, {}, HIDDEN_LISTED},
        {"the newest directory held lists it", &cNone, FALSE, &cB, nullptr, {&cB}, {}, HIDDEN_LISTED},
        {"only this host's cut write listed it", &cB, FALSE, nullptr, &cB, {&cB}, {}, HIDDEN_NONE},
        {"a kept directory listed it, the newer ones do not",
         &cNone,
         FALSE,
         &cNone,
         nullptr,
         {&cNone, &cB},
         {},
         HIDDEN_NONE},
        {"this host saw it listed long ago", &cNone, FALSE, nullptr, nullptr, {}, {Listed(5, 2)}, HIDDEN_NONE},
        // A look-alike (the same first bytes, blocks and size) is another
        // file: only the proof of the bytes lets a chain stay free.
        {"the cut write listed a look-alike", &cNone, FALSE, nullptr, &cB, {&cB}, {}, HIDDEN_UNKNOWN, 1},
        {"the cut write listed it, no proof kept", &cNone, FALSE, nullptr, &cB, {&cB}, {}, HIDDEN_UNKNOWN, UNPROVEN},
        {"a kept directory listed a look-alike", &cNone, FALSE, &cNone, nullptr, {&cNone, &cB}, {}, HIDDEN_UNKNOWN, 1},
        {"a kept directory listed one that ends elsewhere",
         &cNone,
         FALSE,
         &cNone,
         nullptr,
         {&cNone, &cB},
         {},
         HIDDEN_UNKNOWN,
         2},
        {"long ago a look-alike", &cNone, FALSE, nullptr, nullptr, {}, {Listed(5, 2)}, HIDDEN_UNKNOWN, 1},
        {"long ago, no proof kept", &cNone, FALSE, nullptr, nullptr, {}, {Listed(5, 2)}, HIDDEN_UNKNOWN, UNPROVEN},
        {"a sound block 0 does not list it: it is hidden already", &cNone, TRUE, nullptr, nullptr, {}, {}, HIDDEN_NONE},
        {"listed with another count of blocks",
         &cNone,
         FALSE,
         nullptr,
         nullptr,
         {&cOtherCount},
         {Listed(5, 1)},
         HIDDEN_UNKNOWN},
        {"listed with other first bytes",
         &cOtherBytes,
         FALSE,
         nullptr,
         nullptr,
         {&cOtherBytes},
         {Listed(5, 2, 'X')},
         HIDDEN_UNKNOWN},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        CWriteSources cSources;
        cSources.pcOnPlayer = cCase.pcOnPlayer;
        cSources.bOnPlayerSound = cCase.bSound;
        cSources.pcNewest = cCase.pcNewest;
        cSources.pcUnfinished = cCase.pcUnfinished;
        std::vector<CListedFile> acUnfinished;
        if (cCase.pcUnfinished) acUnfinished = ProofsOf(*cCase.pcUnfinished, cCase.uiBytes);
        cSources.pacUnfinishedProof = &acUnfinished;
        cSources.apcKept = cCase.apcKept;
        std::vector<std::vector<CListedFile>> aacKept;
        for (const CDirBlock* pc : cCase.apcKept) aacKept.push_back(ProofsOf(*pc, cCase.uiBytes));
        for (const std::vector<CListedFile>& ac : aacKept) cSources.apacKeptProof.push_back(&ac);
        for (const CListedFile& c : cCase.acListed)
            cSources.acListed.push_back(cCase.uiBytes == UNPROVEN ? c : Prove(c, cCase.uiBytes));
        CHiddenChain cHidden;
        EXPECT_EQ(JudgeFreeChain(Chain(), cSources, cHidden), cCase.iExpected);
        EXPECT_EQ(cHidden.uiPos32KBlock, 5u);
        EXPECT_EQ(cHidden.uiCount32KBlock, 2u);
        EXPECT_STREQ(cHidden.szName, cCase.iExpected == HIDDEN_LISTED ? "b.mp3" : "");
    }
}

// First pages by block; the rest erased. Counts what is read.
class CPages : public CPageSource {
public:
    void Put(UINT uiPos, UINT uiPrev, UINT uiNext, UCHAR ucFirst0 = 'I') {
        std::vector<UCHAR> auc(SIZE512BYTEBLOCK, 0x55);
        memcpy(auc.data(), g_aucFirst, sizeof(g_aucFirst));
        auc[0] = ucFirst0;
        CEnd512ByteBlock cEnd;
        BuildEnd512ByteBlock(cEnd, 0, uiPrev, uiNext, FALSE);
        m_acPage[uiPos] = {auc, cEnd};
    }
    BOOL ReadPage(UINT uiPos32KBlock, UINT uiPage, UCHAR* pauc512, CEnd512ByteBlock& cEnd) override {
        m_auiRead.push_back(uiPos32KBlock);
        if (uiPos32KBlock == m_uiFail) return FALSE;
        auto it = m_acPage.find(uiPos32KBlock);
        if (uiPage != 0 || it == m_acPage.end()) {
            memset(pauc512, 0xFF, SIZE512BYTEBLOCK);
            memset(&cEnd, 0xFF, sizeof(cEnd));
            return TRUE;
        }
        memcpy(pauc512, it->second.first.data(), SIZE512BYTEBLOCK);
        cEnd = it->second.second;
        return TRUE;
    }
    std::map<UINT, std::pair<std::vector<UCHAR>, CEnd512ByteBlock>> m_acPage;
    std::vector<UINT> m_auiRead;
    UINT m_uiFail = CZELK_NOBLOCK;
};

TEST(HiddenChain, OnlyWholeChainsOnTheFreeBlocksAreJudged) {
    // The directory to be written holds blocks 1 and 2 and marks 9 bad.
    CDirBlock cCandidate = Listing("a.mp3", {1, 2});
    MarkBad(cCandidate, 9);
    const CDirBlock cNone = Listing(nullptr, {});
    CWriteSources cSources;
    cSources.pcOnPlayer = &cNone;
    CHiddenChain cHidden;
    {
        SCOPED_TRACE("a chain that runs into a block the directory holds is no file on the free blocks");
        CPages cPages;
        cPages.Put(1, CZELK_NOBLOCK, 2);
        cPages.Put(2, 1, CZELK_NOBLOCK);
        cPages.Put(4, CZELK_NOBLOCK, 2);
        cPages.Put(9, CZELK_NOBLOCK, CZELK_NOBLOCK);
        EXPECT_EQ(FindHiddenChain(cCandidate, 16, FALSE, cPages, cSources, cHidden), HIDDEN_NONE);
        std::vector<UINT> auiExpected;
        for (UINT ui = 3; ui < 16; ui++) {
            if (ui != 9) auiExpected.push_back(ui);
        }
        EXPECT_EQ(cPages.m_auiRead, auiExpected) << "only the first pages of the free blocks are read";
    }
    {
        SCOPED_TRACE("a whole chain on free blocks, unknown");
        CPages cPages;
        cPages.Put(5, CZELK_NOBLOCK, 6);
        cPages.Put(6, 5, CZELK_NOBLOCK);
        EXPECT_EQ(FindHiddenChain(cCandidate, 16, FALSE, cPages, cSources, cHidden), HIDDEN_UNKNOWN);
        EXPECT_EQ(cHidden.uiPos32KBlock, 5u);
        EXPECT_EQ(cHidden.uiCount32KBlock, 2u);
        char sz[256];
        FormatHidden(HIDDEN_UNKNOWN, cHidden, sz, sizeof(sz));
        EXPECT_STREQ(sz, "would hide the file of 2 blocks from block 5, which no directory kept on this host lists");
        // Known to this host's history with the bytes it holds, it may stay
        // free; the page where it ends is read for that.
        CListedFile cListed = Listed(5, 2);
        cListed.auiChain = {5, 6};
        UCHAR auc[SIZE512BYTEBLOCK];
        CEnd512ByteBlock cEnd;
        for (UINT uiPos : cListed.auiChain) {
            cPages.ReadPage(uiPos, 0, auc, cEnd);
            cListed.aulPage0.push_back(HashPage(auc));
        }
        memset(auc, 0xFF, sizeof(auc));
        cListed.ulPageEnd = HashPage(auc);
        cSources.acListed = {cListed};
        cPages.m_auiRead.clear();
        EXPECT_EQ(FindHiddenChain(cCandidate, 16, FALSE, cPages, cSources, cHidden), HIDDEN_NONE);
        EXPECT_EQ(cPages.m_auiRead.back(), 6u) << "the page where it ends";
        // A look-alike of it that ends elsewhere is another file.
        cSources.acListed[0].ulPageEnd ^= 1;
        EXPECT_EQ(FindHiddenChain(cCandidate, 16, FALSE, cPages, cSources, cHidden), HIDDEN_UNKNOWN);
        cSources.acListed.clear();
    }
    {
        SCOPED_TRACE("a page that cannot be read");
        CPages cPages;
        cPages.m_uiFail = 7;
        EXPECT_EQ(FindHiddenChain(cCandidate, 16, FALSE, cPages, cSources, cHidden), HIDDEN_UNREADABLE);
    }
}

}  // namespace
