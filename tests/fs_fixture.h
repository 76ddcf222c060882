// The device file system under test: CZelk with its directory image and
// helpers opened, directory images built by hand, the invariants a
// directory must keep, host files in a private directory, and an emulated
// player behind the port.
#ifndef ZELK_TESTS_FS_FIXTURE_H
#define ZELK_TESTS_FS_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "support/host_files.h"
#include "support/pattern.h"
#include "support/temp_dir.h"
#include "zelk/dircheck.h"
#include "zelk/zelk.h"

// Widens access to protected parts of the device class, so that tests can call the checksum and
// block search code directly and edit the directory image in place. The builders below work on any
// such image: MakeEmptyDirectory comes first, then AddFile and MarkBad keep marks, links and
// counts in step, and SealDirectory comes last because it sums up the finished bytes.
// KeepsInvariants then judges an image from its contents alone, however it came about. The two
// fixtures supply the image, one from a bare device object, the other from one initialized against
// an emulated player.
class CZelkFs : public CZelk {
public:
    using CZelk::CalculateChecksum1;
    using CZelk::CalculateChecksum2;
    using CZelk::FindFirstFree32KBlock;
    using CZelk::LogError;
    using CZelk::m_cDirBlock;
    using CZelk::m_uiCount32KBlockAvailableExternal;
};

// The time every stamp of a test carries.
#define FS_TIME 946684800

// Follows the contract of time(), result also stored through a non-null pointer, so it can take
// the place of time in g_pfGetTime.
inline time_t GetFsTime(time_t* pTime) {
    if (pTime) *pTime = FS_TIME;
    return FS_TIME;
}

// Progress calls as seen, and the call (1-based) that answers FALSE.
struct CProgressLog {
    // Function-local statics give one log for the whole program, which outlives a single test. A
    // test that counts calls has to start from Reset.
    static std::vector<std::pair<int, int>>& Calls() {
        static std::vector<std::pair<int, int>> s_aiCall;
        return s_aiCall;
    }
    static size_t& StopAt() {
        static size_t s_uiStopAt = 0;
        return s_uiStopAt;
    }
    static void Reset(size_t uiStopAt = 0) {
        Calls().clear();
        StopAt() = uiStopAt;
    }
    static BOOL Record(int iPos, int iCount) {
        Calls().push_back({iPos, iCount});
        // The call is logged before the comparison, so the size is its own 1-based number. With
        // Reset(3), calls 1 and 2 answer TRUE, call 3 FALSE, and a fourth would answer TRUE again.
        // The default 0 never matches, as the size is at least 1 here.
        return Calls().size() != StopAt();
    }
};

// An empty directory of a memory of uiCount32KBlock blocks, as initialize
// leaves it.
inline void MakeEmptyDirectory(CDirBlock& cDirBlock, UINT uiCount32KBlock = CZELK_COUNT32KBLOCKINTERNAL) {
    memset(&cDirBlock, 0, sizeof(cDirBlock));
    cDirBlock.m_cDirHeader.m_usVersion = 0x0100;
    cDirBlock.m_cDirHeader.m_usCount32KBlockAvailable = static_cast<USHORT>(uiCount32KBlock);
    cDirBlock.m_cDirHeader.m_usCount32KBlockRemaining = static_cast<USHORT>(uiCount32KBlock);
    // Marks every position free, also those at or beyond uiCount32KBlock, because KeepsInvariants
    // accepts no other state there.
    memset(cDirBlock.m_auc32KBlockUsed, BLOCKSTATE_FREE, sizeof(cDirBlock.m_auc32KBlockUsed));
}

