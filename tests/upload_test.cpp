// File upload on the emulated player: the worked examples with what reached
// the player, the refusals that leave the image unchanged, failures part-way
// that restore it, block 0 counted once, long names and huge files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace {

// Previous and next block named by the trailer of a block's first page
// (internal memory).
struct CLinks {
    // 0xFFFF stands for no neighbour here, the value LinksOf gives for a field of all ones; a
    // single-block file has it on both sides.
    UINT uiPrev;
    UINT uiNext;
    bool operator==(const CLinks& c) const { return uiPrev == c.uiPrev && uiNext == c.uiNext; }
};

// Prints the pair when a comparison of links fails. It sits in the namespace of CLinks, so the
// test macros find it by argument lookup.
std::ostream& operator<<(std::ostream& os, const CLinks& c) { return os << "(" << c.uiPrev << ", " << c.uiNext << ")"; }

// Compares the two sides an upload changes: the directory image held in memory (Dir, Header) and
// the pages and trailers in the emulated flash. A right image alone would not show that the data
// or the links went to the wrong block.
class UploadTest : public CFsEmuTest {
protected:
    // Decodes the trailer by itself instead of calling DecodeEnd512ByteBlock, so a mistake shared
    // by building and decoding would still show. A block of 32768 bytes has 64 pages of 512, hence
    // the page number uiPos32KBlock * 64.
    CLinks LinksOf(UINT uiPos32KBlock) {
        UCHAR auc[16];
        m_pEmu->PeekSpare(FALSE, uiPos32KBlock * 64, auc);
        auto Decode = [](const UCHAR* puc) {
            // Little-endian. The top byte is widened before its shift, as 0xFF << 24 does not fit
            // a signed int.
            ULONG ul = puc[0] | (puc[1] << 8) | (puc[2] << 16) | (static_cast<ULONG>(puc[3]) << 24);
            // The block position sits above the low 14 bits: bytes 00 80 4B 00 are 0x004B8000, and
            // shifted by 14 that is block 302. All ones is tested first, since the shift would
            // make 0x3FFFF of it.
            return ul == 0xFFFFFFFF ? 0xFFFFu : static_cast<UINT>(ul >> 14);
        };
        // The next block's field is at offset 0 and the previous one's at offset 6, so the order
        // here is the reverse of the trailer's.
        return {Decode(auc + 6), Decode(auc)};
    }
    // Gives one full block with the piece at its start and zeros behind it. The caller keeps
    // uiFrom + uiSize within auc and uiSize within a block, as nothing is checked here.
    std::vector<UCHAR> Slice(const std::vector<UCHAR>& auc, size_t uiFrom, size_t uiSize) {
        std::vector<UCHAR> aucSlice(SIZE32KBLOCK, 0);
        std::copy(auc.begin() + uiFrom, auc.begin() + uiFrom + uiSize, aucSlice.begin());
        return aucSlice;
    }
    // The player's blocks along the chain hold the file, zeros behind its end.
    void ExpectOnPlayer(const std::vector<UCHAR>& auc, const std::vector<UINT>& auiChain) {
        // The chain must not be longer than the file needs: with uiFrom beyond the end, auc.size()
        // - uiFrom would wrap around. For 70000 bytes in three blocks the sizes are 32768, 32768
        // and 4464.
        for (size_t ui = 0; ui < auiChain.size(); ui++) {
            size_t uiFrom = ui * SIZE32KBLOCK;
            size_t uiSize = std::min<size_t>(SIZE32KBLOCK, auc.size() - uiFrom);
            EXPECT_EQ(Peek(FALSE, auiChain[ui]), Slice(auc, uiFrom, uiSize)) << "block " << auiChain[ui];
        }
    }
    // Follows the FAT from the entry's first block for as many steps as the entry counts, not
    // until an end mark. The limit of 100 keeps a wrong count from running on.
    std::vector<UINT> ChainOf(const CDirEntry& cDirEntry) {
        std::vector<UINT> aui;
        UINT uiPos = cDirEntry.m_usPos32KBlock;
        for (UINT ui = 0; ui < cDirEntry.m_usCount32KBlock && ui < 100; ui++) {
            aui.push_back(uiPos);
            uiPos = Dir().m_ausFAT[uiPos];
        }
        return aui;
    }
    std::string SparseFile(const std::string& sName, long long llSize) {
        std::string sPath = WriteHostFile(sName, MakeBytes(8));
        // Growing a file with truncate leaves a hole, so gigabyte sizes take hardly any disk space
        // or time.
        EXPECT_EQ(truncate(sPath.c_str(), static_cast<off_t>(llSize)), 0);
        return sPath;
    }
    // A refusal must come before any effect: the whole directory image is compared byte for byte
    // with a copy taken before, and an unchanged acknowledgement count shows that the player was
    // not written to.
    void ExpectRefused(const std::string& sPath, int iIDError, const std::string& sError) {
        CDirBlock cBefore = Dir();
        uint64_t ulAcks = m_pEmu->GetAckCount();
        EXPECT_FALSE(Upload(sPath));
        EXPECT_EQ(m_pZelk->GetErrorID(), iIDError);
        EXPECT_EQ(m_pZelk->GetErrorStr(), sError);
        EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
        EXPECT_EQ(m_pEmu->GetAckCount(), ulAcks);  // nothing sent
    }
};

