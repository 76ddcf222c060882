// Directory transfer and initialize on the emulated player: the stored
// block byte for byte, checksum and limit refusals, link failures, and the
// bad-block scan inside initialize, finished or stopped early.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "zelk/link/pagetrailer.h"

namespace {

// Adds ways to put a block straight into the emulated memory, so that RxDirectory can meet
// contents TxDirectory would never have produced.
class DirectoryTest : public CFsEmuTest {
protected:
    // Stores an image in block 0 of the player, bypassing the link.
    void PokeDirectory(const CDirBlock& cDirBlock, BOOL bExternal = FALSE) {
        m_pEmu->Poke32KBlock(bExternal, 0, reinterpret_cast<const UCHAR*>(&cDirBlock));
    }
    void PokeFilled(UCHAR ucFill) {
        std::vector<UCHAR> auc(SIZE32KBLOCK, ucFill);
        m_pEmu->Poke32KBlock(FALSE, 0, auc.data());
    }
    // The probe has to follow the selection: the card's block count is checked after it, and later
    // range checks on card positions depend on that count. The helper returns nothing because the
    // ASSERT macros need a void function.
    void UseCard() {
        m_pZelk->UseExternalFlash(TRUE);
        ASSERT_TRUE(m_pZelk->CheckPresent());
        ASSERT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, 512u);
    }
};

// The header bytes are those worked out for an empty internal directory stamped 946,684,800 s: the
// time stands at offset 10, the header checksum 0x6B13 at 14 and the body checksum 0x1000 at 16.
TEST_F(DirectoryTest, InitializedDirectoryAsStoredOnThePlayer) {
    ASSERT_TRUE(m_pZelk->Initialize(FALSE, nullptr));
    ASSERT_TRUE(m_pZelk->TxDirectory());
    std::vector<UCHAR> aucBlock = Peek(FALSE, 0);
    const UCHAR aucHeader[24] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x80, 0x43,
                                 0x6D, 0x38, 0x13, 0x6B, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::vector<UCHAR>(aucBlock.begin(), aucBlock.begin() + 24),
              std::vector<UCHAR>(aucHeader, aucHeader + 24));
    EXPECT_EQ(Header().m_usChecksum1, 0x6B13);
    EXPECT_EQ(Header().m_usChecksum2, 0x1000);
    // TxDirectory puts the time and the checksums into the image in memory as well, so the image
    // and the stored block agree byte for byte.
    EXPECT_EQ(memcmp(aucBlock.data(), &Dir(), SIZE32KBLOCK), 0);
    // Within the same second the same block again.
    ASSERT_TRUE(m_pZelk->TxDirectory());
    EXPECT_EQ(Peek(FALSE, 0), aucBlock);
}

// Block 0 belongs to no chain: as the directory write and the probe leave
// it, every page's trailer names block 0 as both neighbours (never "none")
// and carries the page's checksum, in either memory.
TEST_F(DirectoryTest, BlockZeroAsWrittenNamesBlockZeroAsBothNeighbours) {
    UseCard();
    for (BOOL bExternal : {FALSE, TRUE}) {
        SCOPED_TRACE(bExternal ? "card" : "internal");
        m_pZelk->UseExternalFlash(bExternal);
        // A file with the chain 1, 2 gives the image real neighbours, so a trailer built from a
        // file's chain instead of from block 0 would show.
        AddFile(Dir(), "song.mp3", {1, 2}, 40000);
        for (BOOL bProbe : {FALSE, TRUE}) {
            SCOPED_TRACE(bProbe ? "after the probe" : "after the directory write");
            ASSERT_TRUE(bProbe ? m_pZelk->CheckPresent() : m_pZelk->TxDirectory());
            std::vector<UCHAR> aucBlock = Peek(bExternal, 0);
            // A block of 32768 bytes is 64 pages of 512, so pages 0 to 63 of the memory are block
            // 0.
            for (UINT uiPage = 0; uiPage < 64; uiPage++) {
                CEnd512ByteBlock cEnd;
                m_pEmu->PeekSpare(bExternal, uiPage, reinterpret_cast<UCHAR*>(&cEnd));
                // Both start at 1 so that the zeros expected below have to come from the decoder.
                UINT uiPrev = 1, uiNext = 1;
                ASSERT_TRUE(DecodeEnd512ByteBlock(cEnd, bExternal, uiPrev, uiNext)) << "page " << uiPage;
                EXPECT_EQ(uiPrev, 0u) << "page " << uiPage;
                EXPECT_EQ(uiNext, 0u) << "page " << uiPage;
                EXPECT_TRUE(IsPageChecksumValid(aucBlock.data() + uiPage * 512, cEnd)) << "page " << uiPage;
            }
        }
        // The image is emptied before the next pass; otherwise the card's pass would add song.mp3
        // to an image that already holds it in blocks 1 and 2.
        MakeEmptyDirectory(Dir(), bExternal ? 512 : CZELK_COUNT32KBLOCKINTERNAL);
    }
}