// Appends a file on the given chain of positions with consistent counts,
// reserving block 0 with the first file.
inline CDirEntry& AddFile(CDirBlock& cDirBlock, const char* pszName, const std::vector<USHORT>& ausChain,
                          int32_t lSize = -1) {
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    // Block 0 counts as used but belongs to no file. On an empty memory of N blocks, a first file
    // of 3 blocks thus leaves Used at 4 and Remaining at N - 4; a second file adds only its own
    // blocks.
    if (cDirHeader.m_usCountEntry == 0 && cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE) {
        cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
        cDirHeader.m_usCount32KBlockUsed += 1;
        cDirHeader.m_usCount32KBlockRemaining -= 1;
    }
    CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[cDirHeader.m_usCountEntry];
    memset(&cDirEntry, 0, sizeof(cDirEntry));
    // The default size leaves the last block 100 bytes short of full: two positions give 2 *
    // SIZE32KBLOCK - 100. An empty chain needs an explicit lSize of 0, since the default would
    // come out as -100.
    if (lSize < 0) lSize = static_cast<int32_t>(ausChain.size() * SIZE32KBLOCK - 100);
    cDirEntry.m_usPos32KBlock = ausChain.empty() ? 0 : ausChain[0];
    cDirEntry.m_usCount32KBlock = static_cast<USHORT>(ausChain.size());
    cDirEntry.m_usSize32KMod = static_cast<USHORT>(lSize % SIZE32KBLOCK);
    cDirEntry.m_lSize = lSize;
    snprintf(cDirEntry.m_szName, sizeof(cDirEntry.m_szName), "%s", pszName);
    for (size_t ui = 0; ui < ausChain.size(); ui++) {
        cDirBlock.m_auc32KBlockUsed[ausChain[ui]] = BLOCKSTATE_USED;
        // Each position links to the next and the last holds 0, which can serve as the end mark
        // because block 0 is never part of a chain. For {5, 9, 7}: entry 5 holds 9, entry 9 holds
        // 7, entry 7 holds 0.
        cDirBlock.m_ausFAT[ausChain[ui]] = ui + 1 < ausChain.size() ? ausChain[ui + 1] : 0;
    }
    cDirHeader.m_usCountEntry += 1;
    cDirHeader.m_usCount32KBlockUsed += static_cast<USHORT>(ausChain.size());
    cDirHeader.m_usCount32KBlockRemaining -= static_cast<USHORT>(ausChain.size());
    // The reference points into the image, so a test can alter single fields of the new entry
    // afterwards.
    return cDirEntry;
}

// A bad block counts under Bad and under Used as well, which is why Remaining drops too. The
// position must still be free, or it would be counted as used twice.
inline void MarkBad(CDirBlock& cDirBlock, USHORT usPos) {
    cDirBlock.m_auc32KBlockUsed[usPos] = BLOCKSTATE_BAD;
    cDirBlock.m_cDirHeader.m_usCount32KBlockBad += 1;
    cDirBlock.m_cDirHeader.m_usCount32KBlockUsed += 1;
    cDirBlock.m_cDirHeader.m_usCount32KBlockRemaining -= 1;
}

// Stores both checksums as the writer does, so the image passes a read.
inline void SealDirectory(CDirBlock& cDirBlock) {
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    const UCHAR* puc = reinterpret_cast<const UCHAR*>(&cDirBlock);
    // This sum covers everything behind the header but is stored inside the header, so it has to
    // be in place before the header is summed.
    cDirHeader.m_usChecksum2 =
        static_cast<USHORT>(ChecksumWords(puc + sizeof(CDirHeader), (sizeof(CDirBlock) - sizeof(CDirHeader)) / 2, 0));
    // The field lies within the range it protects, so it is summed as zero. Any later change to
    // the image calls for sealing again.
    cDirHeader.m_usChecksum1 = 0;
    cDirHeader.m_usChecksum1 = static_cast<USHORT>(ChecksumWords(&cDirHeader, sizeof(CDirHeader) / 2, 0));
}

