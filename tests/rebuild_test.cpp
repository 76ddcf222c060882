// The directory made from recovered chains: names, extensions, sizes, the
// block table and its counts, and the bad blocks an old table still tells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/dir_builder.h"
#include "support/pattern.h"
#include "zelk/fs/dircheck.h"
#include "zelk/recovery/recovered.h"

namespace {

TEST(Rebuild, ExtensionFromTheFirstBytes) {
    const std::pair<std::string, const char*> acCase[] = {
        {"ID3\x04\x00", ".mp3"},
        {std::string("\xFF\xFB\x90\x00", 4), ".mp3"},
        {std::string("\xFF\xE3\x18\xC4", 4), ".mp3"},
        {"RIFF\x24\x00\x00\x00WAVEfmt ", ".wav"},
        {"OggS\x00\x02", ".ogg"},
        {"fLaC\x00\x00", ".flac"},
        {std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9", 10), ".wma"},
        {std::string("\x00\x00\x00\x20"
                     "ftypM4A ",
                     12),
         ".m4a"},
        // Near misses.
        {std::string("\xFF\xDB\x00\x00", 4), ".bin"},
        {"ID", ".bin"},
        {"RIF", ".bin"},
        {std::string(16, '\0'), ".bin"},
        {"", ".bin"},
    };
    for (const auto& cCase : acCase) {
        EXPECT_STREQ(GuessExtension(reinterpret_cast<const UCHAR*>(cCase.first.data()), cCase.first.size()),
                     cCase.second)
            << cCase.first;
    }
}

TEST(Rebuild, SizeUpToTheLastNonZeroByte) {
    std::vector<UCHAR> auc(SIZE32KBLOCK, 0);
    EXPECT_EQ(GetSizeToLastNonZero(auc.data(), auc.size()), 0u);
    for (size_t ui : {0u, 1u, 511u, 512u, 32766u, 32767u}) {
        std::vector<UCHAR> aucOne(SIZE32KBLOCK, 0);
        aucOne[ui] = 0x80;
        if (ui > 0) aucOne[ui / 2] = 1;
        EXPECT_EQ(GetSizeToLastNonZero(aucOne.data(), aucOne.size()), ui + 1);
    }
}

CRecoveredFile MakeFile(const std::vector<UINT>& auiPos, size_t uiSizeLast, const std::string& sFirst) {
    CRecoveredFile cFile;
    cFile.auiPos32KBlock = auiPos;
    cFile.uiSizeLastBlock = uiSizeLast;
    memset(cFile.aucFirst, 0, sizeof(cFile.aucFirst));
    memcpy(cFile.aucFirst, sFirst.data(), std::min(sFirst.size(), sizeof(cFile.aucFirst)));
    return cFile;
}

TEST(Rebuild, DirectoryListsTheChainsInOrder) {
    CDirBlock cOld;
    MakeEmptyDirectory(cOld, 64);
    // Bad marks of an earlier scan, one of them under a recovered file.
    cOld.m_auc32KBlockUsed[9] = BLOCKSTATE_BAD;
    cOld.m_auc32KBlockUsed[20] = BLOCKSTATE_BAD;
    cOld.m_auc32KBlockUsed[63] = BLOCKSTATE_BAD;
    std::vector<CRecoveredFile> acFile = {MakeFile({3, 9, 4}, 100, "ID3abcd"), MakeFile({5}, 32768, "RIFFxxxxWAVE"),
                                          MakeFile({6, 7}, 0, "data")};
    CDirBlock cDir;
    BuildRecoveredDirectory(cDir, acFile, cOld, 64, 1700000000);

    char szReason[128];
    EXPECT_TRUE(CheckDirectory(cDir, 64, szReason, sizeof(szReason))) << szReason;
    const CDirHeader& cHeader = cDir.m_cDirHeader;
    EXPECT_EQ(cHeader.m_usCountEntry, 3);
    EXPECT_EQ(cHeader.m_usCount32KBlockAvailable, 64);
    EXPECT_EQ(cHeader.m_usCount32KBlockBad, 2);
    // Block 0, six file blocks, two bad ones.
    EXPECT_EQ(cHeader.m_usCount32KBlockUsed, 9);
    EXPECT_EQ(cHeader.m_usCount32KBlockRemaining, 55);
    EXPECT_EQ(cHeader.m_usVersion, 0x0100);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[0], BLOCKSTATE_USED);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[9], BLOCKSTATE_USED);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[20], BLOCKSTATE_BAD);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[63], BLOCKSTATE_BAD);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[8], BLOCKSTATE_FREE);
    EXPECT_EQ(cDir.m_ausFAT[3], 9);
    EXPECT_EQ(cDir.m_ausFAT[9], 4);
    EXPECT_EQ(cDir.m_ausFAT[4], 0);

    struct CExpected {
        const char* pszName;
        long lSize;
        UINT uiPos;
        UINT uiCount;
        const char* pszProperty;  // the first four bytes, last first
    };
    const CExpected acExpected[] = {
        {"recovered-01.mp3", 2 * 32768 + 100, 3, 3, "\x61\x33\x44\x49"},
        {"recovered-02.wav", 32768, 5, 1, "FFIR"},
        // A last block of zeros counts whole.
        {"recovered-03.bin", 2 * 32768, 6, 2, "atad"},
    };
    for (size_t ui = 0; ui < 3; ui++) {
        const CDirEntry& cEntry = cDir.m_acDirEntry[ui];
        const CExpected& cExpected = acExpected[ui];
        EXPECT_STREQ(cEntry.m_szName, cExpected.pszName);
        EXPECT_EQ(static_cast<long>(cEntry.m_lSize), cExpected.lSize) << cExpected.pszName;
        EXPECT_EQ(cEntry.m_usSize32KMod, cExpected.lSize % 32768) << cExpected.pszName;
        EXPECT_EQ(cEntry.m_usPos32KBlock, cExpected.uiPos);
        EXPECT_EQ(cEntry.m_usCount32KBlock, cExpected.uiCount);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cEntry.m_aucProperty), 4), cExpected.pszProperty);
        EXPECT_EQ(static_cast<int32_t>(cEntry.m_lTimeUpload), 1700000000);
    }
}

