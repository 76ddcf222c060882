// Fixtures that bind a device object (CZelkUnderTest) to a fresh scripted
// port, for tests that choose the status values themselves: the bare port,
// or the port with the small scripted player behind it. The emulator's
// fixture (support/emu_fixture.h) comes with this header too.
#ifndef ZELK_TESTS_ZELK_UNDER_TEST_H
#define ZELK_TESTS_ZELK_UNDER_TEST_H

#include <gtest/gtest.h>

#include <memory>

#include "api/cio.h"
#include "support/emu_fixture.h"
#include "support/scripted_port.h"
#include "support/zelk_access.h"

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

#endif