TEST_F(DirectoryTest, WrittenDirectoryReadsBack) {
    AddFile(Dir(), "song.mp3", {1, 2, 3}, 70000);
    MarkBad(Dir(), 9);
    ASSERT_TRUE(m_pZelk->TxDirectory());
    // Copied after the write, not before, because the write changes the time and the checksums in
    // the image.
    CDirBlock cWritten = Dir();
    // Wipes the image so that a match below can come only from what the player sent.
    MakeEmptyDirectory(Dir());
    ASSERT_TRUE(m_pZelk->RxDirectory());
    EXPECT_EQ(memcmp(&cWritten, &Dir(), sizeof(CDirBlock)), 0);
}

// An erased block stores 0xFFFF in both checksum fields, but the sums over 0xFF bytes are 0x00FF
// and 0x3F00. The refused block still replaces the image, which lets a caller look at what was
// received.
TEST_F(DirectoryTest, ErasedBlockIsCorruptAndKeptAsReceived) {
    PokeFilled(0xFF);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_CORRUPT);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "invalid directory checksum, initialization recommended");
    EXPECT_EQ(std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&Dir()), reinterpret_cast<UCHAR*>(&Dir()) + SIZE32KBLOCK),
              std::vector<UCHAR>(SIZE32KBLOCK, 0xFF));
    // The usual repair on the same run: initialize and write.
    ASSERT_TRUE(m_pZelk->Initialize(FALSE, nullptr));
    ASSERT_TRUE(m_pZelk->TxDirectory());
    EXPECT_TRUE(m_pZelk->RxDirectory());
}

// Over zeros both sums are 0 and so match the stored fields, and with no entries there is no chain
// or name to check. The result is accepted although it claims a memory of 0 blocks.
TEST_F(DirectoryTest, ZeroBlockPassesAsAnEmptyDirectory) {
    PokeFilled(0x00);
    EXPECT_TRUE(m_pZelk->RxDirectory());
    EXPECT_EQ(Header().m_usCountEntry, 0);
    EXPECT_EQ(Header().m_usCount32KBlockAvailable, 0);
}

// One place lies in an unused entry and the other in chain entry 4000, at byte 24384 of the block,
// neither belonging to the file in block 1. Damage there shows that the body checksum covers the
// unused parts of the tables too.
TEST_F(DirectoryTest, DamageBehindTheFilesFailsTheBodyChecksum) {
    AddFile(Dir(), "a", {1});
    SealDirectory(Dir());
    for (size_t uiOffset :
         {offsetof(CDirBlock, m_acDirEntry) + 5 * sizeof(CDirEntry) + 40, offsetof(CDirBlock, m_ausFAT) + 2 * 4000}) {
        CDirBlock cDamaged = Dir();
        // The flipped bit is not followed by a new seal, so the stored checksums no longer fit the
        // body.
        reinterpret_cast<UCHAR*>(&cDamaged)[uiOffset] ^= 0x01;
        PokeDirectory(cDamaged);
        EXPECT_FALSE(m_pZelk->RxDirectory()) << uiOffset;
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "invalid directory checksum, initialization recommended");
    }
}