TEST(Rebuild, UnreadableTableKeepsNoMarks) {
    CDirBlock cOld;
    MakeEmptyDirectory(cOld, 64);
    cOld.m_auc32KBlockUsed[9] = BLOCKSTATE_BAD;
    EXPECT_TRUE(IsBlockStateTableReadable(cOld, 64));
    // One stray value, even beyond a bad mark, makes the whole table doubtful.
    cOld.m_auc32KBlockUsed[40] = 0x28;
    EXPECT_FALSE(IsBlockStateTableReadable(cOld, 64));
    EXPECT_TRUE(IsBlockStateTableReadable(cOld, 40)) << "positions beyond the memory do not count";
    CDirBlock cDir;
    BuildRecoveredDirectory(cDir, {MakeFile({1}, 10, "x")}, cOld, 64, 0);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[9], BLOCKSTATE_FREE);
    EXPECT_EQ(cDir.m_cDirHeader.m_usCount32KBlockBad, 0);
    EXPECT_EQ(cDir.m_cDirHeader.m_usCount32KBlockUsed, 2);
}

// The old table may be the image being rebuilt; no files leaves block 0
// free, as an initialize does.
TEST(Rebuild, InPlaceAndEmpty) {
    CDirBlock cDir;
    MakeEmptyDirectory(cDir, 1024);
    AddFile(cDir, "old", {1, 2});
    cDir.m_auc32KBlockUsed[700] = BLOCKSTATE_BAD;
    BuildRecoveredDirectory(cDir, {}, cDir, 1024, 0);
    char szReason[128];
    EXPECT_TRUE(CheckDirectory(cDir, 1024, szReason, sizeof(szReason))) << szReason;
    EXPECT_EQ(cDir.m_cDirHeader.m_usCountEntry, 0);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[0], BLOCKSTATE_FREE);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[1], BLOCKSTATE_FREE);
    EXPECT_EQ(cDir.m_auc32KBlockUsed[700], BLOCKSTATE_BAD);
    EXPECT_EQ(cDir.m_cDirHeader.m_usCount32KBlockRemaining, 1023);
}

TEST(Rebuild, AtMostSixtyFiles) {
    CDirBlock cOld;
    MakeEmptyDirectory(cOld, 128);
    std::vector<CRecoveredFile> acFile;
    for (UINT ui = 1; ui <= 61; ui++) acFile.push_back(MakeFile({ui}, 1, "x"));
    CDirBlock cDir;
    BuildRecoveredDirectory(cDir, acFile, cOld, 128, 0);
    EXPECT_EQ(cDir.m_cDirHeader.m_usCountEntry, 60);
    EXPECT_STREQ(cDir.m_acDirEntry[59].m_szName, "recovered-60.bin");
    EXPECT_EQ(cDir.m_auc32KBlockUsed[61], BLOCKSTATE_FREE);
    char szReason[128];
    EXPECT_TRUE(CheckDirectory(cDir, 128, szReason, sizeof(szReason))) << szReason;
}

