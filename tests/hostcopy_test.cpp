// The host copy store: where the copies live, which player they belong to,
// how many generations stay, and that a copy that cannot be kept is one
// warning and nothing worse.
#include "zelk/recovery/hostcopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/capture.h"
#include "support/emu_fixture.h"
#include "support/run_program.h"
#include "zelk/fs/dircheck.h"

namespace {

// Sets an environment variable for one test and puts it back after.
class CEnvSetting {
public:
    CEnvSetting(const char* pszName, const char* pszValue) : m_sName(pszName) {
        const char* psz = getenv(pszName);
        m_bHad = psz != nullptr;
        if (psz) m_sOld = psz;
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~CEnvSetting() {
        if (m_bHad)
            setenv(m_sName.c_str(), m_sOld.c_str(), 1);
        else
            unsetenv(m_sName.c_str());
    }

private:
    std::string m_sName, m_sOld;
    bool m_bHad;
};

// A directory block that differs from the others by its seed.
std::unique_ptr<CDirBlock> MakeDir(unsigned uiSeed) {
    std::unique_ptr<CDirBlock> p(new CDirBlock);
    std::string s = Pattern(sizeof(CDirBlock), uiSeed);
    memcpy(p.get(), s.data(), sizeof(CDirBlock));
    return p;
}

bool Same(const CDirBlock& c1, const CDirBlock& c2) { return memcmp(&c1, &c2, sizeof(CDirBlock)) == 0; }

class HostCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cDir.Ok());
        WriteFile(Image(), "an image\n");
        ASSERT_TRUE(m_cCopy.SetKeyImage(Image().c_str()));
    }
    std::string Image() const { return m_cDir / "player.img"; }
    std::string State() const { return m_cDir / "state"; }

    CTempDir m_cDir;
    CEnvSetting m_cState{"XDG_STATE_HOME", (m_cDir / "state").c_str()};
    CHostCopy m_cCopy;
};

TEST_F(HostCopyTest, KeepsTheNewestGenerationsFirstAndSkipsARepeat) {
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
    const unsigned uiCount = HOSTCOPY_GENERATIONS + 2;
    for (unsigned ui = 1; ui <= uiCount; ui++) {
        ASSERT_TRUE(m_cCopy.Keep(*MakeDir(ui), FALSE, TRUE));
        // The same directory again (a run that only reads) adds nothing.
        ASSERT_TRUE(m_cCopy.Keep(*MakeDir(ui), FALSE, TRUE));
    }
    auto apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
    for (size_t ui = 0; ui < apc.size(); ui++) EXPECT_TRUE(Same(*apc[ui].pcDirBlock, *MakeDir(uiCount - ui))) << ui;
    // An older directory read again becomes the newest.
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(uiCount - 2), FALSE, TRUE));
    apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(uiCount - 2)));
    EXPECT_TRUE(Same(*apc[1].pcDirBlock, *MakeDir(uiCount)));
    // ... and is not kept twice.
    EXPECT_TRUE(Same(*apc[2].pcDirBlock, *MakeDir(uiCount - 1)));
    EXPECT_TRUE(Same(*apc[3].pcDirBlock, *MakeDir(uiCount - 3)));
}

TEST_F(HostCopyTest, ADirectoryAboutToBeWrittenIsConfirmedOnceWritten) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(2), FALSE, FALSE));
    auto apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_FALSE(apc[0].bOnPlayer);
    EXPECT_TRUE(apc[1].bOnPlayer);
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(2), FALSE, TRUE));
    apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(2)));
    EXPECT_TRUE(apc[0].bOnPlayer);
    // Once confirmed, keeping it again as about to be written changes nothing.
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(2), FALSE, FALSE));
    EXPECT_TRUE(m_cCopy.Load(FALSE)[0].bOnPlayer);
}