// One breach of the directory's rules: pfBreak alters a sound image of three files, and pszError
// is the full message the reader must then give. Messages count files from 1, so a change to entry
// 1 is reported as file 2.
struct CLimitCase {
    const char* pszName;
    void (*pfBreak)(CDirBlock& cDirBlock);
    const char* pszError;
};

// Three files a (1, 2), b (3) and c (4, 5, 6); each case breaks one limit.
const CLimitCase g_acLimitCase[] = {
    {"61 entries", [](CDirBlock& c) { c.m_cDirHeader.m_usCountEntry = 61; },
     "invalid directory, 61 entries, rebuild it with -r"},
    {"first position 8192", [](CDirBlock& c) { c.m_acDirEntry[1].m_usPos32KBlock = 8192; },
     "invalid directory, block chain of file 2, rebuild it with -r"},
    {"first position beyond the memory", [](CDirBlock& c) { c.m_acDirEntry[1].m_usPos32KBlock = 1024; },
     "invalid directory, block chain of file 2, rebuild it with -r"},
    {"first position 0", [](CDirBlock& c) { c.m_acDirEntry[1].m_usPos32KBlock = 0; },
     "invalid directory, block chain of file 2, rebuild it with -r"},
    {"chain entry 60000", [](CDirBlock& c) { c.m_ausFAT[1] = 60000; },
     "invalid directory, block chain of file 1, rebuild it with -r"},
    {"chain entry beyond the memory", [](CDirBlock& c) { c.m_ausFAT[5] = 2000; },
     "invalid directory, block chain of file 3, rebuild it with -r"},
    {"chain loops", [](CDirBlock& c) { c.m_ausFAT[6] = 4; },
     "invalid directory, block chain of file 3, rebuild it with -r"},
    {"chain loops on itself", [](CDirBlock& c) { c.m_ausFAT[3] = 3; },
     "invalid directory, block chain of file 2, rebuild it with -r"},
    {"chain shorter than its count", [](CDirBlock& c) { c.m_acDirEntry[0].m_usCount32KBlock = 3; },
     "invalid directory, block chain of file 1, rebuild it with -r"},
    {"chain longer than its count", [](CDirBlock& c) { c.m_acDirEntry[2].m_usCount32KBlock = 2; },
     "invalid directory, block chain of file 3, rebuild it with -r"},
    {"count 0", [](CDirBlock& c) { c.m_acDirEntry[1].m_usCount32KBlock = 0; },
     "invalid directory, block chain of file 2, rebuild it with -r"},
    {"name not terminated", [](CDirBlock& c) { memset(c.m_acDirEntry[2].m_szName, 'x', CDIRBLOCK_NAMESIZE); },
     "invalid directory, name of file 3, rebuild it with -r"},
    {"last block size 32768", [](CDirBlock& c) { c.m_acDirEntry[0].m_usSize32KMod = 32768; },
     "invalid directory, last block size of file 1, rebuild it with -r"},
    {"block of a chain marked free", [](CDirBlock& c) { c.m_auc32KBlockUsed[5] = BLOCKSTATE_FREE; },
     "invalid directory, block marks of file 3, rebuild it with -r"},
    {"files with block 0 free", [](CDirBlock& c) { c.m_auc32KBlockUsed[0] = BLOCKSTATE_FREE; },
     "invalid directory, block 0 not reserved, rebuild it with -r"},
    {"two chains share a block", [](CDirBlock& c) { c.m_acDirEntry[1].m_usPos32KBlock = 2; },
     "invalid directory, block marks of file 2, rebuild it with -r"},
    // Used 7 (block 0 and six file blocks) and Remaining 1017 of 1024 as built.
    {"0xFFFF available and remaining",
     [](CDirBlock& c) {
         // The sum is off here too, as 7 used and 65535 remaining are not 65535. The expected
         // message is the one about the memory's size, so that limit has to be checked before the
         // sum.
         c.m_cDirHeader.m_usCount32KBlockAvailable = 0xFFFF;
         c.m_cDirHeader.m_usCount32KBlockRemaining = 0xFFFF;
     },
     "invalid directory, 65535 blocks in a memory of 1024, rebuild it with -r"},
    {"more available than the memory", [](CDirBlock& c) { c.m_cDirHeader.m_usCount32KBlockAvailable = 1025; },
     "invalid directory, 1025 blocks in a memory of 1024, rebuild it with -r"},
    {"used and remaining beyond available", [](CDirBlock& c) { c.m_cDirHeader.m_usCount32KBlockRemaining = 1018; },
     "invalid directory, 7 used and 1018 remaining of 1024 blocks, rebuild it with -r"},
    {"used and remaining short of available", [](CDirBlock& c) { c.m_cDirHeader.m_usCount32KBlockUsed = 6; },
     "invalid directory, 6 used and 1017 remaining of 1024 blocks, rebuild it with -r"},
    {"remaining beyond the free blocks of the table",
     [](CDirBlock& c) { memset(c.m_auc32KBlockUsed + 100, BLOCKSTATE_USED, 20); },
     "invalid directory, 1017 blocks remaining of 997 free, rebuild it with -r"},
};

