// A work buffer that cannot be had: every operation that needs one reports
// "new failed" and returns before it sends anything or changes what it
// would have changed. The test binary's nothrow array allocation can be
// told to fail at its n-th call from now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace {

// 0: never fail; n: the n-th nothrow array allocation from now fails.
int g_iFailNothrowArrayAt = 0;

}  // namespace

// As the standard one, but fails on request. The allocation itself is the
// throwing operator new[], so the usual operator delete[] frees it.
void* operator new[](std::size_t uiSize, const std::nothrow_t&) noexcept {
    if (g_iFailNothrowArrayAt > 0 && --g_iFailNothrowArrayAt == 0) return nullptr;
    try {
        return ::operator new[](uiSize);
    } catch (...) {
        return nullptr;
    }
}

namespace {

class AllocTest : public CFsEmuTest {
protected:
    void TearDown() override {
        g_iFailNothrowArrayAt = 0;
        CFsEmuTest::TearDown();
    }
};

struct CAllocCase {
    const char* pszName;
    int iFailAt;  // which of the operation's buffers is refused
    std::function<BOOL()> pfRun;
    // The block-0 read of the probe comes before its second buffer.
    BOOL bSendsFirst;
};

TEST_F(AllocTest, EveryWorkBufferReportsNewFailedAndLeavesThingsAsTheyWere) {
    // A file on the player to download and a host file to upload.
    std::string sUpload = WriteHostFile("up.mp3", MakeBytes(40000));
    ASSERT_TRUE(Upload(WriteHostFile("down.mp3", MakeBytes(5000))));
    ASSERT_TRUE(m_pZelk->TxDirectory());
    std::string sDownload = PathOf("down.mp3");
    ASSERT_EQ(remove(sDownload.c_str()), 0);

    const CAllocCase acCase[] = {
        {"probe, first buffer", 1, [this]() { return m_pZelk->CheckPresent(); }, FALSE},
        {"probe, second buffer", 2, [this]() { return m_pZelk->CheckPresent(); }, TRUE},
        {"directory read", 1, [this]() { return m_pZelk->RxDirectory(); }, FALSE},
        {"directory write", 1, [this]() { return m_pZelk->TxDirectory(); }, FALSE},
        {"bad-block scan", 1, [this]() { return m_pZelk->MarkBadBlocks(nullptr); }, FALSE},
        {"upload", 1, [&]() { return Upload(sUpload); }, FALSE},
        {"download", 1, [&]() { return Download(sDownload); }, FALSE},
    };
    for (const CAllocCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszName);
        CDirBlock cBefore = Dir();
        std::vector<UCHAR> aucBlock0 = Peek(FALSE, 0);
        uint64_t ulAcks = m_pEmu->GetAckCount();
        uint64_t ulErases0 = m_pEmu->GetEraseCount(FALSE, 0);
        g_iFailNothrowArrayAt = cCase.iFailAt;
        BOOL bResult = cCase.pfRun();
        g_iFailNothrowArrayAt = 0;
        EXPECT_FALSE(bResult);
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_ALLOC);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "new failed");
        EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
        EXPECT_EQ(Peek(FALSE, 0), aucBlock0);
        EXPECT_EQ(m_pEmu->GetEraseCount(FALSE, 0), ulErases0);
        if (cCase.bSendsFirst)
            EXPECT_GT(m_pEmu->GetAckCount(), ulAcks);
        else
            EXPECT_EQ(m_pEmu->GetAckCount(), ulAcks);
        // No host file is made for a download that cannot start.
        EXPECT_EQ(ListDir(), std::vector<std::string>{"up.mp3"});
        // Whatever failed, the next operation has its buffers again.
        EXPECT_TRUE(m_pZelk->RxDirectory());
    }
}

}  // namespace