// The mark of a write of block 0 that this host began: on the directory the
// player held then, the only one marked, until a keep of a directory the
// player holds ends it.
TEST_F(HostCopyTest, AWriteOfBlock0IsMarkedOnTheDirectoryHeldUntilConfirmed) {
    auto Marked = [&]() {
        std::vector<unsigned> aui;
        std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
        for (size_t ui = 0; ui < apc.size(); ui++) {
            for (unsigned uiSeed = 1; uiSeed <= 4; uiSeed++) {
                if (apc[ui].bWritePending && Same(*apc[ui].pcDirBlock, *MakeDir(uiSeed))) aui.push_back(uiSeed);
            }
        }
        return aui;
    };
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    EXPECT_TRUE(Marked().empty());
    // Writing 2 over 1: 2 comes first, not yet on the player; 1 is marked.
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(MakeDir(1).get(), MakeDir(2).get(), FALSE));
    std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(2)));
    EXPECT_FALSE(apc[0].bOnPlayer);
    EXPECT_TRUE(apc[1].bOnPlayer);
    EXPECT_EQ(Marked(), std::vector<unsigned>{1});
    // A new write moves the mark; nothing known held clears it.
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(MakeDir(2).get(), MakeDir(3).get(), FALSE));
    EXPECT_EQ(Marked(), std::vector<unsigned>{2});
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(nullptr, MakeDir(4).get(), FALSE));
    EXPECT_TRUE(Marked().empty());
    // The probe's write: what it read is held and written back.
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(MakeDir(3).get(), MakeDir(3).get(), FALSE));
    EXPECT_EQ(Marked(), std::vector<unsigned>{3});
    EXPECT_TRUE(m_cCopy.Load(FALSE)[0].bOnPlayer);
    // A keep that is not on the player leaves the mark; one on it ends it.
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, FALSE));
    EXPECT_EQ(Marked(), std::vector<unsigned>{3});
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    EXPECT_TRUE(Marked().empty());
    EXPECT_EQ(m_cCopy.Load(FALSE).size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
}

// A file of the version before the mark is read whole, its flag bits
// beyond the first ignored (that version had no mark), and replaced by the
// current version at the next keep.
TEST_F(HostCopyTest, AFileOfTheVersionBeforeTheMarkIsStillRead) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(MakeDir(1).get(), MakeDir(2).get(), FALSE));
    std::string sFile = ReadFile(m_cCopy.GetPath(FALSE));
    ASSERT_EQ(sFile.compare(0, 8, "ZELKDIR3"), 0);
    sFile[7] = '2';
    WriteFile(m_cCopy.GetPath(FALSE), sFile);
    std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(2)));
    EXPECT_TRUE(Same(*apc[1].pcDirBlock, *MakeDir(1)));
    EXPECT_FALSE(apc[0].bOnPlayer);
    EXPECT_TRUE(apc[1].bOnPlayer);
    EXPECT_FALSE(apc[0].bWritePending || apc[1].bWritePending);
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(3), FALSE, TRUE));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)).compare(0, 8, "ZELKDIR3"), 0);
    EXPECT_EQ(m_cCopy.Load(FALSE).size(), 3u);
    // A magic of no version known is no copy.
    sFile[7] = '9';
    WriteFile(m_cCopy.GetPath(FALSE), sFile);
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
}

TEST_F(HostCopyTest, OneFilePerMemoryPrivateToTheUserAndNoTemporaryLeft) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(2), TRUE, TRUE));
    ASSERT_EQ(m_cCopy.Load(FALSE).size(), 1u);
    ASSERT_EQ(m_cCopy.Load(TRUE).size(), 1u);
    EXPECT_TRUE(Same(*m_cCopy.Load(FALSE)[0].pcDirBlock, *MakeDir(1)));
    EXPECT_TRUE(Same(*m_cCopy.Load(TRUE)[0].pcDirBlock, *MakeDir(2)));
    EXPECT_EQ(m_cCopy.GetPath(FALSE).rfind(State() + "/zelk/", 0), 0u) << m_cCopy.GetPath(FALSE);
    EXPECT_EQ(ListNames(State() + "/zelk").size(), 2u) << "a temporary file was left";
    struct stat cStat;
    ASSERT_EQ(stat((State() + "/zelk").c_str(), &cStat), 0);
    EXPECT_EQ(cStat.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(m_cCopy.GetPath(TRUE).c_str(), &cStat), 0);
    EXPECT_EQ(cStat.st_mode & 0777, 0600u);
    EXPECT_EQ(cStat.st_uid, getuid());
}

