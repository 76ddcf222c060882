// File download on the emulated player: round trips, chain order, and what
// the host path holds after each way a download can fail.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fs_fixture.h"

namespace {

class DownloadTest : public CFsEmuTest {
protected:
    // A file stored on the player by hand: its blocks written along the
    // chain with their trailers, as an upload writes them, and its entry
    // added to the image.
    void StoreFile(const char* pszName, const std::vector<UCHAR>& auc, const std::vector<USHORT>& ausChain) {
        for (size_t ui = 0; ui < ausChain.size(); ui++) {
            std::vector<UCHAR> aucBlock(SIZE32KBLOCK, 0);
            size_t uiFrom = ui * SIZE32KBLOCK;
            std::copy(auc.begin() + uiFrom, auc.begin() + std::min(auc.size(), uiFrom + SIZE32KBLOCK),
                      aucBlock.begin());
            ASSERT_TRUE(m_pZelk->Tx32KBlock(aucBlock.data(), ausChain[ui], ui == 0 ? CZELK_NOBLOCK : ausChain[ui - 1],
                                            ui + 1 == ausChain.size() ? CZELK_NOBLOCK : ausChain[ui + 1]));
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
    // The download made by a user whom the file permissions bind: as root,
    // in a child that is user USER for good (real and effective ids, so
    // that neither access() nor open() lets root through). TRUE when it
    // succeeded; else the error id it recorded in iError.
    static const uid_t USER = 65534;
    BOOL DownloadAsUser(const std::string& sPath, int& iError) {
        iError = -1;
        if (geteuid() != 0) {
            if (Download(sPath)) return TRUE;
            iError = m_pZelk->GetErrorID();
            return FALSE;
        }
        fflush(nullptr);
        pid_t iPid = fork();
        if (iPid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0) _exit(99);
            _exit(Download(sPath) ? 100 : m_pZelk->GetErrorID());
        }
        int iStatus = 0;
        if (iPid < 0 || waitpid(iPid, &iStatus, 0) != iPid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) == 99)
            return FALSE;
        if (WEXITSTATUS(iStatus) == 100) return TRUE;
        iError = WEXITSTATUS(iStatus);
        return FALSE;
    }
    // The fixture's folder, open to the user of DownloadAsUser.
    void LetUserIn() {
        if (geteuid() == 0) {
            EXPECT_EQ(chmod(m_cDir.Path().c_str(), 0755), 0);
        }
    }
    // A folder of the fixture's that the user of DownloadAsUser may write into.
    std::string UserFolder(const std::string& sName) {
        LetUserIn();
        const std::string sPath = PathOf(sName);
        EXPECT_EQ(mkdir(sPath.c_str(), 0755), 0);
        GiveToUser(sPath);
        return sPath;
    }
    // A file or folder of the fixture's made the user's of DownloadAsUser.
    void GiveToUser(const std::string& sPath) {
        if (geteuid() == 0) {
            EXPECT_EQ(chown(sPath.c_str(), USER, USER), 0);
        }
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

// The name itself is replaced, as install(1) does: a symbolic link at the
// target (one planted in a folder that others can write) becomes the copy,
// and the file it named, existing or not yet, is never written.
TEST_F(DownloadTest, ASymbolicLinkAtTheTargetIsReplacedNotFollowed) {
    std::vector<UCHAR> auc = MakeBytes(40000, 6);
    StoreFile("song.mp3", auc, {1, 2});
    ASSERT_EQ(mkdir(PathOf("real").c_str(), 0700), 0);
    WriteHostFile("real/target", MakeBytes(10));
    const std::vector<UCHAR> aucOld = ReadHostFile(PathOf("real/target"));
    // song.mp3 -> real/target; song.mp3 -> middle -> real/new, which does
    // not exist yet.
    struct {
        std::vector<std::pair<std::string, std::string>> asLink;  // name, what it names
        std::string sNamed;
    } acCases[] = {
        {{{"song.mp3", "real/target"}}, "real/target"},
        {{{"middle", "real/new"}, {"song.mp3", "middle"}}, "real/new"},
    };
    for (const auto& cCase : acCases) {
        for (const auto& c : cCase.asLink) ASSERT_EQ(symlink(c.second.c_str(), PathOf(c.first).c_str()), 0);
        ASSERT_TRUE(Download(PathOf("song.mp3")));
        struct stat cStat;
        ASSERT_EQ(lstat(PathOf("song.mp3").c_str(), &cStat), 0);
        EXPECT_TRUE(S_ISREG(cStat.st_mode)) << cCase.sNamed;
        EXPECT_EQ(ReadHostFile(PathOf("song.mp3")), auc);
        EXPECT_EQ(ReadHostFile(PathOf("real/target")), aucOld);
        EXPECT_NE(access(PathOf("real/new").c_str(), F_OK), 0) << cCase.sNamed;
        for (const auto& c : cCase.asLink) unlink(PathOf(c.first).c_str());
    }
}

// A symbolic link is replaced by a new file: the file it names lends it
// neither its write check (a read-only file, which the user may not write,
// is no reason to refuse) nor its mode.
TEST_F(DownloadTest, ALinkTakesNeitherTheWriteCheckNorTheModeOfItsTarget) {
    std::vector<UCHAR> auc = MakeBytes(40000, 8);
    StoreFile("song.mp3", auc, {1, 2});
    const std::string sFolder = UserFolder("user");
    ASSERT_EQ(mkdir(PathOf("real").c_str(), 0755), 0);
    const std::vector<UCHAR> aucOld = MakeBytes(10, 9);
    // The read-only one fails a write check; the user's own ones pass it
    // and would lend their mode.
    struct {
        const char* pszTarget;
        mode_t uiMode;
        BOOL bUsers;
    } acCase[] = {{"real/readonly", 0444, FALSE}, {"real/program", 0755, TRUE}, {"real/private", 0600, TRUE}};
    for (const auto& cCase : acCase) {
        SCOPED_TRACE(cCase.pszTarget);
        const std::string sTarget = WriteHostFile(cCase.pszTarget, aucOld);
        ASSERT_EQ(chmod(sTarget.c_str(), cCase.uiMode), 0);
        if (cCase.bUsers) GiveToUser(sTarget);
        const std::string sLink = sFolder + "/song.mp3";
        ASSERT_EQ(symlink(sTarget.c_str(), sLink.c_str()), 0);
        mode_t uiUmask = umask(022);
        int iError = -1;
        BOOL bResult = DownloadAsUser(sLink, iError);
        umask(uiUmask);
        EXPECT_TRUE(bResult) << "error " << iError;
        struct stat cStat;
        ASSERT_EQ(lstat(sLink.c_str(), &cStat), 0);
        EXPECT_TRUE(S_ISREG(cStat.st_mode));
        EXPECT_EQ(cStat.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadHostFile(sLink), auc);
        EXPECT_EQ(ReadHostFile(sTarget), aucOld);
        EXPECT_EQ(ModeOf(sTarget), static_cast<UINT>(cCase.uiMode));
        unlink(sLink.c_str());
    }
}

// A folder that takes no new file: a file there that the user may write is
// written in place (the same file, its mode kept); one the user may not
// write, or a missing one, fails as before and stays as it was.
TEST_F(DownloadTest, AFolderThatTakesNoNewFileIsWrittenInPlace) {
    std::vector<UCHAR> auc = MakeBytes(70000, 10);
    StoreFile("song.mp3", auc, {1, 2, 3});
    const std::string sFolder = PathOf("ro");
    ASSERT_EQ(mkdir(sFolder.c_str(), 0755), 0);
    const std::vector<UCHAR> aucOld = MakeBytes(100, 11);
    const std::string sWritable = WriteHostFile("ro/song.mp3", aucOld);
    ASSERT_EQ(chmod(sWritable.c_str(), 0640), 0);
    GiveToUser(sWritable);
    struct stat cBefore;
    ASSERT_EQ(stat(sWritable.c_str(), &cBefore), 0);
    LetUserIn();
    ASSERT_EQ(chmod(sFolder.c_str(), 0555), 0);

    int iError = -1;
    ASSERT_TRUE(DownloadAsUser(sWritable, iError)) << "error " << iError;
    struct stat cAfter;
    ASSERT_EQ(stat(sWritable.c_str(), &cAfter), 0);
    EXPECT_EQ(cAfter.st_ino, cBefore.st_ino) << "not written in place";
    EXPECT_EQ(cAfter.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadHostFile(sWritable), auc);
    EXPECT_EQ(ListNames(sFolder), std::vector<std::string>{"song.mp3"});

    // Not the user's to write: refused, untouched.
    ASSERT_EQ(chmod(sWritable.c_str(), 0440), 0);
    EXPECT_FALSE(DownloadAsUser(sWritable, iError));
    EXPECT_EQ(iError, CZELK_ERROR_OPEN);
    EXPECT_EQ(ReadHostFile(sWritable), auc);
    // Missing: there is nothing to write in place.
    ASSERT_EQ(chmod(sFolder.c_str(), 0755), 0);
    ASSERT_EQ(unlink(sWritable.c_str()), 0);
    ASSERT_EQ(chmod(sFolder.c_str(), 0555), 0);
    EXPECT_FALSE(DownloadAsUser(sWritable, iError));
    EXPECT_EQ(iError, CZELK_ERROR_OPEN);
    EXPECT_TRUE(ListNames(sFolder).empty());
    chmod(sFolder.c_str(), 0755);
}

// Reads iFd until end of file or until no byte came for 10 s.
std::vector<UCHAR> Drain(int iFd, size_t uiWant) {
    std::vector<UCHAR> auc;
    UCHAR acBuf[4096];
    while (auc.size() < uiWant) {
        pollfd cPoll = {iFd, POLLIN, 0};
        if (poll(&cPoll, 1, 10000) <= 0) break;
        ssize_t l = read(iFd, acBuf, sizeof(acBuf));
        if (l == 0 || (l < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (l > 0) auc.insert(auc.end(), acBuf, acBuf + l);
    }
    return auc;
}

// A reader that gave up makes the download's write fail, not the test end.
class CNoSigpipe {
public:
    CNoSigpipe() { sigaction(SIGPIPE, &m_cIgnore, &m_cSaved); }
    ~CNoSigpipe() { sigaction(SIGPIPE, &m_cSaved, nullptr); }

private:
    struct sigaction m_cIgnore = {};
    struct sigaction m_cSaved = {};
};

// The same kind of device as the target, still there.
bool StillDevice(const std::string& sPath, dev_t uiRdev) {
    struct stat cStat;
    return lstat(sPath.c_str(), &cStat) == 0 && S_ISCHR(cStat.st_mode) && cStat.st_rdev == uiRdev;
}

// The devices are the fixture's own, so that a download that wrongly
// replaced its target replaces only them: as root, nodes of the memory
// devices full (1:7) and null (1:3) in the private folder; otherwise the
// terminal end of a pseudo-terminal for the written device, and the system's
// /dev/full, which a user cannot replace, for the failing one.
TEST_F(DownloadTest, DevicesAreWrittenInPlace) {
    const bool bRoot = geteuid() == 0;
    std::string sFull = "/dev/full";
    std::string sWritten;
    int iMaster = -1;
    int iTerminal = -1;
    if (bRoot) {
        sFull = PathOf("full");
        sWritten = PathOf("null");
        ASSERT_EQ(mknod(sFull.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
        ASSERT_EQ(mknod(sWritten.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    } else {
        iMaster = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(iMaster, 0);
        ASSERT_EQ(grantpt(iMaster), 0);
        ASSERT_EQ(unlockpt(iMaster), 0);
        sWritten = ptsname(iMaster);
        // Raw, so that the bytes arrive as written.
        iTerminal = open(sWritten.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(iTerminal, 0);
        termios cTerm;
        ASSERT_EQ(tcgetattr(iTerminal, &cTerm), 0);
        cfmakeraw(&cTerm);
        ASSERT_EQ(tcsetattr(iTerminal, TCSANOW, &cTerm), 0);
    }
    struct stat cFull, cWritten;
    ASSERT_EQ(stat(sFull.c_str(), &cFull), 0);
    ASSERT_EQ(stat(sWritten.c_str(), &cWritten), 0);
    const std::vector<UCHAR> auc = MakeBytes(40000, 5);
    const std::string sNameWritten = sWritten.substr(sWritten.rfind('/') + 1);
    StoreFile("full", MakeBytes(40000), {1, 2});
    StoreFile(sNameWritten.c_str(), auc, {3, 4});

    EXPECT_FALSE(Download(sFull));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_WRITE);
    EXPECT_EQ(std::string(m_pZelk->GetErrorStr()), "error writing to file '" + sFull + "'");
    EXPECT_TRUE(StillDevice(sFull, cFull.st_rdev));

    std::vector<UCHAR> aucRead;
    {
        CNoSigpipe cNoSigpipe;
        std::thread cReader;
        if (iMaster >= 0) cReader = std::thread([&]() { aucRead = Drain(iMaster, auc.size()); });
        EXPECT_TRUE(Download(sWritten)) << m_pZelk->GetErrorStr();
        if (cReader.joinable()) cReader.join();
    }
    EXPECT_TRUE(StillDevice(sWritten, cWritten.st_rdev));
    if (iMaster >= 0) {
        EXPECT_EQ(aucRead, auc);
        close(iTerminal);
        close(iMaster);
    }
    // Nothing was made beside the targets.
    const std::vector<std::string> asExpected =
        bRoot ? std::vector<std::string>{"full", "null"} : std::vector<std::string>{};
    EXPECT_EQ(ListDir(), asExpected);
}

TEST_F(DownloadTest, AFifoIsWrittenInPlace) {
    std::vector<UCHAR> auc = MakeBytes(70000, 8);
    StoreFile("pipe", auc, {1, 2, 3});
    std::string sPath = PathOf("pipe");
    ASSERT_EQ(mkfifo(sPath.c_str(), 0600), 0);
    // Opened for reading before the download, without waiting for a writer:
    // the download's open never blocks, and each read waits at most 10 s,
    // also when the download never writes.
    int iFd = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(iFd, 0);
    std::vector<UCHAR> aucRead;
    BOOL bResult = FALSE;
    {
        CNoSigpipe cNoSigpipe;
        std::thread cReader([&]() {
            aucRead = Drain(iFd, auc.size() + 1);
            close(iFd);
        });
        bResult = Download(sPath);
        cReader.join();
    }
    EXPECT_TRUE(bResult);
    EXPECT_EQ(aucRead, auc);
    EXPECT_EQ(ListDir(), std::vector<std::string>{"pipe"});
}

}  // namespace