// The play order the sources keep: the damaged block's entries by slot,
// then the kept directories by rank and slot, then the unnamed files; ties
// keep the order of their first blocks. Each case gives the files in the
// order of their first blocks.
TEST(Rebuild, FilesTakeThePlayOrderOfTheirSources) {
    struct CNamedAt {
        UINT uiPos;  // the first block
        BOOL bNamed;
        UINT uiSource;
        UINT uiSlot;
    };
    struct CCase {
        const char* pszWhat;
        std::vector<CNamedAt> acFile;
        std::vector<UINT> auiOrder;  // the first blocks, in the order expected
    };
    const CCase acCase[] = {
        {"the damaged block's slots, not the blocks", {{1, TRUE, 0, 2}, {3, TRUE, 0, 0}, {5, TRUE, 0, 1}}, {3, 5, 1}},
        {"slots past a gap", {{2, TRUE, 0, 40}, {4, TRUE, 0, 7}}, {4, 2}},
        {"the block's entries before the kept directories, newest first",
         {{1, TRUE, 2, 0}, {2, TRUE, 1, 3}, {3, TRUE, 1, 1}, {4, TRUE, 0, 5}},
         {4, 3, 2, 1}},
        // An unnamed file's source and slot mean nothing.
        {"unnamed files last, by their blocks",
         {{1, FALSE, 0, 9}, {2, TRUE, 0, 1}, {3, FALSE, 0, 0}, {4, TRUE, 0, 0}},
         {4, 2, 1, 3}},
        {"ties keep their blocks' order", {{1, TRUE, 1, 0}, {2, TRUE, 1, 0}, {3, TRUE, 0, 0}}, {3, 1, 2}},
        {"none named", {{6, FALSE, 0, 0}, {8, FALSE, 0, 0}}, {6, 8}},
        {"no files", {}, {}},
    };
    for (const CCase& cCase : acCase) {
        std::vector<CRecoveredFile> acFile;
        for (const CNamedAt& cNamedAt : cCase.acFile) {
            CRecoveredFile cFile = MakeFile({cNamedAt.uiPos}, 1, "x");
            cFile.bNamed = cNamedAt.bNamed;
            cFile.uiSource = cNamedAt.uiSource;
            cFile.uiSlot = cNamedAt.uiSlot;
            acFile.push_back(cFile);
        }
        OrderRecoveredFiles(acFile);
        std::vector<UINT> auiOrder;
        for (const CRecoveredFile& cFile : acFile) auiOrder.push_back(cFile.auiPos32KBlock[0]);
        EXPECT_EQ(auiOrder, cCase.auiOrder) << cCase.pszWhat;
    }
}

// A file named from an entry knows the entry's slot, also one past the
// count the header gives; the recovered-NN numbers then follow the places
// in the ordered directory.
TEST(Rebuild, NamedFilesKnowTheirSlotAndTheRestAreNumberedByPlace) {
    CDirBlock cOld;
    MakeEmptyDirectory(cOld, 64);
    AddFile(cOld, "first.mp3", {7}, 10).m_aucProperty[3] = 'a';
    AddFile(cOld, "second.mp3", {2}, 20).m_aucProperty[3] = 'b';
    AddFile(cOld, "third.mp3", {5}, 30).m_aucProperty[3] = 'c';
    cOld.m_cDirHeader.m_usCountEntry = 1;
    std::vector<CRecoveredFile> acFile = {MakeFile({2}, 20, "b"), MakeFile({3}, 5, "ID3"), MakeFile({5}, 30, "c"),
                                          MakeFile({7}, 10, "a")};
    const UINT auiSlot[] = {1, 0, 2, 0};
    for (size_t ui = 0; ui < acFile.size(); ui++) {
        BOOL bNamed = NameRecoveredFile(acFile[ui], cOld, 3);
        EXPECT_EQ(bNamed, ui != 1) << ui;
        EXPECT_EQ(acFile[ui].bNamed, bNamed) << ui;
        if (!bNamed) continue;
        EXPECT_EQ(acFile[ui].uiSource, 3u) << ui;
        EXPECT_EQ(acFile[ui].uiSlot, auiSlot[ui]) << ui;
    }
    OrderRecoveredFiles(acFile);
    CDirBlock cDir;
    BuildRecoveredDirectory(cDir, acFile, cOld, 64, 0);
    const char* apszName[] = {"first.mp3", "second.mp3", "third.mp3", "recovered-04.mp3"};
    ASSERT_EQ(cDir.m_cDirHeader.m_usCountEntry, 4);
    for (UINT ui = 0; ui < 4; ui++) EXPECT_STREQ(cDir.m_acDirEntry[ui].m_szName, apszName[ui]);
    char szReason[128];
    EXPECT_TRUE(CheckDirectory(cDir, 64, szReason, sizeof(szReason))) << szReason;
}

