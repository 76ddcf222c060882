// The tests' temporary files stay under TMPDIR: the suite's leak check sees
// only files that are left with a name, so a file without a name in the
// system's /tmp (glibc's tmpfile()) would escape it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/capture.h"
#include "support/env_setting.h"
#include "support/temp_dir.h"

namespace {

// Where an open file descriptor's file lives, as the kernel names it.
std::string PathOfFd(int iFd) {
    char acPath[4096];
    ssize_t lLength = readlink(("/proc/self/fd/" + std::to_string(iFd)).c_str(), acPath, sizeof(acPath) - 1);
    return lLength < 0 ? std::string() : std::string(acPath, static_cast<size_t>(lLength));
}

class TempFilesTest : public ::testing::Test {
protected:
    CTempDir m_cTmpDir;
};

TEST_F(TempFilesTest, AFileWithoutANameLivesUnderTmpdir) {
    CEnvSetting cTmp("TMPDIR", m_cTmpDir.Path().c_str());
    int iFd = TempFile();
    EXPECT_EQ(PathOfFd(iFd).rfind(m_cTmpDir.Path() + "/", 0), 0u) << PathOfFd(iFd);
    close(iFd);
}

TEST_F(TempFilesTest, APrivateFolderLivesUnderTmpdir) {
    CEnvSetting cTmp("TMPDIR", m_cTmpDir.Path().c_str());
    CTempDir cInner;
    EXPECT_EQ(cInner.Path().rfind(m_cTmpDir.Path() + "/", 0), 0u) << cInner.Path();
}

TEST_F(TempFilesTest, WhatACaptureReadsGoesThroughAFileUnderTmpdir) {
    CEnvSetting cTmp("TMPDIR", m_cTmpDir.Path().c_str());
    std::string sWhere;
    std::string sOut = CaptureStdout([&] {
        sWhere = PathOfFd(fileno(stdout));
        printf("captured");
    });
    EXPECT_EQ(sOut, "captured");
    EXPECT_EQ(sWhere.rfind(m_cTmpDir.Path() + "/", 0), 0u) << sWhere;
}

TEST_F(TempFilesTest, ATmpdirThatNamesNoFolderStopsTheTestInsteadOfFallingBackToTmp) {
    const std::string sMissing = m_cTmpDir / "missing";
    CEnvSetting cTmp("TMPDIR", sMissing.c_str());
    EXPECT_DEATH(TempFile(), "no folder for temporary files: TMPDIR='" + sMissing + "'");
    EXPECT_DEATH(CTempDir(), "no folder for temporary files");
}

}  // namespace