TEST_F(UploadTest, WorkedExampleOnAFreshMemory) {
    std::vector<UCHAR> auc = MakeBytes(70000);
    // A frame header at the start of the file; its four bytes are expected in m_aucProperty in
    // reverse order.
    auc[0] = 0xFF, auc[1] = 0xFB, auc[2] = 0x90, auc[3] = 0x64;
    CProgressLog::Reset();
    ASSERT_TRUE(Upload(WriteHostFile("song.mp3", auc), CProgressLog::Record));
    const CDirEntry& cDirEntry = Dir().m_acDirEntry[0];
    EXPECT_EQ(cDirEntry.m_usPos32KBlock, 1);
    EXPECT_EQ(cDirEntry.m_usCount32KBlock, 3);
    // 70000 = 2 * 32768 + 4464, so the third block is filled only in part.
    EXPECT_EQ(cDirEntry.m_usSize32KMod, 4464);
    EXPECT_EQ(cDirEntry.m_lSize, 70000);
    EXPECT_EQ(cDirEntry.m_lTimeUpload, FS_TIME);
    EXPECT_EQ(std::vector<UCHAR>(cDirEntry.m_aucProperty, cDirEntry.m_aucProperty + 4),
              (std::vector<UCHAR>{0x64, 0x90, 0xFB, 0xFF}));
    EXPECT_STREQ(cDirEntry.m_szName, "song.mp3");
    EXPECT_EQ(Header().m_usCountEntry, 1);
    // Three blocks for the file and block 0, which the first upload reserves: 4 used, 1024 - 4 =
    // 1020 remaining.
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 4);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 1020);
    for (UINT ui = 0; ui < 4; ui++) EXPECT_EQ(Dir().m_auc32KBlockUsed[ui], BLOCKSTATE_USED) << ui;
    EXPECT_EQ(Dir().m_auc32KBlockUsed[4], BLOCKSTATE_FREE);
    // Block 1 leads to 2 and 2 to 3; the 0 at block 3 ends the chain. Block 0 can serve as end
    // mark because no file is ever given it.
    EXPECT_EQ(std::vector<USHORT>(Dir().m_ausFAT, Dir().m_ausFAT + 5), (std::vector<USHORT>{0, 2, 3, 0, 0}));
    // One call per block with positions from 0, so the last call says 2 of 3 and none says 3 of 3.
    EXPECT_EQ(CProgressLog::Calls(), (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
    ExpectOnPlayer(auc, {1, 2, 3});
    EXPECT_EQ(LinksOf(1), (CLinks{0xFFFF, 2}));
    EXPECT_EQ(LinksOf(2), (CLinks{1, 3}));
    EXPECT_EQ(LinksOf(3), (CLinks{2, 0xFFFF}));
    EXPECT_TRUE(KeepsInvariants(Dir()));

    // The second file: block 4 alone, no second reservation of block 0.
    std::vector<UCHAR> auc2 = MakeBytes(32768, 2);
    ASSERT_TRUE(Upload(WriteHostFile("full.mp3", auc2)));
    const CDirEntry& cDirEntry2 = Dir().m_acDirEntry[1];
    EXPECT_EQ(cDirEntry2.m_usPos32KBlock, 4);
    EXPECT_EQ(cDirEntry2.m_usCount32KBlock, 1);
    // A last block that is exactly full is recorded as 0, not as 32768; a reader of the entry must
    // treat 0 as a whole block.
    EXPECT_EQ(cDirEntry2.m_usSize32KMod, 0);
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 5);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 1019);
    ExpectOnPlayer(auc2, {4});
    EXPECT_EQ(LinksOf(4), (CLinks{0xFFFF, 0xFFFF}));
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