TEST_F(HostCopyTest, AnotherPlayerDoesNotFindTheCopy) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    // A copy of the image elsewhere, and a new image under the old name.
    WriteFile(m_cDir / "other.img", "an image\n");
    CHostCopy cOther;
    ASSERT_TRUE(cOther.SetKeyImage((m_cDir / "other.img").c_str()));
    EXPECT_TRUE(cOther.Load(FALSE).empty());
    ASSERT_EQ(rename((m_cDir / "other.img").c_str(), Image().c_str()), 0);
    CHostCopy cReplaced;
    ASSERT_TRUE(cReplaced.SetKeyImage(Image().c_str()));
    EXPECT_TRUE(cReplaced.Load(FALSE).empty());
    // Removed and made anew under the same name, perhaps on the same inode.
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(2), FALSE, TRUE));
    ASSERT_EQ(unlink(Image().c_str()), 0);
    WriteFile(Image(), "an image\n");
    struct statx cStatx;
    if (statx(AT_FDCWD, Image().c_str(), 0, STATX_BTIME, &cStatx) == 0 && (cStatx.stx_mask & STATX_BTIME)) {
        CHostCopy cAnew;
        ASSERT_TRUE(cAnew.SetKeyImage(Image().c_str()));
        EXPECT_TRUE(cAnew.Load(FALSE).empty());
    }
    ASSERT_TRUE(m_cCopy.SetKeyImage(Image().c_str()));
    // The same image named by another path is the same player.
    CHostCopy cSame;
    mkdir((m_cDir / "sub").c_str(), 0700);
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(3), FALSE, TRUE));
    ASSERT_TRUE(cSame.SetKeyImage((m_cDir / "sub/../player.img").c_str()));
    EXPECT_EQ(cSame.GetPath(FALSE), m_cCopy.GetPath(FALSE));
    ASSERT_EQ(cSame.Load(FALSE).size(), 1u);
    // Ports by their base.
    CHostCopy cPort1, cPort2;
    cPort1.SetKeyPort(0x378);
    cPort2.SetKeyPort(0x278);
    ASSERT_TRUE(cPort1.Keep(*MakeDir(4), FALSE, TRUE));
    EXPECT_TRUE(cPort2.Load(FALSE).empty());
    ASSERT_EQ(cPort1.Load(FALSE).size(), 1u);
    // Without a key nothing is kept.
    CHostCopy cNone;
    EXPECT_FALSE(cNone.Keep(*MakeDir(5), FALSE, TRUE));
    EXPECT_TRUE(cNone.Load(FALSE).empty());
}

TEST_F(HostCopyTest, ADamagedFileIsNoCopyAndIsReplaced) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(2), FALSE, TRUE));
    const std::string sPath = m_cCopy.GetPath(FALSE);
    const std::string sWhole = ReadFile(sPath);
    struct CDamage {
        const char* pszName;
        std::string sContent;
    };
    std::string sOtherKey = sWhole;
    sOtherKey[14] ^= 1;  // inside the key
    const CDamage acDamage[] = {
        {"cut short", sWhole.substr(0, sWhole.size() - 1)},
        {"one byte more", sWhole + "x"},
        {"not ours", "ZELKDIR1" + sWhole.substr(8)},
        {"another key", sOtherKey},
        {"empty", ""},
    };
    for (const CDamage& c : acDamage) {
        SCOPED_TRACE(c.pszName);
        WriteFile(sPath, c.sContent);
        EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
        ASSERT_TRUE(m_cCopy.Keep(*MakeDir(3), FALSE, TRUE));
        auto apc = m_cCopy.Load(FALSE);
        ASSERT_EQ(apc.size(), 1u);
        EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(3)));
    }
}

// On standard error: the listing on standard output stays the listing.
TEST_F(HostCopyTest, ACopyThatCannotBeKeptIsOneWarning) {
    // The state directory's place is taken by a file.
    WriteFile(State(), "not a directory\n");
    std::string sErr;
    std::string sOut = CaptureStdout([&] {
        sErr = CaptureStderr([&] {
            EXPECT_FALSE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
            EXPECT_FALSE(m_cCopy.Keep(*MakeDir(2), TRUE, TRUE));
        });
    });
    EXPECT_EQ(sOut, "");
    EXPECT_EQ(sErr, "warning: no host copy of the directory kept in '" + State() + "/zelk', Not a directory\n");
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
}