// Supplies the sound image that the limit cases start from, so that each refusal can be put down
// to the one change made to it.
class DirectoryLimitTest : public DirectoryTest {
protected:
    // The sizes fit the chains: 40000 bytes need two blocks, 1000 need one, and 70000 need three,
    // the last holding 4464 bytes. With block 0 that makes 7 blocks used and 1017 of 1024
    // remaining, the numbers the expected messages quote.
    void MakeThreeFiles(CDirBlock& cDirBlock) {
        MakeEmptyDirectory(cDirBlock);
        AddFile(cDirBlock, "a", {1, 2}, 40000);
        AddFile(cDirBlock, "b", {3}, 1000);
        AddFile(cDirBlock, "c", {4, 5, 6}, 70000);
    }
};

// The control for the limit cases: the unbroken image must pass, or their refusals would prove
// nothing.
TEST_F(DirectoryLimitTest, SoundImagePasses) {
    MakeThreeFiles(Dir());
    SealDirectory(Dir());
    PokeDirectory(Dir());
    EXPECT_TRUE(m_pZelk->RxDirectory());
}

// Counters that promise less room than the table leaves (blocks marked in
// use that no file holds) cost room, not data: the directory is read and an
// upload finds the room the counters promise.
TEST_F(DirectoryLimitTest, CountersThatPromiseLessThanTheTableAreRead) {
    MakeThreeFiles(Dir());
    // Used becomes 7 + 1017 = 1024 and remaining 0. The two still add up to the available count,
    // so that rule holds, while the table goes on showing 1017 free blocks.
    Header().m_usCount32KBlockUsed += 1017;
    Header().m_usCount32KBlockRemaining -= 1017;
    SealDirectory(Dir());
    PokeDirectory(Dir());
    EXPECT_TRUE(m_pZelk->RxDirectory());
    std::string sPath = WriteHostFile("one.mp3", MakeBytes(1000));
    // A file of 1000 bytes needs one block. The table has free ones, but the counters say 0
    // remain, and the upload goes by the counters.
    EXPECT_FALSE(Upload(sPath));
    EXPECT_EQ(m_pZelk->GetErrorStr(), "not enough memory on device to upload '" + sPath + "'");
}