// The invariants every directory this system produces keeps.
inline ::testing::AssertionResult KeepsInvariants(const CDirBlock& cDirBlock) {
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    UINT uiCountEntry = cDirHeader.m_usCountEntry;
    if (uiCountEntry > CDIRBLOCK_MAXENTRY) return ::testing::AssertionFailure() << uiCountEntry << " entries";
    // Slot that owns each position, -1 for none. It exposes a position shared by two chains during
    // the walk, and one marked used without a file afterwards.
    std::vector<int> aiOwner(CDIRBLOCK_MAX32KBLOCK, -1);
    UINT uiSumBlocks = 0;
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        UINT uiCount = cDirEntry.m_usCount32KBlock;
        int32_t lSize = cDirEntry.m_lSize;
        // The block count is the size rounded up: 0 bytes take no block, 1 byte takes one, and
        // exactly SIZE32KBLOCK bytes take one with a remainder of 0.
        if (uiCount != static_cast<UINT>((lSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK) ||
            cDirEntry.m_usSize32KMod != lSize % SIZE32KBLOCK)
            return ::testing::AssertionFailure() << "counts of slot " << ui << " disagree with its size";
        if (!memchr(cDirEntry.m_szName, '\0', sizeof(cDirEntry.m_szName)))
            return ::testing::AssertionFailure() << "name of slot " << ui << " not terminated";
        UINT uiPos = cDirEntry.m_usPos32KBlock;
        // Bounded by the count rather than by the end mark, so a circular chain cannot loop
        // forever; it fails when it meets a position it already owns.
        for (UINT uiB = 0; uiB < uiCount; uiB++) {
            // Tested before the position is used as an index. Reaching 0 here means the chain
            // ended before its count was used up.
            if (uiPos == 0 || uiPos >= cDirHeader.m_usCount32KBlockAvailable)
                return ::testing::AssertionFailure() << "slot " << ui << " chain reaches position " << uiPos;
            if (aiOwner[uiPos] != -1)
                return ::testing::AssertionFailure()
                       << "position " << uiPos << " in slots " << aiOwner[uiPos] << " and " << ui;
            if (cDirBlock.m_auc32KBlockUsed[uiPos] != BLOCKSTATE_USED)
                return ::testing::AssertionFailure() << "position " << uiPos << " of slot " << ui << " not marked";
            aiOwner[uiPos] = static_cast<int>(ui);
            UINT uiNext = cDirBlock.m_ausFAT[uiPos];
            if (uiB == uiCount - 1 && uiNext != 0)
                return ::testing::AssertionFailure() << "slot " << ui << " chain longer than its count";
            uiPos = uiNext;
        }
        uiSumBlocks += uiCount;
    }
    UINT uiBad = 0, uiUsedMarks = 0;
    for (UINT uiPos = 0; uiPos < CDIRBLOCK_MAX32KBLOCK; uiPos++) {
        UCHAR uc = cDirBlock.m_auc32KBlockUsed[uiPos];
        if (uc == BLOCKSTATE_BAD) uiBad++;
        if (uc != BLOCKSTATE_FREE && uiPos >= cDirHeader.m_usCount32KBlockAvailable)
            return ::testing::AssertionFailure() << "position " << uiPos << " beyond the memory not free";
        // Position 0 is left out because it has no owning slot and would look leaked; its
        // reservation is checked separately below.
        if (uc == BLOCKSTATE_USED && uiPos != 0) {
            uiUsedMarks++;
            if (aiOwner[uiPos] == -1) return ::testing::AssertionFailure() << "position " << uiPos << " leaked";
        }
        if (uc != BLOCKSTATE_FREE && uc != BLOCKSTATE_USED && uc != BLOCKSTATE_BAD)
            return ::testing::AssertionFailure() << "position " << uiPos << " state " << static_cast<int>(uc);
    }
    BOOL bReserved = cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_USED;
    if (uiCountEntry == 0 && bReserved) return ::testing::AssertionFailure() << "block 0 reserved with no file";
    if (uiCountEntry > 0 && !bReserved) return ::testing::AssertionFailure() << "block 0 free with files";
    if (cDirHeader.m_usCount32KBlockBad != uiBad)
        return ::testing::AssertionFailure() << "Bad " << cDirHeader.m_usCount32KBlockBad << ", marks " << uiBad;
    // One bad block, the reserved block and a file of 3 blocks make 1 + 1 + 3 = 5.
    UINT uiUsed = uiBad + (bReserved ? 1 : 0) + uiSumBlocks;
    if (cDirHeader.m_usCount32KBlockUsed != uiUsed)
        return ::testing::AssertionFailure() << "Used " << cDirHeader.m_usCount32KBlockUsed << ", expected " << uiUsed;
    if (cDirHeader.m_usCount32KBlockRemaining + cDirHeader.m_usCount32KBlockUsed !=
        cDirHeader.m_usCount32KBlockAvailable)
        return ::testing::AssertionFailure() << "Remaining " << cDirHeader.m_usCount32KBlockRemaining;
    return ::testing::AssertionSuccess();
}

// A device object without a link: for the edits.
class CFsImageTest : public ::testing::Test {
protected:
    CDirBlock& Dir() { return m_cZelk.m_cDirBlock; }
    CDirHeader& Header() { return m_cZelk.m_cDirBlock.m_cDirHeader; }

    CZelkFs m_cZelk;
};

