// The restore of a damaged block 0 from the host copy: only a copy whose
// every file is still on the player as it says, newest first, written back
// and then used as if it had been read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/dir_builder.h"
#include "support/fs_fixture.h"
#include "zelk/fs/dircheck.h"
#include "zelk/recovery/hostcopy.h"
#include "zelk/recovery/recovery.h"
#include "zelk/recovery/undo.h"

namespace {

class RestoreTest : public CFsEmuTest {
protected:
    void SetUp() override {
        CFsEmuTest::SetUp();
        ASSERT_TRUE(m_cState.Ok());
        setenv("XDG_STATE_HOME", m_cState.Path().c_str(), 1);
        m_cCopy.SetKeyPort(0x378);
        m_pZelk->SetWatch(&m_cRecovery);
        // Three blocks and one block, stored with their directory.
        m_aucA = MakeBytes(70000, 1);
        m_aucB = MakeBytes(20000, 2);
        ASSERT_TRUE(Upload(WriteHostFile("a.mp3", m_aucA)));
        ASSERT_TRUE(Upload(WriteHostFile("b.mp3", m_aucB)));
        ASSERT_TRUE(m_pZelk->TxDirectory());
        m_cStored = Dir();
    }
    void TearDown() override {
        unsetenv("XDG_STATE_HOME");
        CFsEmuTest::TearDown();
    }
    void PokeBlock0(const std::vector<UCHAR>& auc) { m_pEmu->Poke32KBlock(FALSE, 0, auc.data()); }
    // Block 0 as a run killed while writing it leaves it.
    enum { DAMAGE_PATTERN, DAMAGE_ERASED, DAMAGE_HALF, DAMAGE_BYTE };
    void Damage(int iDamage) {
        std::vector<UCHAR> auc = Peek(FALSE, 0);
        for (size_t ui = 0; ui < auc.size(); ui++) {
            if (iDamage == DAMAGE_PATTERN) auc[ui] = static_cast<UCHAR>(ui);
            if (iDamage == DAMAGE_ERASED || (iDamage == DAMAGE_HALF && ui >= 20 * 512)) auc[ui] = 0xFF;
        }
        if (iDamage == DAMAGE_BYTE) auc[9000] ^= 0x40;
        PokeBlock0(auc);
    }
    // Overwrites a data block of a file as another upload would.
    void Rewrite(UINT uiPos, UINT uiPrev, UINT uiNext, std::vector<UCHAR> auc) {
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), uiPos, uiPrev, uiNext));
        m_pZelk->IOOutro();
    }
    void ExpectRestored(const CDirBlock& cCopy) {
        long lTime = 0;
        EXPECT_TRUE(m_cRecovery.GetRestored(lTime));
        EXPECT_EQ(lTime, cCopy.m_cDirHeader.m_lTimeLastUpdate);
        // The copy is the image and block 0 again, stamped anew.
        EXPECT_EQ(memcmp(Dir().m_acDirEntry, cCopy.m_acDirEntry, SIZE32KBLOCK - sizeof(CDirHeader)), 0);
        EXPECT_EQ(memcmp(Peek(FALSE, 0).data(), &Dir(), SIZE32KBLOCK), 0);
        EXPECT_TRUE(m_pZelk->RxDirectory());
    }
    // bWatched: the recovery service was told of the read and did not
    // restore.
    void ExpectNotRestored(const std::vector<UCHAR>& aucReceived, BOOL bWatched = TRUE) {
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_CORRUPT);
        long lTime = 0;
        if (bWatched) {
            EXPECT_FALSE(m_cRecovery.GetRestored(lTime));
        }
        EXPECT_EQ(memcmp(&Dir(), aucReceived.data(), SIZE32KBLOCK), 0) << "the image is not the block as received";
        EXPECT_EQ(Peek(FALSE, 0), aucReceived) << "block 0 was written";
    }

    CTempDir m_cState;
    CHostCopy m_cCopy;
    CRecovery m_cRecovery{m_cCopy};
    std::vector<UCHAR> m_aucA, m_aucB;
    CDirBlock m_cStored;
};