// A copy that does not reach the disk must not replace the one that did:
// a failing sync keeps the old file, leaves no temporary and warns once.
TEST_F(HostCopyTest, AFailingSyncKeepsTheOldCopyAndWarns) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    const std::string sBefore = ReadFile(m_cCopy.GetPath(FALSE));
    int (*pfSync)(int) = g_pfSyncHostCopy;
    g_pfSyncHostCopy = [](int) {
        errno = EIO;
        return -1;
    };
    std::string sErr = CaptureStderr([&] {
        EXPECT_FALSE(m_cCopy.Keep(*MakeDir(2), FALSE, TRUE));
        EXPECT_FALSE(m_cCopy.Keep(*MakeDir(3), FALSE, TRUE));
    });
    g_pfSyncHostCopy = pfSync;
    EXPECT_EQ(sErr, "warning: no host copy of the directory kept in '" + m_cCopy.GetPath(FALSE) + "', " +
                        strerror(EIO) + "\n");
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)), sBefore);
    std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 1u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(1)));
    EXPECT_EQ(ListNames(State() + "/zelk").size(), 1u) << "a temporary was left";
}

TEST(HostCopyDirTest, StateHomeOrTheDefaultUnderHome) {
    CEnvSetting cHome("HOME", "/home/someone");
    struct CCase {
        const char* pszState;
        const char* pszDir;
    };
    const CCase acCase[] = {
        {"/var/state", "/var/state/zelk"},
        {nullptr, "/home/someone/.local/state/zelk"},
        {"", "/home/someone/.local/state/zelk"},
        {"relative/state", "/home/someone/.local/state/zelk"},
    };
    for (const CCase& c : acCase) {
        CEnvSetting cState("XDG_STATE_HOME", c.pszState);
        EXPECT_EQ(GetHostCopyDir(), c.pszDir) << (c.pszState ? c.pszState : "(unset)");
    }
}

// The device object keeps a copy of each sound directory it reads or
// stores, before anything can overwrite block 0.
time_t FixedTime(time_t* pTime) {
    if (pTime) *pTime = 946684800;
    return 946684800;
}

class HostCopyDeviceTest : public CEmuTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cDir.Ok());
        // Two writes of one directory are the same block.
        g_pfGetTime = FixedTime;
        Start(CEmuOptions());
        // A sound directory on the player, stored without a copy.
        ASSERT_TRUE(m_pZelk->CheckPresent());
        ASSERT_TRUE(m_pZelk->Initialize(FALSE, nullptr));
        ASSERT_TRUE(m_pZelk->TxDirectory());
        m_cCopy.SetKeyPort(0x378);
        m_pZelk->SetHostCopy(&m_cCopy);
        ASSERT_TRUE(m_cCopy.Load(FALSE).empty());
    }
    void TearDown() override {
        g_pfGetTime = time;
        CEmuTest::TearDown();
    }
    std::unique_ptr<CDirBlock> Block0() {
        std::unique_ptr<CDirBlock> p(new CDirBlock);
        std::vector<UCHAR> auc = Peek(FALSE, 0);
        memcpy(p.get(), auc.data(), sizeof(CDirBlock));
        return p;
    }

    CTempDir m_cDir;
    CEnvSetting m_cState{"XDG_STATE_HOME", (m_cDir / "state").c_str()};
    CHostCopy m_cCopy;
};

TEST_F(HostCopyDeviceTest, TheProbeKeepsWhatItReadBeforeItWritesItsPattern) {
    std::unique_ptr<CDirBlock> pcBefore = Block0();
    // The link dies for good after the probe's read of block 0 (two
    // acknowledgements a page), at the first erase of its pattern write.
    m_pEmu->SetFaultStopAcksAfter(2 * 64, -1);
    EXPECT_FALSE(m_pZelk->CheckPresent());
    auto apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 1u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *pcBefore));
    EXPECT_TRUE(m_cCopy.Load(TRUE).empty());
}

