// CZelk with its link and block-transfer members opened to the tests, and a
// fixture that binds one to a fresh scripted port.
#ifndef ZELK_TESTS_ZELK_UNDER_TEST_H
#define ZELK_TESTS_ZELK_UNDER_TEST_H

#include <gtest/gtest.h>

#include <memory>

#include "api/cio.h"
#include "emu/emuport.h"
#include "scripted_port.h"
#include "zelk/zelk.h"

class CZelkUnderTest : public CZelk {
public:
    using CZelk::GetDataByte;
    using CZelk::IOIntro;
    using CZelk::IOOutro;
    using CZelk::LogError;
    using CZelk::m_cDirBlock;
    using CZelk::m_uiCount32KBlockAvailableExternal;
    using CZelk::MarkBadBlocks;
    using CZelk::Rx32KBlock;
    using CZelk::Rx32KBlockRetry;
    using CZelk::SendCommandByte;
    using CZelk::SendDataByte;
    using CZelk::StatusReadDelay;
    using CZelk::Tx32KBlock;
    using CZelk::Tx32KBlockRetry;
    using CZelk::WaitAck;
    using CZelk::WaitInput;
};

class CScriptedPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pPort = InstallScriptedPort();
        m_pZelk.reset(new CZelkUnderTest);
        ASSERT_TRUE(m_pZelk->Set(0x378));
    }
    void TearDown() override {
        m_pZelk.reset();
        io_exit();
    }
    // Virtual milliseconds, read without moving the clock.
    uint64_t NowMs() const { return m_pPort->m_ulClockUs / 1000; }

    CScriptedPort* m_pPort = nullptr;
    std::unique_ptr<CZelkUnderTest> m_pZelk;
};

// The same with the small player behind the port; the accesses are not
// recorded unless a test asks for them.
class CFakePlayerTest : public CScriptedPortTest {
protected:
    void SetUp() override {
        CScriptedPortTest::SetUp();
        m_pPlayer.reset(new CFakePlayer(m_pPort));
        m_pPort->m_bRecord = false;
    }

    std::unique_ptr<CFakePlayer> m_pPlayer;
};

// CZelk on the emulated player, which judges every access it is sent.
class CEmuTest : public ::testing::Test {
protected:
    void Start(const CEmuOptions& cOptions) {
        std::unique_ptr<CEmuPort> pEmu = CEmuPort::CreateInMemory(cOptions);
        ASSERT_TRUE(pEmu);
        m_pEmu = pEmu.get();
        io_install(std::move(pEmu));
        m_pZelk.reset(new CZelkUnderTest);
        ASSERT_TRUE(m_pZelk->Set(0x378));
    }
    void TearDown() override {
        m_pZelk.reset();
        io_exit();
    }
    void ExpectNoViolation() { EXPECT_EQ(m_pEmu->GetViolationCount(), 0u) << m_pEmu->GetLastViolation(); }
    std::vector<UCHAR> Peek(BOOL bExternal, UINT uiPos32KBlock) {
        std::vector<UCHAR> auc(SIZE32KBLOCK);
        m_pEmu->Peek32KBlock(bExternal, uiPos32KBlock, auc.data());
        return auc;
    }

    CEmuPort* m_pEmu = nullptr;
    std::unique_ptr<CZelkUnderTest> m_pZelk;
};

#endif