TEST_F(RestoreTest, ADamagedBlock0ComesBackAndTheFilesDownload) {
    struct CCase {
        const char* pszName;
        int iDamage;
        const char* pszError;  // what the read alone would have reported
    };
    const CCase acCase[] = {
        {"the probe's pattern", DAMAGE_PATTERN, "invalid directory checksum, initialization recommended"},
        {"erased", DAMAGE_ERASED, "invalid directory checksum, initialization recommended"},
        {"half written", DAMAGE_HALF, "invalid directory checksum, initialization recommended"},
        {"one byte", DAMAGE_BYTE, "invalid directory checksum, initialization recommended"},
    };
    for (const CCase& c : acCase) {
        SCOPED_TRACE(c.pszName);
        // This host began a write of block 0 while the player held the
        // stored directory, and the write never completed.
        ASSERT_TRUE(m_cCopy.KeepBeforeWrite(&m_cStored, nullptr, FALSE));
        Damage(c.iDamage);
        ASSERT_TRUE(m_pZelk->RxDirectory()) << m_pZelk->GetErrorStr();
        ExpectRestored(m_cStored);
        mkdir(PathOf("back-a").c_str(), 0700);
        ASSERT_TRUE(Download(PathOf("back-a/a.mp3"))) << m_pZelk->GetErrorStr();
        EXPECT_EQ(ReadHostFile(PathOf("back-a/a.mp3")), m_aucA);
        // The restored directory takes edits like one read whole.
        char szName[] = "b.mp3";
        EXPECT_TRUE(m_pZelk->RemoveFile(szName)) << m_pZelk->GetErrorStr();
        ExpectNoViolation();
    }
    // Without a store the read reports the damage as before.
    m_pZelk->SetWatch(nullptr);
    Damage(DAMAGE_ERASED);
    std::vector<UCHAR> aucErased = Peek(FALSE, 0);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    EXPECT_STREQ(m_pZelk->GetErrorStr(), acCase[0].pszError);
    ExpectNotRestored(aucErased, FALSE);
}

TEST_F(RestoreTest, ACopyWhoseFilesAreNotAllThereIsNotRestored) {
    const CDirEntry& cA = m_cStored.m_acDirEntry[0];  // blocks 1, 2, 3
    const CDirEntry& cB = m_cStored.m_acDirEntry[1];  // block 4
    ASSERT_EQ(cA.m_usPos32KBlock, 1);
    ASSERT_EQ(cB.m_usPos32KBlock, 4);
    // The first block of a.mp3 with its first two words swapped: the same
    // checksum, other first bytes.
    std::vector<UCHAR> aucSwapped(m_aucA.begin(), m_aucA.begin() + SIZE32KBLOCK);
    std::swap_ranges(aucSwapped.begin(), aucSwapped.begin() + 2, aucSwapped.begin() + 2);
    ASSERT_NE(memcmp(aucSwapped.data(), m_aucA.data(), 4), 0);
    const std::vector<UCHAR> aucOther = MakeBytes(SIZE32KBLOCK, 7);
    struct CCase {
        const char* pszName;
        UINT uiPos, uiPrev, uiNext;          // the block rewritten, and the neighbours its trailer names
        const std::vector<UCHAR>* paucData;  // null: erased instead
    };
    const CCase acCase[] = {
        {"the same checksum, other first bytes", 1, CZELK_NOBLOCK, 2, &aucSwapped},
        {"the chain's last block naming a next one", 3, 2, 7, &aucOther},
        {"a middle block naming another previous one", 2, 5, 3, &aucOther},
        {"a one-block file's block taken by a longer chain", 4, CZELK_NOBLOCK, 5, &aucOther},
        {"a first block naming a previous one", 1, 9, 2, &aucOther},
        {"a block erased", 3, 0, 0, nullptr},
        // The scan's and the probe's writes name block 0 both ways.
        {"a block the scan tested", 4, 0, 0, &aucOther},
    };
    for (const CCase& c : acCase) {
        SCOPED_TRACE(c.pszName);
        // Each case on a new player with the files as stored.
        Attach(CEmuOptions());
        m_pZelk->SetWatch(&m_cRecovery);
        ASSERT_TRUE(Upload(PathOf("a.mp3")));
        ASSERT_TRUE(Upload(PathOf("b.mp3")));
        ASSERT_TRUE(m_pZelk->TxDirectory());
        ASSERT_EQ(memcmp(&Dir(), &m_cStored, sizeof(CDirBlock)), 0);
        if (c.paucData) {
            ASSERT_NO_FATAL_FAILURE(Rewrite(c.uiPos, c.uiPrev, c.uiNext, *c.paucData));
        } else {
            std::vector<UCHAR> aucErased(SIZE32KBLOCK, 0xFF);
            m_pEmu->Poke32KBlock(FALSE, c.uiPos, aucErased.data());
        }
        // The block as another upload would have left it; the stored
        // directory lost in a write of this host's.
        ASSERT_TRUE(m_cCopy.KeepBeforeWrite(&m_cStored, nullptr, FALSE));
        Damage(DAMAGE_ERASED);
        std::vector<UCHAR> aucErased = Peek(FALSE, 0);
        EXPECT_FALSE(m_pZelk->RxDirectory());
        ExpectNotRestored(aucErased);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "invalid directory checksum, initialization recommended");
        ExpectNoViolation();
    }
}

