// The cache of prepared files: its trim removes the files used longest ago
// first, keeps this run's, and a look-up counts as a use.
#include "zelk/audio/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/temp_dir.h"

namespace {

// The cache's name for digest number iDigest.
std::string CacheName(int iDigest) {
    char sz[16];
    snprintf(sz, sizeof(sz), "%08x", iDigest);
    return std::string(56, 'a') + sz + ".mp3";
}

class CacheTest : public ::testing::Test {
protected:
    // File iDigest of 1000 bytes, last used at second lTime.
    std::string Put(int iDigest, time_t lTime) {
        const std::string sPath = m_cDir / CacheName(iDigest);
        WriteFile(sPath, std::string(1000, 'x'));
        struct timespec acTime[2] = {{lTime, 0}, {lTime, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, sPath.c_str(), acTime, 0), 0);
        return sPath;
    }
    CTempDir m_cDir;
};

TEST_F(CacheTest, TheTrimRemovesTheLeastRecentlyUsedFirst) {
    // Written in another order than they were used.
    Put(3, 3000);
    Put(1, 1000);
    Put(4, 4000);
    Put(2, 2000);
    Put(5, 5000);
    CacheTrim(m_cDir.Path(), 2500, {});
    EXPECT_EQ(ListNames(m_cDir.Path()), std::vector<std::string>({CacheName(4), CacheName(5)}));
}

TEST_F(CacheTest, ThisRunsFilesAndALookedUpOneStay) {
    const std::string sKept = Put(1, 1000);
    const std::string sLookedUp = Put(2, 2000);
    Put(3, 3000);
    Put(4, 4000);
    ASSERT_TRUE(CacheLookUp(sLookedUp));
    CacheTrim(m_cDir.Path(), 2000, {sKept});
    EXPECT_EQ(ListNames(m_cDir.Path()), std::vector<std::string>({CacheName(1), CacheName(2)}));
}

TEST_F(CacheTest, OnlyTheCachesOwnFilesAreTouched) {
    Put(1, 1000);
    WriteFile(m_cDir / "notes.mp3", std::string(5000, 'n'));
    WriteFile(m_cDir / (std::string(64, 'g') + ".mp3"), std::string(5000, 'n'));
    CacheTrim(m_cDir.Path(), 0, {});
    EXPECT_EQ(ListNames(m_cDir.Path()), std::vector<std::string>({std::string(64, 'g') + ".mp3", "notes.mp3"}));
}

// A prepared file left half written (a run stopped before its commit) is
// the cache's own: cleared with the others, and it counts for the size.
TEST_F(CacheTest, AWritersLeftoverIsTheCachesOwn) {
    Put(1, 1000);
    WriteFile(m_cDir / ".zelk-4242-0.part", std::string(3000, 'h'));
    WriteFile(m_cDir / ".hidden", "n");
    CacheTrim(m_cDir.Path(), 1000, {m_cDir / CacheName(1)});
    EXPECT_EQ(ListNames(m_cDir.Path()), std::vector<std::string>({".hidden", CacheName(1)}));
    WriteFile(m_cDir / ".zelk-4242-1.part", "h");
    int iCount = 0;
    EXPECT_TRUE(CacheClear(m_cDir.Path(), iCount));
    EXPECT_EQ(iCount, 2);
    EXPECT_EQ(ListNames(m_cDir.Path()), std::vector<std::string>({".hidden"}));
}

}  // namespace