TEST_F(UploadTest, ChainRunsAroundABadBlock) {
    MarkBad(Dir(), 2);
    std::vector<UCHAR> auc = MakeBytes(70000);
    ASSERT_TRUE(Upload(WriteHostFile("song.mp3", auc)));
    EXPECT_EQ(ChainOf(Dir().m_acDirEntry[0]), (std::vector<UINT>{1, 3, 4}));
    EXPECT_EQ(Dir().m_auc32KBlockUsed[2], BLOCKSTATE_BAD);
    ExpectOnPlayer(auc, {1, 3, 4});
    EXPECT_EQ(LinksOf(1), (CLinks{0xFFFF, 3}));
    EXPECT_EQ(LinksOf(3), (CLinks{1, 4}));
    EXPECT_EQ(LinksOf(4), (CLinks{3, 0xFFFF}));
    // The chain must not only leave the bad block out, the block must not be erased on the way
    // either.
    EXPECT_EQ(m_pEmu->GetEraseCount(FALSE, 2), 0u);
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

TEST_F(UploadTest, SizesAndTheirLastBlocks) {
    struct CCase {
        size_t uiSize;
        USHORT usCount;
        USHORT usMod;
    };
    // Both sides of the block boundary: 32768 still fits one block, 32769 takes a second for one
    // byte, and 65537 = 2 * 32768 + 1 takes a third. Four bytes is the smallest size accepted, as
    // 0 to 3 are refused.
    const CCase acCase[] = {{4, 1, 4}, {32768, 1, 0}, {32769, 2, 1}, {65537, 3, 1}};
    UINT uiSeed = 10;
    for (const CCase& c : acCase) {
        std::vector<UCHAR> auc = MakeBytes(c.uiSize, uiSeed++);
        ASSERT_TRUE(Upload(WriteHostFile("f" + std::to_string(c.uiSize), auc))) << c.uiSize;
        // The files stay on the player from one case to the next, so the new entry is the last one
        // and its chain is read from the FAT rather than expected at fixed blocks.
        const CDirEntry& cDirEntry = Dir().m_acDirEntry[Header().m_usCountEntry - 1];
        EXPECT_EQ(cDirEntry.m_usCount32KBlock, c.usCount) << c.uiSize;
        EXPECT_EQ(cDirEntry.m_usSize32KMod, c.usMod) << c.uiSize;
        ExpectOnPlayer(auc, ChainOf(cDirEntry));
    }
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

TEST_F(UploadTest, RefusalsBeforeAnythingChanges) {
    // An entry keeps the file's first four bytes as its property, so a file with fewer ends in a
    // read error.
    for (size_t uiSize : {0, 1, 2, 3}) {
        std::string sPath = WriteHostFile("short" + std::to_string(uiSize), MakeBytes(uiSize));
        ExpectRefused(sPath, CZELK_ERROR_READ, "error reading from file '" + sPath + "'");
    }
    std::string sMissing = PathOf("missing.mp3");
    ExpectRefused(sMissing, CZELK_ERROR_OPEN, "unable to open '" + sMissing + "' for read");
    std::string sDir = PathOf("subdir");
    ASSERT_EQ(mkdir(sDir.c_str(), 0700), 0);
    // A directory gets past the open and fails at the read, hence a different error from that of
    // the missing file.
    ExpectRefused(sDir, CZELK_ERROR_READ, "error reading from file '" + sDir + "'");
}

TEST_F(UploadTest, SixtyFirstEntryIsRefused) {
    // One block per entry, from block 1 as block 0 is reserved. Only 60 of the blocks are taken,
    // so the refusal comes from the entry limit and not from the memory check.
    for (USHORT us = 1; us <= CDIRBLOCK_MAXENTRY; us++) AddFile(Dir(), ("f" + std::to_string(us)).c_str(), {us});
    ExpectRefused(WriteHostFile("one.mp3", MakeBytes(100)), CZELK_ERROR_MAXDIRENTRY,
                  "max number of directory entries (60) already in use");
}

TEST_F(UploadTest, MemoryCheckCountsBlock0OnlyForTheFirstFile) {
    // An empty directory with 3 blocks left: 2 blocks and block 0 fit.
    for (USHORT us = 3; us < 1024; us++) MarkBad(Dir(), us);
    ASSERT_EQ(Header().m_usCount32KBlockRemaining, 3);
    std::string sThree = WriteHostFile("three.mp3", MakeBytes(3 * SIZE32KBLOCK));
    // Three blocks for the file and one for block 0 make 4, one more than the 3 that remain.
    ExpectRefused(sThree, CZELK_ERROR_MEMORY, "not enough memory on device to upload '" + sThree + "'");
    ASSERT_TRUE(Upload(WriteHostFile("two.mp3", MakeBytes(2 * SIZE32KBLOCK - 1))));
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 0);
    EXPECT_TRUE(KeepsInvariants(Dir()));

    // With a file present, exactly the file's blocks.
    MakeEmptyDirectory(Dir());
    // Block 0 is already counted with the old file, and blocks 2 and 3 are left. The two-block
    // file below fits only if block 0 is not asked for again.
    AddFile(Dir(), "old", {1});
    for (USHORT us = 4; us < 1024; us++) MarkBad(Dir(), us);
    ASSERT_EQ(Header().m_usCount32KBlockRemaining, 2);
    ExpectRefused(sThree, CZELK_ERROR_MEMORY, "not enough memory on device to upload '" + sThree + "'");
    ASSERT_TRUE(Upload(WriteHostFile("two.mp3", MakeBytes(2 * SIZE32KBLOCK))));
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 0);
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

TEST_F(UploadTest, HugeFilesAreRefusedAtTheMemoryCheck) {
    // The first size needs all 1024 blocks and fails only because of block 0. The others lie
    // around the limits of 32-bit sizes: 0x80000000 is negative as a signed value, and cut to 32
    // bits 0x100000004 would pass as a file of 4 bytes and 0x200000000 as an empty one.
    for (long long llSize : {1024LL * SIZE32KBLOCK, 0x7FFFFFFFLL, 0x80000000LL, 0x100000004LL, 0x200000000LL}) {
        std::string sPath = SparseFile("huge.mp3", llSize);
        ExpectRefused(sPath, CZELK_ERROR_MEMORY, "not enough memory on device to upload '" + sPath + "'");
    }
}

// The image check finds counters that promise more room than the table
// has before any block is taken.
TEST_F(UploadTest, NoFreeBlockWhereTheCountersPromiseRoomLeavesTheImage) {
    // Marks blocks 1 to 1023 as used without touching the header, which still says 1024 remaining;
    // block 0 is the one left free.
    memset(Dir().m_auc32KBlockUsed + 1, BLOCKSTATE_USED, 1023);
    ExpectRefused(WriteHostFile("a.mp3", MakeBytes(100)), CZELK_ERROR_RULES,
                  "invalid directory, 1024 blocks remaining of 1 free, rebuild it with -r");
    // Room for the first block, none for the second.
    Dir().m_auc32KBlockUsed[7] = BLOCKSTATE_FREE;
    ExpectRefused(WriteHostFile("b.mp3", MakeBytes(40000)), CZELK_ERROR_RULES,
                  "invalid directory, 1024 blocks remaining of 2 free, rebuild it with -r");
}

// A damaged image (as a run goes on with after a checksum error) takes no
// upload: a block that looks free there may hold a listed file.
TEST_F(UploadTest, DamagedImageTakesNoUpload) {
    MakeEmptyDirectory(Dir());
    AddFile(Dir(), "listed.mp3", {1, 2, 3});
    // Block 2 belongs to the listed file. Were the upload to go by the marks alone, it could take
    // this block and overwrite the middle of that file.
    Dir().m_auc32KBlockUsed[2] = BLOCKSTATE_FREE;
    ExpectRefused(WriteHostFile("a.mp3", MakeBytes(100)), CZELK_ERROR_RULES,
                  "invalid directory, block marks of file 1, rebuild it with -r");
    MakeEmptyDirectory(Dir());
    AddFile(Dir(), "listed.mp3", {1});
    Dir().m_auc32KBlockUsed[0] = BLOCKSTATE_FREE;
    ExpectRefused(WriteHostFile("b.mp3", MakeBytes(100)), CZELK_ERROR_RULES,
                  "invalid directory, block 0 not reserved, rebuild it with -r");
}

// A failure part-way puts the image back as it was, so that what reaches
// the player never lists half a file.
TEST_F(UploadTest, FailuresPartWayRestoreTheImage) {
    ASSERT_TRUE(Upload(WriteHostFile("first.mp3", MakeBytes(5000))));
    CDirBlock cBefore = Dir();
    std::string sPath = WriteHostFile("second.mp3", MakeBytes(100000, 3));

    // Blocks 2 to 5 are where the second file goes: the first holds block 1, and 100000 bytes need
    // four blocks. Each count is reduced to erased or not.
    auto Erases = [&]() {
        std::vector<uint64_t> aul;
        for (UINT ui = 2; ui < 6; ui++) aul.push_back(m_pEmu->GetEraseCount(FALSE, ui) > 0);
        return aul;
    };
    // Stopped at the first call nothing is written; at the third, the first
    // two blocks (2 and 3) were.
    const std::pair<size_t, std::vector<uint64_t>> acStop[] = {{1, {0, 0, 0, 0}}, {3, {1, 1, 0, 0}}};
    // Erase counts are not reset between the rounds, so the stop at the first call, which expects
    // none, has to come first.
    for (const auto& cStop : acStop) {
        CProgressLog::Reset(cStop.first);
        EXPECT_FALSE(Upload(sPath, CProgressLog::Record));
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_INTERRUPTED);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "operation interrupted");
        EXPECT_EQ(CProgressLog::Calls().size(), cStop.first);
        EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0) << cStop.first;
        EXPECT_EQ(Erases(), cStop.second) << cStop.first;
    }

    // The link dies after the first block of the file.
    uint64_t ulAcks = m_pEmu->GetAckCount();
    // Measures how many acknowledgements a file of one block takes. The image is then put back, so
    // the probe leaves no entry and the next upload starts from the same state as cBefore.
    ASSERT_TRUE(Upload(WriteHostFile("probe.mp3", MakeBytes(100))));
    uint64_t ulAcksPerBlock = m_pEmu->GetAckCount() - ulAcks;
    m_pZelk->m_cDirBlock = cBefore;
    // One and a half times that count puts the failure in the midst of the second block, when the
    // first is already on the player.
    m_pEmu->SetFaultStopAcksAfter(ulAcksPerBlock + ulAcksPerBlock / 2, -1);
    EXPECT_FALSE(Upload(sPath));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_TXBLOCKRETRY);
    EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
    m_pEmu->ClearFault();

    // The file becomes shorter while it is uploaded.
    static std::string s_sShrink;
    // The callback captures nothing, and a static variable can be used in it without a capture.
    s_sShrink = sPath;
    EXPECT_FALSE(Upload(sPath, [](int iPos, int) {
        // Position 1 is the call before the second block. Cut to 40000 bytes, the file has only
        // 7232 left for it instead of 32768. Should truncate itself fail, the upload stops as
        // interrupted and the check for a read error below shows it.
        if (iPos == 1 && truncate(s_sShrink.c_str(), 40000) != 0) return FALSE;
        return TRUE;
    }));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_READ);
    EXPECT_EQ(m_pZelk->GetErrorStr(), "error reading from file '" + sPath + "'");
    EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
}