// Only the directory that the player held when this host's cut write
// began is taken, never an older one, and no copy at all for damage this
// host did not leave.
TEST_F(RestoreTest, OnlyTheDirectoryHeldWhenTheCutWriteBeganIsTaken) {
    ASSERT_TRUE(Upload(WriteHostFile("c.mp3", MakeBytes(5000, 4))));
    ASSERT_TRUE(m_pZelk->TxDirectory());
    ASSERT_EQ(m_cCopy.Load(FALSE).size(), 2u);
    const CDirBlock cWithC = Dir();

    // No write of this host's was cut: a flipped byte is not undone.
    Damage(DAMAGE_BYTE);
    std::vector<UCHAR> aucDamaged = Peek(FALSE, 0);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    ExpectNotRestored(aucDamaged);

    // The write was cut while the player held the directory with c, whose
    // block is then overwritten: that copy no longer fits, and the one
    // before it, which still would, is not taken either.
    const UINT uiPosC = cWithC.m_acDirEntry[2].m_usPos32KBlock;
    ASSERT_NO_FATAL_FAILURE(Rewrite(uiPosC, CZELK_NOBLOCK, CZELK_NOBLOCK, MakeBytes(SIZE32KBLOCK, 8)));
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(&cWithC, nullptr, FALSE));
    Damage(DAMAGE_PATTERN);
    aucDamaged = Peek(FALSE, 0);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    ExpectNotRestored(aucDamaged);
    ExpectNoViolation();
}

TEST_F(RestoreTest, AFailedLinkEndsTheRead) {
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(&m_cStored, nullptr, FALSE));
    // The link dies while the trailers are read: the read fails on the
    // link, not on the checksums, and block 0 stays as it was.
    Damage(DAMAGE_ERASED);
    std::vector<UCHAR> aucErased = Peek(FALSE, 0);
    // Block 0 (two acknowledgements a page), then one page of the check.
    m_pEmu->SetFaultStopAcksAfter(2 * 64 + 2, -1);
    EXPECT_FALSE(m_pZelk->RxDirectory());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RXBLOCKRETRY);
    m_pEmu->ClearFault();
    EXPECT_EQ(Peek(FALSE, 0), aucErased);
}

// The undo's directory: the kept files brought back in their order, the
// player's files beside them after, neither a file on their blocks nor one
// the same; the bad marks of both kept where no file holds them, the
// counts made anew and the directory sound.
TEST(MergeKeptTest, KeptFilesFirstThenThePlayersBesideThem) {
    CDirBlock cKept, cPlayer, cMerged;
    MakeEmptyDirectory(cKept);
    AddFile(cKept, "a.mp3", {1, 2});
    AddFile(cKept, "b.mp3", {3});
    AddFile(cKept, "e.mp3", {9});
    MarkBad(cKept, 8);
    MakeEmptyDirectory(cPlayer);
    AddFile(cPlayer, "c.mp3", {3, 4});  // over b, which does not come back
    AddFile(cPlayer, "a.mp3", {1, 2});  // a itself
    AddFile(cPlayer, "d.mp3", {5, 6});
    AddFile(cPlayer, "f.mp3", {9, 10});  // over e, which comes back
    MarkBad(cPlayer, 7);
    ASSERT_TRUE(MergeKept(cKept, {TRUE, FALSE, TRUE}, &cPlayer, CZELK_COUNT32KBLOCKINTERNAL, cMerged));
    std::vector<std::string> asName;
    for (UINT ui = 0; ui < GetCountSlot(cMerged); ui++) asName.push_back(cMerged.m_acDirEntry[ui].m_szName);
    EXPECT_EQ(asName, (std::vector<std::string>{"a.mp3", "e.mp3", "c.mp3", "d.mp3"}));
    EXPECT_EQ(cMerged.m_auc32KBlockUsed[7], BLOCKSTATE_BAD);
    EXPECT_EQ(cMerged.m_auc32KBlockUsed[8], BLOCKSTATE_BAD);
    EXPECT_EQ(cMerged.m_auc32KBlockUsed[10], BLOCKSTATE_FREE);
    EXPECT_EQ(cMerged.m_cDirHeader.m_usCount32KBlockBad, 2u);
    EXPECT_EQ(cMerged.m_cDirHeader.m_usCount32KBlockUsed, 1u + 2 + 1 + 2 + 2 + 2);
    EXPECT_TRUE(IsDirectorySound(cMerged, CZELK_COUNT32KBLOCKINTERNAL));
    // Without the player's directory, the kept files alone; over 60
    // entries, none.
    ASSERT_TRUE(MergeKept(cKept, {FALSE, TRUE, FALSE}, nullptr, CZELK_COUNT32KBLOCKINTERNAL, cMerged));
    EXPECT_EQ(GetCountSlot(cMerged), 1u);
    EXPECT_STREQ(cMerged.m_acDirEntry[0].m_szName, "b.mp3");
    CDirBlock cFull;
    MakeEmptyDirectory(cFull);
    for (USHORT us = 0; us < CDIRBLOCK_MAXENTRY; us++) AddFile(cFull, "g.mp3", {static_cast<USHORT>(100 + us)});
    EXPECT_FALSE(MergeKept(cKept, {TRUE, TRUE, TRUE}, &cFull, CZELK_COUNT32KBLOCKINTERNAL, cMerged));
}

}  // namespace