// A full directory of 60 files, read from the player, is sound; the same
// claiming a 61st is not.
TEST_F(DirectoryLimitTest, SixtyEntriesAreValidAndSixtyOneAreNot) {
    MakeEmptyDirectory(Dir());
    // File n takes the single block n, so blocks 1 to 60 are used and no two files share one.
    for (USHORT us = 1; us <= CDIRBLOCK_MAXENTRY; us++) AddFile(Dir(), ("f" + std::to_string(us)).c_str(), {us});
    CDirBlock cFull = Dir();
    SealDirectory(cFull);
    PokeDirectory(cFull);
    EXPECT_TRUE(m_pZelk->RxDirectory()) << m_pZelk->GetErrorStr();
    EXPECT_EQ(Header().m_usCountEntry, CDIRBLOCK_MAXENTRY);

    CDirBlock cOver = cFull;
    cOver.m_cDirHeader.m_usCountEntry = CDIRBLOCK_MAXENTRY + 1;
    // The count is part of the header, so the image is sealed again. Without that, the checksum
    // would refuse it before the count was looked at.
    SealDirectory(cOver);
    PokeDirectory(cOver);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    // A broken rule has its own error number, apart from the one for a wrong checksum, and its
    // message advises a rebuild instead of an initialize.
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RULES);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "invalid directory, 61 entries, rebuild it with -r");
}

// Each broken image is refused as corrupt with its checksums right, kept as
// received, and every operation on it stays inside the memory and the
// tables (the emulator reports any access outside the memory).
TEST_F(DirectoryLimitTest, BrokenLimitsAreCorruptAndTheImageStaysSafeToUse) {
    std::vector<UCHAR> aucHost = MakeBytes(40000);
    std::string sUpload = WriteHostFile("new.mp3", aucHost);
    for (const CLimitCase& c : g_acLimitCase) {
        SCOPED_TRACE(c.pszName);
        CDirBlock cBroken;
        MakeThreeFiles(cBroken);
        c.pfBreak(cBroken);
        // Sealing comes after the damage: the checksums are then right, and the limit check alone
        // can refuse the image.
        SealDirectory(cBroken);
        PokeDirectory(cBroken);
        EXPECT_FALSE(m_pZelk->RxDirectory());
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RULES);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), c.pszError);
        // The reader leaves the broken image in memory exactly as received, and that is why the
        // operations below have to cope with it.
        EXPECT_EQ(memcmp(&cBroken, &Dir(), sizeof(CDirBlock)), 0);

        for (const char* pszName : {"a", "b", "c"}) {
            // Each operation starts from the broken image again, since the one before may have
            // changed it.
            Dir() = cBroken;
            std::string sPath = PathOf(pszName);
            // Either result is accepted, because a breach in one file need not stop the download
            // of another. What counts is that a refused download leaves no file on the host.
            BOOL bResult = Download(sPath);
            if (!bResult) {
                EXPECT_NE(access(sPath.c_str(), F_OK), 0) << pszName;
            }
            // Removes a finished download so that the next case's check for a missing file doesn't
            // find this one.
            unlink(sPath.c_str());
            Dir() = cBroken;
            // RemoveFile takes a writable string, so the name is copied first.
            std::string sName = pszName;
            m_pZelk->RemoveFile(&sName[0]);
        }
        Dir() = cBroken;
        // The results of the upload and of the new order are not checked: depending on the breach
        // they may go either way. Staying inside the memory is what is tested, by the violation
        // count at the end of the case.
        m_pZelk->TxFile(&sUpload[0], nullptr);
        Dir() = cBroken;
        UINT auiOrder[] = {2, 1, 0};
        m_pZelk->SetFileOrder(auiOrder, 3);
        // Deleting all would store a directory derived from the broken one:
        // refused with the breach, the image untouched.
        Dir() = cBroken;
        EXPECT_FALSE(m_pZelk->RemoveAllFiles());
        EXPECT_STREQ(m_pZelk->GetErrorStr(), c.pszError);
        EXPECT_EQ(memcmp(&cBroken, &Dir(), sizeof(CDirBlock)), 0);
        // Read after the last operation, so one check covers the downloads, removals, upload and
        // reordering done on this image.
        EXPECT_EQ(m_pEmu->GetViolationCount(), 0u) << m_pEmu->GetLastViolation();
    }
}