TEST_F(UploadTest, DeletingOneByOneThenUploadingCountsBlock0Once) {
    std::vector<UCHAR> auc = MakeBytes(40000);
    ASSERT_TRUE(Upload(WriteHostFile("a.mp3", auc)));
    ASSERT_TRUE(Upload(WriteHostFile("b.mp3", auc)));
    for (const char* psz : {"a.mp3", "b.mp3"}) {
        // RemoveFile takes a pointer to writable characters, so it is given a copy and not the
        // literal.
        std::string s = psz;
        ASSERT_TRUE(m_pZelk->RemoveFile(&s[0]));
    }
    // Removing the last file releases block 0 too, so the next upload has to reserve it again: 1 +
    // 2 blocks for 40000 bytes make 3.
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 0);
    ASSERT_TRUE(Upload(WriteHostFile("c.mp3", auc)));
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 3);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 1021);
    EXPECT_EQ(Dir().m_acDirEntry[0].m_usPos32KBlock, 1);
    EXPECT_TRUE(KeepsInvariants(Dir()));

    // A directory emptied that way by an older writer still holds block 0
    // and counts it: the upload does not count it again.
    MakeEmptyDirectory(Dir());
    Dir().m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
    Header().m_usCount32KBlockUsed = 1;
    Header().m_usCount32KBlockRemaining = 1023;
    ASSERT_TRUE(Upload(WriteHostFile("c.mp3", auc)));
    // The block counted before and two for the file; counting block 0 again would give 4.
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 3);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 1021);
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