// Of more than 60 files the first 60 of the play order are kept: the named
// ones before the unnamed ones, whatever their blocks. Each file left out
// gets its line (a damaged one its damage, not listed), the damaged files
// kept are listed damaged; the lines follow the first blocks, after those
// already given.
TEST(Rebuild, TheFirstSixtyOfThePlayOrderAreKept) {
    struct CChainAt {
        UINT uiPos;  // the first (and only) block
        BOOL bNamed;
        UINT uiSlot;
        int iDamage;  // 0, CHAIN_CHECKSUM or CHAIN_NEIGHBOURS
    };
    struct CCase {
        const char* pszWhat;
        UINT uiCountChain;                // one-block chains on blocks 1 to this
        std::vector<CChainAt> acSpecial;  // the others are unnamed and sound
        std::vector<UINT> auiNamed;       // the named ones' first blocks, in their play order
        std::vector<UINT> auiCut;         // the first blocks of those left out
        std::vector<std::string> asLine;  // after the line already given
    };
    const CCase acCase[] = {
        {"sixty-one unnamed: the last block's is cut",
         61,
         {},
         {},
         {61},
         {"left out: chain from block 61 (1 block), no room for more than 60 files"}},
        {"named ones past block 60 go first; the cut keep their damage, unlisted",
         63,
         {{5, FALSE, 0, CHAIN_CHECKSUM},
          {59, FALSE, 0, CHAIN_CHECKSUM},
          {61, TRUE, 1, 0},
          {62, TRUE, 0, CHAIN_NEIGHBOURS},
          {63, FALSE, 0, CHAIN_NEIGHBOURS}},
         {62, 61},
         {59, 60, 63},
         {"listed damaged: chain from block 5 (1 block), page 3 of block 5 fails its checksum",
          "left out: chain from block 59 (1 block), page 3 of block 59 fails its checksum",
          "left out: chain from block 60 (1 block), no room for more than 60 files",
          "listed damaged: chain from block 62 (1 block), page 3 of block 62 names other neighbours",
          "left out: chain from block 63 (1 block), page 3 of block 63 names other neighbours"}},
        {"sixty: none cut, the damaged one listed",
         60,
         {{60, FALSE, 0, CHAIN_CHECKSUM}},
         {},
         {},
         {"listed damaged: chain from block 60 (1 block), page 3 of block 60 fails its checksum"}},
        {"no files", 0, {}, {}, {}, {}},
    };
    const CChainLeftOut cGiven = {CHAIN_BROKEN, 70, 71, 1};
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        std::vector<CRecoveredFile> acFile;
        for (UINT uiPos = 1; uiPos <= cCase.uiCountChain; uiPos++) acFile.push_back(MakeFile({uiPos}, 1, "x"));
        for (const CChainAt& cAt : cCase.acSpecial) {
            CRecoveredFile& cFile = acFile[cAt.uiPos - 1];
            cFile.bNamed = cAt.bNamed;
            cFile.uiSlot = cAt.uiSlot;
            if (cAt.iDamage == 0) continue;
            cFile.bDamaged = TRUE;
            cFile.cDamage = {cAt.iDamage, cAt.uiPos, cAt.uiPos, 1};
            cFile.cDamage.uiPage = 3;
        }
        OrderRecoveredFiles(acFile);
        std::vector<CChainLeftOut> acLeftOut = {cGiven};
        ChooseRecoveredFiles(acFile, acLeftOut);

        std::vector<UINT> auiKept = cCase.auiNamed;
        for (UINT uiPos = 1; uiPos <= cCase.uiCountChain; uiPos++) {
            const std::vector<UINT>& aui = cCase.auiCut;
            if (std::find(aui.begin(), aui.end(), uiPos) == aui.end() &&
                std::find(auiKept.begin(), auiKept.end(), uiPos) == auiKept.end())
                auiKept.push_back(uiPos);
        }
        std::vector<UINT> auiGot;
        for (const CRecoveredFile& cFile : acFile) auiGot.push_back(cFile.auiPos32KBlock[0]);
        EXPECT_EQ(auiGot, auiKept);
        std::vector<std::string> asLine;
        for (const CChainLeftOut& cLeftOut : acLeftOut) {
            char szLine[160];
            FormatLeftOut(cLeftOut, szLine, sizeof(szLine));
            asLine.push_back(szLine);
        }
        ASSERT_FALSE(asLine.empty());
        EXPECT_EQ(asLine[0], "left out: chain from block 70 (1 block), its next block 71 does not follow it");
        EXPECT_EQ(std::vector<std::string>(asLine.begin() + 1, asLine.end()), cCase.asLine);
    }
}

}  // namespace
