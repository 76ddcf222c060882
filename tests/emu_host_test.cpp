// The host's own link code against the emulated player: the probe, block
// transfers, the bad-block scan and retries meet the player with no protocol
// violation, and the player holds what was sent.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "support/pattern.h"
#include "support/zelk_under_test.h"

namespace {

class CEmuHostTest : public CEmuTest {
protected:
    void SetUp() override { Start(CEmuOptions()); }
};

TEST_F(CEmuHostTest, ProbeFindsEachCardSize) {
    struct {
        int iCode;
        UINT uiCount;
    } acCase[] = {{0xEA, 64}, {0xE5, 128}, {0xE6, 256}, {0x73, 512}, {0x75, 1024}, {-1, 0}};
    for (const auto& c : acCase) {
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = c.iCode;
        Start(cOptions);
        std::vector<UCHAR> aucDir = MakeBytes(SIZE32KBLOCK, 1);
        m_pEmu->Poke32KBlock(FALSE, 0, aucDir.data());
        ASSERT_TRUE(m_pZelk->CheckPresent()) << c.iCode;
        EXPECT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, c.uiCount);
        std::vector<UCHAR> auc(32768);
        m_pEmu->Peek32KBlock(FALSE, 0, auc.data());
        EXPECT_EQ(auc, aucDir) << "block 0 holds its data again";
        ExpectNoViolation();
    }
}

TEST_F(CEmuHostTest, BlockTransfersStoreDataAndTrailers) {
    for (BOOL bExternal : {FALSE, TRUE}) {
        m_pZelk->UseExternalFlash(bExternal);
        std::vector<UCHAR> aucTx = MakeBytes(SIZE32KBLOCK, 300 + bExternal), aucRx(32768);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(aucTx.data(), 300, 300, 302));
        ASSERT_TRUE(m_pZelk->Rx32KBlock(aucRx.data(), 300));
        EXPECT_EQ(aucRx, aucTx);
        std::vector<UCHAR> aucPeek(32768);
        m_pEmu->Peek32KBlock(bExternal, 300, aucPeek.data());
        EXPECT_EQ(aucPeek, aucTx);
        // The trailer's chain fields (the last two bytes: previous block × 256).
        UCHAR auc16[16];
        m_pEmu->PeekSpare(bExternal, 300 * 64 + 17, auc16);
        EXPECT_EQ(auc16[14], 0x00);
        EXPECT_EQ(auc16[15], 0x2C);
        EXPECT_EQ(m_pEmu->GetEraseCount(bExternal, 300), bExternal ? 2u : 4u);
        EXPECT_EQ(m_pEmu->GetEraseCount(bExternal, 301), 0u);
    }
    EXPECT_TRUE(m_pZelk->IOOutro());
    ExpectNoViolation();
}

TEST_F(CEmuHostTest, ScanFindsBadBlocksOfBothKinds) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xEA;  // 64 blocks: a short scan
    cOptions.auiBadExternal = {5};
    cOptions.auiStuck0External = {9};
    Start(cOptions);
    m_pZelk->UseExternalFlash(TRUE);
    ASSERT_TRUE(m_pZelk->CheckPresent());
    memset(m_pZelk->m_cDirBlock.m_auc32KBlockUsed, 0xFF, sizeof(m_pZelk->m_cDirBlock.m_auc32KBlockUsed));
    ASSERT_TRUE(m_pZelk->MarkBadBlocks(nullptr));
    for (unsigned ui = 0; ui < 64; ui++)
        EXPECT_EQ(m_pZelk->m_cDirBlock.m_auc32KBlockUsed[ui], (ui == 5 || ui == 9) ? 0x0F : 0xFF) << ui;
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, 2);
    // Block 5 failed 0xAA and was not written again; block 9 went on to 0x55.
    EXPECT_EQ(m_pEmu->GetEraseCount(TRUE, 5), 2u);
    EXPECT_EQ(m_pEmu->GetEraseCount(TRUE, 9), 4u);
    ExpectNoViolation();
}

TEST_F(CEmuHostTest, LinkFaultIsRidOutByRetriesOrFailsTheTransfer) {
    struct {
        int64_t lFor;
        BOOL bResult;
    } acCase[] = {{2, TRUE}, {3, FALSE}, {-1, FALSE}};
    for (const auto& c : acCase) {
        Start(CEmuOptions());
        std::vector<UCHAR> aucTx = MakeBytes(SIZE32KBLOCK, 7), aucRx(32768);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(aucTx.data(), 1, 0, 0));
        m_pEmu->SetFaultStopAcksAfter(10, c.lFor);
        uint64_t ulStart = m_pEmu->GetVirtualMicros();
        EXPECT_EQ(m_pZelk->Rx32KBlock(aucRx.data(), 1), c.bResult) << c.lFor;
        if (c.bResult) {
            EXPECT_EQ(aucRx, aucTx);
        } else {
            EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RXBLOCKRETRY);
            // Three attempts, each a one-second wait and a one-second pause,
            // in virtual time.
            EXPECT_GE(m_pEmu->GetVirtualMicros() - ulStart, 6000000u);
        }
        ExpectNoViolation();
    }
}

}  // namespace
