// The fixture for tests of the host code against the emulated player, which
// judges every access it is sent: Start() binds a fresh in-memory player
// with the given options and a device object (m_pZelk) set to it; m_pEmu
// gives the player's test access, m_pRecorder (when asked for) what crossed
// the link. Use this one whenever the emulator models what the test needs;
// the scripted port (zelk_under_test.h) is for tests that must choose the
// status values themselves.
#ifndef ZELK_TESTS_SUPPORT_EMU_FIXTURE_H
#define ZELK_TESTS_SUPPORT_EMU_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "port/backend.h"
#include "support/recording_port.h"
#include "support/zelk_access.h"

class CEmuTest : public ::testing::Test {
protected:
    // Replaces any player and device object of an earlier Start. With
    // bRecord, every register access is kept in m_pRecorder->m_acAccess.
    void Start(const CEmuOptions& cOptions, BOOL bRecord = FALSE) {
        Stop();
        std::unique_ptr<CEmuPort> pEmu = CEmuPort::CreateInMemory(cOptions);
        ASSERT_TRUE(pEmu);
        m_pEmu = pEmu.get();
        if (bRecord) {
            std::unique_ptr<CRecordingPort> pRecorder(new CRecordingPort(std::move(pEmu)));
            m_pRecorder = pRecorder.get();
            io_install(std::move(pRecorder));
        } else {
            io_install(std::move(pEmu));
        }
        m_pZelk.reset(new CZelkUnderTest);
        ASSERT_TRUE(m_pZelk->Set(0x378));
    }
    void Stop() {
        m_pZelk.reset();
        io_exit();
        m_pEmu = nullptr;
        m_pRecorder = nullptr;
    }
    void TearDown() override { Stop(); }

    void ExpectNoViolation() {
        ASSERT_TRUE(m_pEmu);
        EXPECT_EQ(m_pEmu->GetViolationCount(), 0u) << m_pEmu->GetLastViolation();
    }
    // A 32 KB block as stored, read past the protocol.
    std::vector<UCHAR> Peek(BOOL bExternal, UINT uiPos32KBlock) {
        std::vector<UCHAR> auc(SIZE32KBLOCK);
        m_pEmu->Peek32KBlock(bExternal, uiPos32KBlock, auc.data());
        return auc;
    }

    CEmuPort* m_pEmu = nullptr;             // owned by the port layer until Stop
    CRecordingPort* m_pRecorder = nullptr;  // the same, when recording
    std::unique_ptr<CZelkUnderTest> m_pZelk;
};

#endif
