// Fixtures for the device file system: a device object without a link for
// the edits, and one on a fresh emulated player with host files in a
// private directory and a fixed clock. The directory builders, the
// invariant check, the progress log and the data pattern they use live in
// support/ and come with this header.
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
#include "support/dir_builder.h"
#include "support/dir_invariants.h"
#include "support/emu_fixture.h"
#include "support/host_files.h"
#include "support/pattern.h"
#include "support/progress_log.h"
#include "support/temp_dir.h"
#include "support/zelk_access.h"
#include "zelk/fs/dircheck.h"
#include "zelk/zelk.h"

// The time every stamp of a test carries.
#define FS_TIME 946684800

inline time_t GetFsTime(time_t* pTime) {
    if (pTime) *pTime = FS_TIME;
    return FS_TIME;
}

// A device object without a link: for the edits.
class CFsImageTest : public ::testing::Test {
protected:
    CDirBlock& Dir() { return m_cZelk.m_cDirBlock; }
    CDirHeader& Header() { return m_cZelk.m_cDirBlock.m_cDirHeader; }

    CZelkUnderTest m_cZelk;
};

// A device object on a fresh emulated player, host files in a private
// directory, and a fixed clock.
class CFsEmuTest : public CEmuTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cDir.Ok());
        g_pfGetTime = GetFsTime;
        CProgressLog::Reset();
        Attach(CEmuOptions());
    }
    void TearDown() override {
        if (m_pEmu) ExpectNoViolation();
        Stop();
        g_pfGetTime = time;
        EXPECT_TRUE(m_cDir.Remove());
    }
    // A new player and device object; the directory image starts as
    // initialize leaves it for the internal memory.
    void Attach(const CEmuOptions& cOptions) {
        ASSERT_NO_FATAL_FAILURE(Start(cOptions));
        ASSERT_TRUE(m_pZelk->Initialize(FALSE, nullptr));
    }
    CDirBlock& Dir() { return m_pZelk->m_cDirBlock; }
    CDirHeader& Header() { return m_pZelk->m_cDirBlock.m_cDirHeader; }

    std::string PathOf(const std::string& sName) { return m_cDir / sName; }
    std::string WriteHostFile(const std::string& sName, const std::vector<UCHAR>& auc) {
        std::string sPath = PathOf(sName);
        FILE* fp = fopen(sPath.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        if (fp) {
            if (!auc.empty()) {
                EXPECT_EQ(fwrite(auc.data(), 1, auc.size(), fp), auc.size());
            }
            fclose(fp);
        }
        return sPath;
    }
    static std::vector<UCHAR> ReadHostFile(const std::string& sPath) {
        std::vector<UCHAR> auc;
        FILE* fp = fopen(sPath.c_str(), "rb");
        if (!fp) return auc;
        int i;
        while ((i = getc(fp)) != EOF) auc.push_back(static_cast<UCHAR>(i));
        fclose(fp);
        return auc;
    }
    // Names in the private directory, temporary copies included.
    std::vector<std::string> ListDir() { return ListNames(m_cDir.Path()); }

    BOOL Upload(const std::string& sPath, PFPROGRESS pfProgress = nullptr) {
        std::vector<char> acPath(sPath.begin(), sPath.end());
        acPath.push_back('\0');
        return m_pZelk->TxFile(acPath.data(), pfProgress);
    }
    BOOL Download(const std::string& sPath, PFPROGRESS pfProgress = nullptr) {
        std::vector<char> acPath(sPath.begin(), sPath.end());
        acPath.push_back('\0');
        return m_pZelk->RxFile(acPath.data(), pfProgress);
    }
    CTempDir m_cDir;
};

#endif