TEST_F(HostCopyDeviceTest, AStoredDirectoryIsKeptBeforeBlock0IsErased) {
    ASSERT_TRUE(m_pZelk->CheckPresent());
    ASSERT_TRUE(m_pZelk->RxDirectory());
    ASSERT_EQ(m_cCopy.Load(FALSE).size(), 1u);
    m_pZelk->GetDirectoryBlock().m_cDirHeader.m_usVersion = 0x0200;
    m_pEmu->SetFaultStopAcksAfter(0, -1);
    EXPECT_FALSE(m_pZelk->TxDirectory());
    auto apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, m_pZelk->GetDirectoryBlock()));
    EXPECT_EQ(apc[0].pcDirBlock->m_cDirHeader.m_usVersion, 0x0200);
    // Never written to the end: not known to be on the player.
    EXPECT_FALSE(apc[0].bOnPlayer);
    EXPECT_TRUE(apc[1].bOnPlayer);
    // Written (the same directory, within the same second): confirmed.
    m_pEmu->ClearFault();
    ASSERT_TRUE(m_pZelk->TxDirectory());
    apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *Block0()));
    EXPECT_TRUE(apc[0].bOnPlayer);
}

TEST_F(HostCopyDeviceTest, ADirectoryThatFailsItsChecksumsIsNotKept) {
    std::vector<UCHAR> auc = Peek(FALSE, 0);
    auc[600] ^= 0x01;  // an entry slot: the body checksum fails
    m_pEmu->Poke32KBlock(FALSE, 0, auc.data());
    ASSERT_TRUE(m_pZelk->CheckPresent());
    EXPECT_FALSE(m_pZelk->RxDirectory());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_CORRUPT);
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
    ExpectNoViolation();
}

// Installed set-user-id root and started by another user, the program keeps
// its copy as that user.
TEST(HostCopyProgramTest, KeptByTheUserUnderASetUserIdInstall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
    const uid_t uiUser = 65534;
    // The set-user-id root copy lives in the test's own folder and goes with
    // it on every path; the user must be able to reach it.
    CTempDir cDir;
    ASSERT_TRUE(cDir.Ok());
    ASSERT_EQ(chmod(cDir.Path().c_str(), 0755), 0);
    for (std::filesystem::path c = cDir.Path(); c != c.root_path(); c = c.parent_path()) {
        struct stat cFolder;
        ASSERT_TRUE(stat(c.c_str(), &cFolder) == 0 && (cFolder.st_mode & S_IXOTH))
            << c << " is closed to other users: give TMPDIR a folder they can pass through";
    }
    const std::string sDir = cDir / "run";
    ASSERT_EQ(mkdir(sDir.c_str(), 0755), 0);
    const std::string sBin = sDir + "/zelk";
    std::error_code cCopyError;
    ASSERT_TRUE(std::filesystem::copy_file(ZELK_BIN, sBin, cCopyError)) << cCopyError.message();
    ASSERT_EQ(chmod(sBin.c_str(), 04755), 0);
    ASSERT_EQ(chown(sDir.c_str(), uiUser, uiUser), 0);
    ASSERT_EQ(chmod(sDir.c_str(), 0755), 0);
    pid_t iPid = fork();
    if (iPid == 0) {
        if (setresgid(uiUser, uiUser, uiUser) != 0 || setresuid(uiUser, uiUser, uiUser) != 0) _exit(2);
        setenv("XDG_STATE_HOME", (sDir + "/state").c_str(), 1);
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        execl(sBin.c_str(), sBin.c_str(), "-e", (sDir + "/p.img").c_str(), "-in", "-d", static_cast<char*>(nullptr));
        _exit(4);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(iPid, &iStatus, 0), iPid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) << iStatus;
    std::vector<std::string> asName = ListNames(sDir + "/state/zelk");
    ASSERT_EQ(asName.size(), 1u);
    struct stat cStat;
    ASSERT_EQ(stat((sDir + "/state/zelk/" + asName[0]).c_str(), &cStat), 0);
    EXPECT_EQ(cStat.st_uid, uiUser);
    ASSERT_EQ(stat((sDir + "/state").c_str(), &cStat), 0);
    EXPECT_EQ(cStat.st_uid, uiUser);
}

}  // namespace