TEST_F(DirectoryLimitTest, CardPositionsEndAtTheCardsCount) {
    UseCard();
    CDirBlock cBroken;
    MakeEmptyDirectory(cBroken, 512);
    // Position 600 would be valid in the internal memory of 1024 blocks, but the card ends at 511.
    // The limit therefore has to come from the selected memory and not from the table's 8192
    // places.
    AddFile(cBroken, "a", {1, 600}, 40000);
    SealDirectory(cBroken);
    PokeDirectory(cBroken, TRUE);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "invalid directory, block chain of file 1, rebuild it with -r");
    // The download checks the image again by itself: it is refused although the failed read left
    // the image in memory, and no host file is created.
    EXPECT_FALSE(Download(PathOf("a")));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RULES);
    EXPECT_TRUE(ListDir().empty());

    // A block-state table that claims the card's blocks are all taken while
    // the counters promise room: the upload takes no position beyond 511,
    // the image check refusing it before any.
    MakeEmptyDirectory(Dir(), 512);
    // The counters are left at 512 remaining while none of the card's 512 positions is free, so
    // the free-block rule is the one that breaks.
    memset(Dir().m_auc32KBlockUsed, BLOCKSTATE_USED, 512);
    std::string sPath = WriteHostFile("b.mp3", MakeBytes(1000));
    EXPECT_FALSE(Upload(sPath));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RULES);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "invalid directory, 512 blocks remaining of 0 free, rebuild it with -r");
}

TEST_F(DirectoryTest, LinkFailuresLeaveTheImage) {
    AddFile(Dir(), "a", {1});
    CDirBlock cBefore = Dir();
    // The fault holds from the start until ClearFault, so the read and the write below both run
    // out of retries.
    m_pEmu->SetFaultStopAcksAfter(0, -1);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RXBLOCKRETRY);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "too many retries for rx block");
    // Compared before the write is tried, because TxDirectory changes the image's time even when
    // the transfer fails.
    EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
    EXPECT_FALSE(m_pZelk->TxDirectory());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_TXBLOCKRETRY);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "too many retries for tx block");
    // The write stamps the image whether or not it got through.
    EXPECT_EQ(Header().m_lTimeLastUpdate, FS_TIME);
    m_pEmu->ClearFault();
    // Once the link works again, the same image can be written and read without any other repair.
    ASSERT_TRUE(m_pZelk->TxDirectory());
    EXPECT_TRUE(m_pZelk->RxDirectory());
}