// A device object on a fresh emulated player, host files in a private
// directory, and a fixed clock.
class CFsEmuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cDir.Ok());
        // Set before Attach, so the fixed clock already applies while the device object is created
        // and initialized.
        g_pfGetTime = GetFsTime;
        CProgressLog::Reset();
        Attach(CEmuOptions());
    }
    void TearDown() override {
        // Still null when SetUp failed before a player existed, as TearDown runs even then. The
        // violations are read first because the player belongs to the port layer, which is shut
        // down below.
        if (m_pEmu) {
            EXPECT_EQ(m_pEmu->GetViolationCount(), 0u) << m_pEmu->GetLastViolation();
        }
        m_pZelk.reset();
        io_exit();
        g_pfGetTime = time;
        EXPECT_TRUE(m_cDir.Remove());
    }
    // A new player and device object; the directory image starts as
    // initialize leaves it for the internal memory.
    void Attach(const CEmuOptions& cOptions) {
        // The device object goes before the port it talks through, here and in TearDown. A test
        // may call Attach again for a player with other options; references from Dir() or Header()
        // taken earlier are then invalid.
        m_pZelk.reset();
        io_exit();
        std::unique_ptr<CEmuPort> pEmu = CEmuPort::CreateInMemory(cOptions);
        ASSERT_NE(pEmu, nullptr);
        // Taken before the move, which leaves pEmu null. From then on m_pEmu only observes and
        // must not be deleted.
        m_pEmu = pEmu.get();
        io_install(std::move(pEmu));
        m_pZelk.reset(new CZelkFs);
        ASSERT_TRUE(m_pZelk->Set(0x378));
        ASSERT_TRUE(m_pZelk->Initialize(FALSE, nullptr));
    }
    CDirBlock& Dir() { return m_pZelk->m_cDirBlock; }
    CDirHeader& Header() { return m_pZelk->m_cDirBlock.m_cDirHeader; }

    std::string PathOf(const std::string& sName) { return m_cDir / sName; }
    std::string WriteHostFile(const std::string& sName, const std::vector<UCHAR>& auc) {
        std::string sPath = PathOf(sName);
        FILE* fp = fopen(sPath.c_str(), "wb");
        // EXPECT rather than ASSERT, since the fatal form needs a function returning void. The
        // path is returned even if writing failed.
        EXPECT_NE(fp, nullptr);
        if (fp) {
            if (!auc.empty()) {
                EXPECT_EQ(fwrite(auc.data(), 1, auc.size(), fp), auc.size());
            }
            fclose(fp);
        }
        return sPath;
    }
    // A file that cannot be opened gives the same empty result as an empty file; ListDir can tell
    // whether the name exists.
    static std::vector<UCHAR> ReadHostFile(const std::string& sPath) {
        std::vector<UCHAR> auc;
        FILE* fp = fopen(sPath.c_str(), "rb");
        if (!fp) return auc;
        // An int keeps a data byte of 255 distinct from EOF.
        int i;
        while ((i = getc(fp)) != EOF) auc.push_back(static_cast<UCHAR>(i));
        fclose(fp);
        return auc;
    }
    // Names in the private directory, temporary copies included.
    std::vector<std::string> ListDir() { return ListNames(m_cDir.Path()); }

    BOOL Upload(const std::string& sPath, PFPROGRESS pfProgress = nullptr) {
        // TxFile gets a writable, terminated copy, so the caller's string stays as it is. The
        // buffer lives only until the call returns.
        std::vector<char> acPath(sPath.begin(), sPath.end());
        acPath.push_back('\0');
        return m_pZelk->TxFile(acPath.data(), pfProgress);
    }
    BOOL Download(const std::string& sPath, PFPROGRESS pfProgress = nullptr) {
        std::vector<char> acPath(sPath.begin(), sPath.end());
        acPath.push_back('\0');
        return m_pZelk->RxFile(acPath.data(), pfProgress);
    }
    // Reads the emulated memory directly instead of through the device object, so a test can
    // compare what arrived independently of the download code.
    std::vector<UCHAR> PlayerBlock(UINT uiPos32KBlock, BOOL bExternal = FALSE) {
        std::vector<UCHAR> auc(SIZE32KBLOCK);
        m_pEmu->Peek32KBlock(bExternal, uiPos32KBlock, auc.data());
        return auc;
    }
    CTempDir m_cDir;
    CEmuPort* m_pEmu = nullptr;
    std::unique_ptr<CZelkFs> m_pZelk;
};

#endif
