// The writer of host files that replace another whole: the file is whole
// or the old one stays, no new file is left either way, and the rename is
// flushed with the folder after the file itself.
#include "zelk/fs/hostwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "support/host_files.h"
#include "support/temp_dir.h"

namespace {

// What the writer flushed, in order: a folder or not, and which inode.
std::vector<std::pair<bool, ino_t>> g_acFlushed;
int g_iFailFlushOfFile = 0;  // the errno that the flush of a file fails with; 0: none

int RecordFlush(int iFd) {
    struct stat cStat;
    if (fstat(iFd, &cStat) != 0) return -1;
    g_acFlushed.push_back({S_ISDIR(cStat.st_mode), cStat.st_ino});
    if (!S_ISDIR(cStat.st_mode) && g_iFailFlushOfFile != 0) {
        errno = g_iFailFlushOfFile;
        return -1;
    }
    return 0;
}

ino_t InodeOf(const std::string& sPath) {
    struct stat cStat;
    return stat(sPath.c_str(), &cStat) == 0 ? cStat.st_ino : 0;
}

class HostWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cDir.Ok());
        m_pfSync = g_pfSyncHostFile;
        g_pfSyncHostFile = RecordFlush;
        g_acFlushed.clear();
        g_iFailFlushOfFile = 0;
    }
    void TearDown() override { g_pfSyncHostFile = m_pfSync; }
    std::string Target() const { return m_cDir / "song.mp3"; }
    CTempDir m_cDir;
    int (*m_pfSync)(int) = nullptr;
};

TEST_F(HostWriterTest, CommitPutsTheWholeFileInPlaceThenFlushesTheFolder) {
    WriteFile(Target(), "old");
    {
        CHostWriter cWriter;
        ASSERT_TRUE(cWriter.Open(Target(), 0600));
        ASSERT_TRUE(cWriter.Write("xxxxmiddle", 10));
        ASSERT_TRUE(cWriter.Write(" end", 4));
        ASSERT_TRUE(cWriter.WriteAt("head", 4, 0));
        // Nothing replaced before the commit.
        EXPECT_EQ(ReadFile(Target()), "old");
        ASSERT_TRUE(cWriter.Commit());
    }
    EXPECT_EQ(ReadFile(Target()), "headmiddle end");
    EXPECT_EQ(ListNames(m_cDir.Path()), std::vector<std::string>({"song.mp3"}));
    struct stat cStat;
    ASSERT_EQ(stat(Target().c_str(), &cStat), 0);
    EXPECT_EQ(cStat.st_mode & 0777, 0600u);
    // The file that was written, then the folder that holds its name.
    ASSERT_EQ(g_acFlushed.size(), 2u);
    EXPECT_EQ(g_acFlushed[0], std::make_pair(false, InodeOf(Target())));
    EXPECT_EQ(g_acFlushed[1], std::make_pair(true, InodeOf(m_cDir.Path())));
}

TEST_F(HostWriterTest, AFailureKeepsTheOldFileAndLeavesNoNewOne) {
    const struct {
        const char* pszWhat;
        BOOL bFailFlush;    // the file's flush fails with EIO
        BOOL bFolderThere;  // a folder with a file in it takes the name: the rename fails
        BOOL bCommit;       // FALSE: the writer goes without a commit
        int iErrno;         // what Commit reports
    } acCase[] = {
        {"flush fails", TRUE, FALSE, TRUE, EIO},
        {"rename fails", FALSE, TRUE, TRUE, EISDIR},
        {"no commit", FALSE, FALSE, FALSE, 0},
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszWhat);
        CTempDir cDir;
        const std::string sTarget = cDir / "song.mp3";
        if (c.bFolderThere) {
            ASSERT_TRUE(std::filesystem::create_directory(sTarget));
            WriteFile(sTarget + "/inside", "old");
        } else {
            WriteFile(sTarget, "old");
        }
        g_acFlushed.clear();
        g_iFailFlushOfFile = c.bFailFlush ? EIO : 0;
        {
            CHostWriter cWriter;
            ASSERT_TRUE(cWriter.Open(sTarget, 0600));
            ASSERT_TRUE(cWriter.Write("new", 3));
            if (c.bCommit) {
                EXPECT_FALSE(cWriter.Commit());
                EXPECT_EQ(errno, c.iErrno);
            }
        }
        if (c.bFolderThere)
            EXPECT_EQ(ReadFile(sTarget + "/inside"), "old");
        else
            EXPECT_EQ(ReadFile(sTarget), "old");
        EXPECT_EQ(ListNames(cDir.Path()), std::vector<std::string>({"song.mp3"}));
        // A folder is flushed only for a name that changed.
        for (const auto& cFlushed : g_acFlushed) EXPECT_FALSE(cFlushed.first);
    }
}

TEST_F(HostWriterTest, NoNewFileWhereTheFolderIsMissing) {
    CHostWriter cWriter;
    EXPECT_FALSE(cWriter.Open(m_cDir / "missing/song.mp3", 0600));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(ListNames(m_cDir.Path()).empty());
}

TEST(HostWriterName, TheNewFilesNameIsKnownAndNoOther) {
    const struct {
        const char* pszName;
        BOOL bTemp;
    } acCase[] = {
        {".zelk-1234-0.part", TRUE},   {".zelk-1-99.part", TRUE},  {".zelk-1234-0.part~", FALSE},
        {"zelk-1234-0.part", FALSE},   {".zelk-1234.part", FALSE}, {".zelk-a-0.part", FALSE},
        {".zelk-1234-0.parts", FALSE}, {"song.mp3", FALSE},        {"", FALSE},
    };
    for (const auto& c : acCase) EXPECT_EQ(IsHostWriterTemp(c.pszName), c.bTemp) << c.pszName;
}

}  // namespace