// The scan runs on the smallest card, so that it stays quick.
class InitializeScanTest : public DirectoryTest {
protected:
    // Sets up a card with four unusable blocks: 5, 6 and 40 as bad, and 30 as stuck. The card is
    // selected and probed after Attach, so that the count of 64 is this card's.
    void SetUp() override {
        DirectoryTest::SetUp();
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = 0xEA;  // 64 blocks
        cOptions.auiBadExternal = {5, 6, 40};
        cOptions.auiStuck0External = {30};
        Attach(cOptions);
        m_pZelk->UseExternalFlash(TRUE);
        ASSERT_TRUE(m_pZelk->CheckPresent());
        ASSERT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, 64u);
        // An old file in the image gives Initialize something to clear; the tests expect an entry
        // count of 0 even when the scan doesn't finish.
        AddFile(Dir(), "old", {1, 2});
    }
    std::vector<UINT> BadMarks() {
        std::vector<UINT> aui;
        // Goes through the whole table and not just the card's 64 blocks, so a mark set beyond the
        // card's end would show up too.
        for (UINT ui = 0; ui < CDIRBLOCK_MAX32KBLOCK; ui++) {
            if (Dir().m_auc32KBlockUsed[ui] == BLOCKSTATE_BAD) aui.push_back(ui);
        }
        return aui;
    }
    // An empty directory whose counts agree with its marks.
    void ExpectEmptyAndConsistent(UINT uiCountBad) {
        // A bad block is counted twice, as bad and as used, and block 0 is not yet counted in an
        // empty directory. With 4 bad blocks that gives 4 used and 60 remaining of 64.
        EXPECT_EQ(Header().m_usCountEntry, 0);
        EXPECT_EQ(Header().m_usCount32KBlockAvailable, 64);
        EXPECT_EQ(Header().m_usCount32KBlockBad, uiCountBad);
        EXPECT_EQ(Header().m_usCount32KBlockUsed, uiCountBad);
        EXPECT_EQ(Header().m_usCount32KBlockRemaining, 64 - uiCountBad);
        EXPECT_EQ(Header().m_usVersion, 0x0100);
        EXPECT_TRUE(KeepsInvariants(Dir()));
    }
};

TEST_F(InitializeScanTest, ScanMarksBadBlocks) {
    CProgressLog::Reset();
    ASSERT_TRUE(m_pZelk->Initialize(TRUE, CProgressLog::Record));
    // Block 30 is stuck rather than listed as bad, and the scan must mark it all the same. The
    // marks are collected in rising order, hence 30 before 40.
    EXPECT_EQ(BadMarks(), (std::vector<UINT>{5, 6, 30, 40}));
    ExpectEmptyAndConsistent(4);
    // One call for each position from 1 to 63: block 0 holds the directory and is not part of the
    // reported scan.
    EXPECT_EQ(CProgressLog::Calls().size(), 63u);
}

TEST_F(InitializeScanTest, InterruptedScanLeavesAConsistentEmptyDirectory) {
    // Calls are made for positions 1, 2, ...: the tenth call stops before
    // position 10, after 5 and 6 were found bad.
    CProgressLog::Reset(10);
    // The marks found so far are kept and counted: 5 and 6 make 2 used and 62 remaining.
    EXPECT_FALSE(m_pZelk->Initialize(TRUE, CProgressLog::Record));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_INTERRUPTED);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "operation interrupted");
    EXPECT_EQ(BadMarks(), (std::vector<UINT>{5, 6}));
    // Positions the scan didn't reach stay free, even 30 and 40, which a full scan would have
    // marked.
    for (UINT ui = 10; ui < 64; ui++) ASSERT_EQ(Dir().m_auc32KBlockUsed[ui], BLOCKSTATE_FREE) << ui;
    ExpectEmptyAndConsistent(2);
}

TEST_F(InitializeScanTest, ScanStoppedByTheLinkLeavesAConsistentEmptyDirectory) {
    // Far enough into the scan to have passed the first bad blocks.
    m_pEmu->SetFaultStopAcksAfter(2000, -1);
    EXPECT_FALSE(m_pZelk->Initialize(TRUE, nullptr));
    // The link may break while a block is being written or while it is being read back, so both
    // retry errors are accepted.
    EXPECT_TRUE(m_pZelk->GetErrorID() == CZELK_ERROR_TXBLOCKRETRY || m_pZelk->GetErrorID() == CZELK_ERROR_RXBLOCKRETRY)
        << m_pZelk->GetErrorStr();
    std::vector<UINT> auiBad = BadMarks();
    EXPECT_FALSE(auiBad.empty());
    // How many blocks were marked depends on where the link stopped, so the counters are compared
    // with the marks actually found and not with a fixed number.
    ExpectEmptyAndConsistent(static_cast<UINT>(auiBad.size()));
}

}  // namespace
