// File download on the emulated player: round trips, chain order, and what
// the host path holds after each way a download can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs_fixture.h"

namespace {

class DownloadTest : public CFsEmuTest {
protected:
    // A file stored on the player by hand: its blocks poked along the
    // chain, its entry added to the image.
    void StoreFile(const char* pszName, const std::vector<UCHAR>& auc, const std::vector<USHORT>& ausChain) {
        for (size_t ui = 0; ui < ausChain.size(); ui++) {
            std::vector<UCHAR> aucBlock(SIZE32KBLOCK, 0);
            size_t uiFrom = ui * SIZE32KBLOCK;
            std::copy(auc.begin() + uiFrom, auc.begin() + std::min(auc.size(), uiFrom + SIZE32KBLOCK),
                      aucBlock.begin());
            m_pEmu->Poke32KBlock(FALSE, ausChain[ui], aucBlock.data());
        }
        AddFile(Dir(), pszName, ausChain, static_cast<int32_t>(auc.size()));
    }
    // The host path is as it was: the old bytes, or still missing; and no
    // partial copy lies beside it.
    void ExpectUntouched(const std::string& sPath, const std::vector<UCHAR>* paucOld) {
        if (paucOld) {
            EXPECT_EQ(ReadHostFile(sPath), *paucOld);
        } else {
            EXPECT_NE(access(sPath.c_str(), F_OK), 0);
        }
        for (const std::string& sName : ListDir()) EXPECT_EQ(sName.find(".zelk"), std::string::npos) << sName;
    }
    UINT ModeOf(const std::string& sPath) {
        struct stat cStat;
        EXPECT_EQ(stat(sPath.c_str(), &cStat), 0);
        return cStat.st_mode & 07777;
    }
};

TEST_F(DownloadTest, RoundTripsOfSizesOnAndOffBlockBounds) {
    UINT uiSeed = 20;
    for (size_t uiSize : {4, 5, 32768, 65536, 65537, 70000}) {
        std::vector<UCHAR> auc = MakeBytes(uiSize, uiSeed++);
        std::string sName = "f" + std::to_string(uiSize);
        ASSERT_TRUE(Upload(WriteHostFile(sName + ".src", auc))) << uiSize;
        std::string sCopy = PathOf(sName + ".src");
        ASSERT_EQ(rename(sCopy.c_str(), PathOf("orig").c_str()), 0);
        ASSERT_TRUE(Download(sCopy)) << m_pZelk->GetErrorStr();
        EXPECT_EQ(ReadHostFile(sCopy), auc) << uiSize;
    }
    // Sizes the upload refuses, stored by hand.
    StoreFile("one", MakeBytes(1, 7), {30});
    StoreFile("three", MakeBytes(3, 8), {31});
    ASSERT_TRUE(Download(PathOf("one")));
    EXPECT_EQ(ReadHostFile(PathOf("one")), MakeBytes(1, 7));
    ASSERT_TRUE(Download(PathOf("three")));
    EXPECT_EQ(ReadHostFile(PathOf("three")), MakeBytes(3, 8));
}

TEST_F(DownloadTest, ReadsInChainOrderWithProgress) {
    std::vector<UCHAR> auc = MakeBytes(70000, 3);
    StoreFile("song.mp3", auc, {4, 1, 3});
    CProgressLog::Reset();
    ASSERT_TRUE(Download(PathOf("song.mp3"), CProgressLog::Record));
    EXPECT_EQ(ReadHostFile(PathOf("song.mp3")), auc);
    EXPECT_EQ(CProgressLog::Calls(), (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
    // The image is only read.
    CDirBlock cBefore = Dir();
    ASSERT_TRUE(Download(PathOf("song.mp3")));
    EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
}

TEST_F(DownloadTest, BaseNameSelectsAndTheLowerSlotWins) {
    StoreFile("song.mp3", MakeBytes(100, 1), {1});
    StoreFile("song.mp3", MakeBytes(100, 2), {2});
    ASSERT_EQ(mkdir(PathOf("mp3Files").c_str(), 0700), 0);
    ASSERT_TRUE(Download(PathOf("mp3Files/song.mp3")));
    EXPECT_EQ(ReadHostFile(PathOf("mp3Files/song.mp3")), MakeBytes(100, 1));
}

TEST_F(DownloadTest, MissingFileLeavesTheHostFile) {
    StoreFile("song.mp3", MakeBytes(100), {1});
    std::vector<UCHAR> aucOld = MakeBytes(50, 9);
    std::string sPath = WriteHostFile("Song.mp3", aucOld);
    EXPECT_FALSE(Download(sPath));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_FILENOTFOUND);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "file 'Song.mp3' not present on device");
    ExpectUntouched(sPath, &aucOld);
}

TEST_F(DownloadTest, UnwritableTargetsFailToOpen) {
    StoreFile("song.mp3", MakeBytes(100), {1});
    std::vector<std::string> asPath = {PathOf("missing/song.mp3")};
    ASSERT_EQ(mkdir(PathOf("song.mp3").c_str(), 0700), 0);  // a directory in the way
    asPath.push_back(PathOf("song.mp3"));
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir(PathOf("ro").c_str(), 0500), 0);
        asPath.push_back(PathOf("ro/song.mp3"));
    }
    for (const std::string& sPath : asPath) {
        EXPECT_FALSE(Download(sPath)) << sPath;
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_OPEN);
        EXPECT_EQ(m_pZelk->GetErrorStr(), "unable to open '" + sPath + "' for write");
    }
    chmod(PathOf("ro").c_str(), 0700);
}