TEST_F(UploadTest, NamesAreBaseNamesOfAtMost99Bytes) {
    ASSERT_EQ(mkdir(PathOf("music").c_str(), 0700), 0);
    std::vector<UCHAR> auc = MakeBytes(10);
    ASSERT_TRUE(Upload(WriteHostFile("music/song.mp3", auc)));
    ASSERT_TRUE(Upload(WriteHostFile("song.mp3", auc)));
    // 99 bytes is the longest name that is kept whole; the longer one is cut to its first 99, and
    // the byte at index 99 stays for the terminator.
    std::string s99(99, 'n'), s150(150, 'm');
    ASSERT_TRUE(Upload(WriteHostFile(s99, auc)));
    ASSERT_TRUE(Upload(WriteHostFile(s150, auc)));
    EXPECT_STREQ(Dir().m_acDirEntry[0].m_szName, "song.mp3");
    EXPECT_STREQ(Dir().m_acDirEntry[1].m_szName, "song.mp3");  // a second entry, nothing replaced
    EXPECT_EQ(Dir().m_acDirEntry[2].m_szName, s99);
    EXPECT_EQ(Dir().m_acDirEntry[3].m_szName, s150.substr(0, 99));
    EXPECT_EQ(Dir().m_acDirEntry[3].m_szName[99], '\0');
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

}  // namespace