// A failed download leaves the host path as it was, whether a file was
// there or not.
TEST_F(DownloadTest, FailuresKeepTheHostPathAsItWas) {
    StoreFile("song.mp3", MakeBytes(100000, 4), {1, 2, 3, 4});
    std::vector<UCHAR> aucOld = MakeBytes(500, 5);
    for (BOOL bExisting : {FALSE, TRUE}) {
        SCOPED_TRACE(bExisting ? "existing" : "missing");
        std::string sPath = PathOf("song.mp3");
        unlink(sPath.c_str());
        if (bExisting) WriteHostFile("song.mp3", aucOld);
        const std::vector<UCHAR>* paucOld = bExisting ? &aucOld : nullptr;

        for (size_t uiStopAt : {1, 3}) {
            CProgressLog::Reset(uiStopAt);
            EXPECT_FALSE(Download(sPath, CProgressLog::Record));
            EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_INTERRUPTED);
            EXPECT_STREQ(m_pZelk->GetErrorStr(), "operation interrupted");
            ExpectUntouched(sPath, paucOld);
        }
        // The link dies after the first block.
        m_pEmu->SetFaultStopAcksAfter(200, -1);
        EXPECT_FALSE(Download(sPath));
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_RXBLOCKRETRY);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "too many retries for rx block");
        m_pEmu->ClearFault();
        ExpectUntouched(sPath, paucOld);
    }
}

TEST_F(DownloadTest, ANewFileGetsPlainCreatePermissionsAnExistingOneKeepsItsOwn) {
    std::vector<UCHAR> auc = MakeBytes(40000, 6);
    StoreFile("song.mp3", auc, {1, 2});
    for (mode_t uiUmask : {022, 077, 002}) {
        std::string sPath = PathOf("song.mp3");
        unlink(sPath.c_str());
        mode_t uiOld = umask(uiUmask);
        BOOL bResult = Download(sPath);
        umask(uiOld);
        ASSERT_TRUE(bResult);
        EXPECT_EQ(ReadHostFile(sPath), auc);
        EXPECT_EQ(ModeOf(sPath), 0666u & ~uiUmask) << std::oct << uiUmask;
    }
    // A private file stays private, whatever the umask.
    std::string sPath = WriteHostFile("song.mp3", MakeBytes(90000, 7));
    ASSERT_EQ(chmod(sPath.c_str(), 0600), 0);
    mode_t uiOld = umask(002);
    BOOL bResult = Download(sPath);
    umask(uiOld);
    ASSERT_TRUE(bResult);
    EXPECT_EQ(ReadHostFile(sPath), auc);
    EXPECT_EQ(ModeOf(sPath), 0600u);
    ExpectUntouched(sPath, &auc);
}

TEST_F(DownloadTest, ADanglingLinkGetsTheFileItNames) {
    std::vector<UCHAR> auc = MakeBytes(40000, 6);
    StoreFile("song.mp3", auc, {1, 2});
    ASSERT_EQ(mkdir(PathOf("real").c_str(), 0700), 0);
    // song.mp3 -> middle -> real/new, which does not exist yet.
    ASSERT_EQ(symlink("real/new", PathOf("middle").c_str()), 0);
    ASSERT_EQ(symlink("middle", PathOf("song.mp3").c_str()), 0);
    ASSERT_TRUE(Download(PathOf("song.mp3")));
    struct stat cStat;
    ASSERT_EQ(lstat(PathOf("song.mp3").c_str(), &cStat), 0);
    EXPECT_TRUE(S_ISLNK(cStat.st_mode));
    ASSERT_EQ(lstat(PathOf("middle").c_str(), &cStat), 0);
    EXPECT_TRUE(S_ISLNK(cStat.st_mode));
    EXPECT_EQ(ReadHostFile(PathOf("real/new")), auc);
}

TEST_F(DownloadTest, ThroughASymbolicLinkTheFileItNamesIsReplaced) {
    std::vector<UCHAR> auc = MakeBytes(40000, 6);
    StoreFile("song.mp3", auc, {1, 2});
    ASSERT_EQ(mkdir(PathOf("real").c_str(), 0700), 0);
    WriteHostFile("real/target", MakeBytes(10));
    ASSERT_EQ(symlink("real/target", PathOf("song.mp3").c_str()), 0);
    ASSERT_TRUE(Download(PathOf("song.mp3")));
    struct stat cStat;
    ASSERT_EQ(lstat(PathOf("song.mp3").c_str(), &cStat), 0);
    EXPECT_TRUE(S_ISLNK(cStat.st_mode));
    EXPECT_EQ(ReadHostFile(PathOf("real/target")), auc);
}

TEST_F(DownloadTest, DevicesAreWrittenInPlace) {
    StoreFile("full", MakeBytes(40000), {1, 2});
    StoreFile("null", MakeBytes(40000), {3, 4});
    char szFull[] = "/dev/full";
    EXPECT_FALSE(m_pZelk->RxFile(szFull, nullptr));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_WRITE);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "error writing to file '/dev/full'");
    char szNull[] = "/dev/null";
    EXPECT_TRUE(m_pZelk->RxFile(szNull, nullptr));
    EXPECT_TRUE(ListDir().empty());
}

TEST_F(DownloadTest, AFifoIsWrittenInPlace) {
    std::vector<UCHAR> auc = MakeBytes(70000, 8);
    StoreFile("pipe", auc, {1, 2, 3});
    std::string sPath = PathOf("pipe");
    ASSERT_EQ(mkfifo(sPath.c_str(), 0600), 0);
    std::vector<UCHAR> aucRead;
    std::thread cReader([&]() { aucRead = ReadHostFile(sPath); });
    BOOL bResult = Download(sPath);
    cReader.join();
    EXPECT_TRUE(bResult);
    EXPECT_EQ(aucRead, auc);
    EXPECT_EQ(ListDir(), std::vector<std::string>{"pipe"});
}

}  // namespace
