// The emulated player's image file: creation, persistence across runs,
// refusal of files that are not images, and the zelk-emu command.
#include "support/emu_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "support/capture.h"
#include "support/pattern.h"
#include "support/run_program.h"
#include "support/zelk_under_test.h"

namespace {

// Exercises an emulated player kept in one image file, both in this process through CEmuPort and
// from outside through the built zelk and zelk-emu programs. The usual path is to open or create
// the image, hand the port to io_install, drive it through a CZelk, call io_exit, then open the
// file again to see what it kept. One opening holds an image at a time, so a port must be released
// before another port or program opens the same file. Mind the exit statuses: zelk ends with 1 on
// success and 0 on failure, zelk-emu with 0 on success.
class CEmuImageTest : public ::testing::Test {
protected:
    std::string Image() const { return m_cDir / "player.img"; }
    CTempDir m_cDir;
};

TEST_F(CEmuImageTest, MissingImageIsCreatedAsAFreshSparsePlayer) {
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    struct stat cStat;
    ASSERT_EQ(stat(Image().c_str(), &cStat), 0);
    EXPECT_EQ(static_cast<uint64_t>(cStat.st_size), EmuImageBytes(0x73));
    // st_blocks counts units of 512 bytes, so the limit is 1 MiB of real disk whatever the length
    // in st_size. It holds only where the file system supports sparse files.
    EXPECT_LT(cStat.st_blocks * 512, 1 << 20) << "erased flash costs no disk";
    EXPECT_EQ(pPort->GetCardDeviceCode(), 0x73);
    std::vector<UCHAR> auc(32768);
    // 1023 is the highest internal block number: zelk-emu refuses 1024 for --bad.
    pPort->Peek32KBlock(FALSE, 1023, auc.data());
    EXPECT_EQ(auc, std::vector<UCHAR>(32768, 0xFF));
    pPort->Peek32KBlock(TRUE, 511, auc.data());
    EXPECT_EQ(auc, std::vector<UCHAR>(32768, 0xFF));
}

TEST_F(CEmuImageTest, StatePersistsAcrossRuns) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xE6;
    cOptions.auiBadInternal = {12};
    char szReason[256];
    ASSERT_TRUE(CEmuPort::CreateImage(Image().c_str(), cOptions, szReason, sizeof(szReason))) << szReason;
    std::vector<UCHAR> aucData = MakeBytes(SIZE32KBLOCK, 3);
    // Declared outside the inner scope because the second opening is compared with these totals of
    // the first.
    uint64_t ulAcks, ulMicros;
    {
        std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
        ASSERT_TRUE(pPort);
        // Taken before the move, which leaves pPort null. It is the way to reach the emulator
        // while io_install's side owns it.
        CEmuPort* pRaw = pPort.get();
        io_install(std::move(pPort));
        std::unique_ptr<CZelkUnderTest> pZelk(new CZelkUnderTest);
        ASSERT_TRUE(pZelk->Set(0x378));
        ASSERT_TRUE(pZelk->Tx32KBlock(aucData.data(), 40, 0xFFFF, 0xFFFF));
        // One deliberate violation, and a fault for the next run.
        pRaw->WriteData(0x12);
        pRaw->WriteControl(0x00);
        pRaw->WriteControl(0x04);
        // Armed after the transfer so that the countdown is still untouched at reopening. Armed
        // earlier, the 68 acknowledgements of the block would have used up the 7.
        pRaw->SetFaultStopAcksAfter(7, 2);
        // Read after the stray writes above: the total is still 68, so the violation is counted
        // without adding an acknowledgement. One block is 4 erases plus 32768 / 512 = 64 pages.
        ulAcks = pRaw->GetAckCount();
        ulMicros = pRaw->GetVirtualMicros();
        EXPECT_EQ(ulAcks, 68u);  // four erases and 64 pages
        pZelk.reset();
        // Ends the first run. The image has to be given up here, or the opening below would find
        // it in use.
        io_exit();
    }
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    std::vector<UCHAR> auc(32768);
    pPort->Peek32KBlock(FALSE, 40, auc.data());
    EXPECT_EQ(auc, aucData);
    EXPECT_EQ(pPort->GetEraseCount(FALSE, 40), 4u);
    // Equality also shows that opening and peeking add nothing to the counters, since both came
    // before this check.
    EXPECT_EQ(pPort->GetAckCount(), ulAcks);
    EXPECT_EQ(pPort->GetVirtualMicros(), ulMicros);
    EXPECT_EQ(pPort->GetViolationCount(), 1u);
    EXPECT_NE(std::string(pPort->GetLastViolation()), "");
    const CEmuHeader& cHeader = pPort->GetHeader();
    EXPECT_EQ(cHeader.m_lCardDeviceCode, 0xE6);
    // The options named block 12 without a stuck value, and the header shows that this means stuck
    // at 1.
    EXPECT_EQ(cHeader.m_aucBadInternal[12], EMU_STUCK_AT_1);
    EXPECT_TRUE(cHeader.m_ulFaultArmed);
    EXPECT_EQ(cHeader.m_ulFaultAcksLeft, 7u);
    EXPECT_EQ(cHeader.m_lFaultPoints, 2);
}

TEST_F(CEmuImageTest, KilledRunLeavesItsWritesInTheImage) {
    // Creates the image and closes it at once, as the temporary dies with the statement. If the
    // parent kept it open, the child could not open it.
    ASSERT_TRUE(OpenImage(Image()));
    std::vector<UCHAR> aucData = MakeBytes(SIZE32KBLOCK, 9);
    pid_t iPid = fork();
    if (iPid == 0) {
        char szReason[256];
        // The child makes no gtest assertions, because a failure recorded in its copy of the
        // process would never reach the parent. Its exit status carries the result instead.
        std::unique_ptr<CEmuPort> pPort = CEmuPort::Open(Image().c_str(), szReason, sizeof(szReason));
        if (pPort) pPort->Poke32KBlock(TRUE, 77, aucData.data());
        _exit(pPort ? 0 : 1);  // no destructor, no unmapping: as if killed
    }
    int iWait = 0;
    ASSERT_EQ(waitpid(iPid, &iWait, 0), iPid);
    // Separates a child that could not open the image from one whose write was lost, which the
    // comparison below would otherwise report alike.
    ASSERT_TRUE(WIFEXITED(iWait) && WEXITSTATUS(iWait) == 0);
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    std::vector<UCHAR> auc(32768);
    pPort->Peek32KBlock(TRUE, 77, auc.data());
    EXPECT_EQ(auc, aucData);
}

TEST_F(CEmuImageTest, FilesThatAreNotImagesAreRefusedAndLeftAsTheyWere) {
    char szReason[256];
    CEmuOptions cNoCard;
    cNoCard.iCardDeviceCode = -1;
    std::string sGood = m_cDir / "nocard.img";
    ASSERT_TRUE(CEmuPort::CreateImage(sGood.c_str(), cNoCard, szReason, sizeof(szReason)));
    std::string sLong = m_cDir / "long.img";
    ASSERT_TRUE(CopySparse(sGood, sLong));
    // A valid image with one byte too many: its header is good, so the length alone has to give it
    // away.
    std::filesystem::resize_file(sLong, std::filesystem::file_size(sGood) + 1);
    std::string sSigned = ReadFile(sGood).substr(0, 16384);
    // Differs from the "header only" case in byte 0 alone, where the signature starts.
    sSigned[0] = 'z';
    struct {
        const char* pszName;
        std::string sContent;
    } acCase[] = {
        {"empty", ""},
        {"text", "a playlist, not a player\n"},
        {"header only", ReadFile(sGood).substr(0, 16384)},
        {"wrong signature", sSigned},
    };
    for (const auto& c : acCase) {
        std::string sPath = m_cDir / c.pszName;
        WriteFile(sPath, c.sContent);
        // Cleared so that a refusal that gives no reason shows up as an empty message.
        szReason[0] = '\0';
        EXPECT_FALSE(EmuOpenPort(sPath.c_str(), szReason, sizeof(szReason))) << c.pszName;
        EXPECT_NE(std::string(szReason).find(sPath), std::string::npos) << szReason;
        // For the empty file this also proves that only a missing path is turned into a new image,
        // never an existing file of length 0.
        EXPECT_EQ(ReadFile(sPath), c.sContent) << c.pszName;
    }
    std::string sBefore = ReadFile(sLong);
    EXPECT_FALSE(EmuOpenPort(sLong.c_str(), szReason, sizeof(szReason)));
    EXPECT_NE(std::string(szReason).find("size"), std::string::npos) << szReason;
    EXPECT_EQ(ReadFile(sLong), sBefore);
    // A path that cannot be opened for writing.
    EXPECT_FALSE(EmuOpenPort(m_cDir.Path().c_str(), szReason, sizeof(szReason)));
    // The path is the temporary directory itself. Opening a directory for writing fails even for
    // root, whom permission bits on a file would not stop.
    EXPECT_NE(std::string(szReason).find("cannot open"), std::string::npos) << szReason;
    // Creation does not replace an existing file, even a valid image made with other options.
    EXPECT_FALSE(CEmuPort::CreateImage(sGood.c_str(), CEmuOptions(), szReason, sizeof(szReason)));
    EXPECT_NE(std::string(szReason).find("exists"), std::string::npos) << szReason;
}

// ---- zelk-emu, the built program ----

TEST_F(CEmuImageTest, OneRunAtATimePerImage) {
    char szReason[256];
    std::string sImage = m_cDir / "busy.img";
    std::unique_ptr<CPortBackend> pFirst = EmuOpenPort(sImage.c_str(), szReason, sizeof(szReason));
    ASSERT_TRUE(pFirst) << szReason;
    // Refused within one process too, so the hold has to tell openings apart and not just
    // processes.
    EXPECT_FALSE(EmuOpenPort(sImage.c_str(), szReason, sizeof(szReason)));
    EXPECT_EQ(std::string(szReason), "emulator image '" + sImage + "' is in use by another run");
    CProgramResult c = RunProgram(ZELK_BIN, {"-e", sImage, "-d"});
    EXPECT_EQ(c.sOut, "emulator image '" + sImage + "' is in use by another run\n");
    // Status 0 is a failed run of zelk, which also prints its error on standard output rather than
    // standard error.
    EXPECT_EQ(c.iStatus, 0);
    pFirst.reset();
    EXPECT_TRUE(EmuOpenPort(sImage.c_str(), szReason, sizeof(szReason))) << szReason;
}

class CZelkEmuTest : public CEmuImageTest {
protected:
    CProgramResult Emu(const std::vector<std::string>& asArg) { return RunProgram(ZELK_EMU_BIN, asArg); }
    CProgramResult Zelk(const std::vector<std::string>& asArg) {
        // The image option goes first, so tests pass only the arguments that follow it.
        std::vector<std::string> as = {"-e", Image()};
        as.insert(as.end(), asArg.begin(), asArg.end());
        return RunProgram(ZELK_BIN, as, {{"TMPDIR", m_cDir.Path()}});
    }
    std::string Info() {
        CProgramResult c = Emu({"info", Image()});
        // Not an ASSERT, which returns without a value and so cannot stand in a function that
        // returns a string. A failed command still yields its output for the caller's checks.
        EXPECT_EQ(c.iStatus, 0) << c.sErr;
        return c.sOut;
    }
};

TEST_F(CZelkEmuTest, CreateWritesTheOptionsAndRefusesAnExistingFile) {
    // In "5,9:0" the ":0" belongs to block 9 alone; 5 has no suffix and is listed without a note.
    // A 2 MB card has 2048 / 32 = 64 blocks, so 63 is its last.
    CProgramResult c = Emu({"create", Image(), "--card", "2", "--bad", "5,9:0", "--bad-external", "63"});
    ASSERT_EQ(c.iStatus, 0) << c.sErr;
    std::string sInfo = Info();
    // The newline in the searched text pins the end of the line. Without it, a list with further
    // blocks after the expected ones would pass as well.
    EXPECT_NE(sInfo.find("card: 2 MB (device code 0xEA, 64 blocks)\n"), std::string::npos) << sInfo;
    EXPECT_NE(sInfo.find("bad blocks, internal: 5, 9 (stuck at 0)\n"), std::string::npos) << sInfo;
    EXPECT_NE(sInfo.find("bad blocks, card: 63\n"), std::string::npos) << sInfo;
    EXPECT_NE(sInfo.find("fault: none\n"), std::string::npos) << sInfo;
    std::string sBefore = ReadFile(Image());
    c = Emu({"create", Image()});
    EXPECT_NE(c.iStatus, 0);
    EXPECT_NE(c.sErr.find("exists"), std::string::npos) << c.sErr;
    EXPECT_EQ(ReadFile(Image()), sBefore);

    std::string sNone = m_cDir / "none.img";
    ASSERT_EQ(Emu({"create", sNone, "--card", "none"}).iStatus, 0);
    EXPECT_NE(Emu({"info", sNone}).sOut.find("card: none\n"), std::string::npos);
}

TEST_F(CZelkEmuTest, BadArgumentsFailWithAUsageLine) {
    const std::string sX = m_cDir / "x.img";
    // x.img does not exist, so for "fault" and "info" the usage line shows that the arguments are
    // judged before the file is looked for.
    const std::vector<std::vector<std::string>> aasArg = {
        {},
        {"create"},
        {"frobnicate", sX},
        {"create", sX, "--card", "3"},
        {"create", sX, "--card"},
        {"create", sX, "--bad", "1024"},
        {"create", sX, "--bad", "5,x"},
        {"create", sX, "--bad", "5:2"},
        {"create", sX, "--colour", "blue"},
        {"fault", sX},
        {"fault", sX, "--stop-acks-after", "-1"},
        {"fault", sX, "--stop-acks-after", "5", "--for", "0"},
        {"fault", sX, "--clear", "--for", "3"},
        {"info", sX, "extra"},
    };
    for (const auto& asArg : aasArg) {
        CProgramResult c = RunProgram(ZELK_EMU_BIN, asArg);
        // Names the case by command and option and leaves out the path: {"create", sX, "--card",
        // "3"} becomes "create --card".
        std::string sCase = asArg.empty() ? "(none)" : asArg[0] + (asArg.size() > 2 ? " " + asArg[2] : "");
        EXPECT_NE(c.iStatus, 0) << sCase;
        EXPECT_NE(c.sErr.find("usage: zelk-emu"), std::string::npos) << sCase << ": " << c.sErr;
    }
    struct stat cStat;
    // One check after the loop covers every "create" case: the whole command line must be accepted
    // before a file is made.
    EXPECT_NE(stat(sX.c_str(), &cStat), 0) << "no bad command line made a file";
    CProgramResult c = Emu({"--help"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut.find("--stop-acks-after"), std::string::npos);
}

TEST_F(CZelkEmuTest, CommandsOnAFileThatIsNotAnImageFail) {
    std::string sText = m_cDir / "notes.txt";
    WriteFile(sText, "not an image");
    for (const auto& asArg : std::vector<std::vector<std::string>>{
             {"info", sText}, {"fault", sText, "--clear"}, {"info", m_cDir / "missing.img"}}) {
        CProgramResult c = Emu(asArg);
        EXPECT_NE(c.iStatus, 0) << asArg[1];
        EXPECT_NE(c.sErr, "") << asArg[1];
    }
    EXPECT_EQ(ReadFile(sText), "not an image");
    struct stat cStat;
    // Unlike opening a port, which creates a missing image, "info" must only look.
    EXPECT_NE(stat((m_cDir / "missing.img").c_str(), &cStat), 0) << "info created the image";
}

TEST_F(CZelkEmuTest, FaultIsMetByTheNextRunOfZelkUntilCleared) {
    ASSERT_EQ(Emu({"create", Image()}).iStatus, 0);
    // -in must run before the fault steps: the first -d that is expected to succeed needs an
    // initialized player.
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sInfo = Info();
    EXPECT_NE(sInfo.find("protocol violations: 0\n"), std::string::npos) << sInfo;
    // The count must not be 0: this shows that the run really went through this image and that its
    // totals were saved for the next program.
    EXPECT_EQ(sInfo.find("acknowledgements: 0\n"), std::string::npos) << sInfo;

    ASSERT_EQ(Emu({"fault", Image(), "--stop-acks-after", "10"}).iStatus, 0);
    EXPECT_NE(Info().find("fault: after 10 more acknowledgements, no acknowledgement until cleared\n"),
              std::string::npos);
    CProgramResult c = Zelk({"-d"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "device not found\n");

    // A short drop-out is ridden out by the retries.
    ASSERT_EQ(Emu({"fault", Image(), "--stop-acks-after", "10", "--for", "1"}).iStatus, 0);
    EXPECT_EQ(Zelk({"-d"}).iStatus, 1);
    // A fault with a limited length disarms itself once spent, and the image records that. Above,
    // the one without --for lasts until it is cleared or replaced.
    EXPECT_NE(Info().find("fault: none\n"), std::string::npos);

    // 0 lets no acknowledgement through at all, so the link is dead from the first one.
    ASSERT_EQ(Emu({"fault", Image(), "--stop-acks-after", "0"}).iStatus, 0);
    EXPECT_EQ(Zelk({"-d"}).iStatus, 0);
    ASSERT_EQ(Emu({"fault", Image(), "--clear"}).iStatus, 0);
    EXPECT_EQ(Zelk({"-d"}).iStatus, 1);
    sInfo = Info();
    // The counter covers the failed runs and the retries too: a silent player must not drive zelk
    // into breaking the protocol.
    EXPECT_NE(sInfo.find("protocol violations: 0\n"), std::string::npos) << sInfo;
    EXPECT_NE(sInfo.find("estimated hardware time: "), std::string::npos) << sInfo;
}

// ---- a file system that takes no more, and hostile header fields ----

// The image's writes fail with m_iErrno once m_iLeft more have gone through.
struct CFailingWriter {
    // Static because the emulator takes a plain function pointer, which has no room for state.
    // Every case must set both values before it installs the writer.
    static int s_iLeft;
    static int s_iErrno;
    static ssize_t Write(int iFd, const void* pv, size_t uiSize, off_t lOffset) {
        // With 2 left, two writes pass and the third fails. The counter then goes on below zero,
        // so later writes keep failing.
        if (s_iLeft-- > 0) return pwrite(iFd, pv, uiSize, lOffset);
        errno = s_iErrno;
        return -1;
    }
};
int CFailingWriter::s_iLeft = 0;
int CFailingWriter::s_iErrno = 0;

TEST_F(CEmuImageTest, AFailedWriteGivesOneLineAndADeadPlayerNotASignal) {
    const struct {
        int iErrno;
        int iWritesBefore;  // header at opening, then pages
        const char* pszText;
    } acCase[] = {
        {ENOSPC, 0, "no space left on device"},  // the header, when the image is opened
        {ENOSPC, 40, "no space left on device"},
        {EDQUOT, 40, "cannot write: Disk quota exceeded"},
        {EIO, 100, "cannot write: Input/output error"},  // restoring block 0
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszText + std::string(" after ") + std::to_string(c.iWritesBefore));
        // Both cases with 40 use full40.img, so the second starts from the image as the first left
        // it after its working run.
        std::string sImage = m_cDir / ("full" + std::to_string(c.iWritesBefore) + ".img");
        // Creates the image with the ordinary writer. Only then is the failing one installed, so
        // the count starts with the header write of the opening below.
        ASSERT_TRUE(OpenImage(sImage));
        const std::string sLine = "emulator image '" + sImage + "': " + c.pszText;
        CFailingWriter::s_iLeft = c.iWritesBefore;
        CFailingWriter::s_iErrno = c.iErrno;
        PFEMUWRITE pfOld = EmuSetPageWriter(CFailingWriter::Write);
        char szReason[256] = "";
        std::unique_ptr<CEmuPort> pPort = CEmuPort::Open(sImage.c_str(), szReason, sizeof(szReason));
        // No write succeeds, so there is no port to install and the line comes back in szReason,
        // without a newline. The other cases open, and the line is printed once the probe's writes
        // fail: with 40, the header leaves 39, less than the 64 pages of one block.
        if (c.iWritesBefore == 0) {
            EmuSetPageWriter(pfOld);
            EXPECT_FALSE(pPort);
            EXPECT_EQ(std::string(szReason), sLine);
            continue;
        }
        ASSERT_TRUE(pPort) << szReason;
        CEmuPort* pRaw = pPort.get();
        io_install(std::move(pPort));
        BOOL bPresent = TRUE;
        // The CZelk lives and dies inside the capture, so anything printed up to its destruction
        // counts towards the one line allowed.
        std::string sOut = CaptureStdout([&] {
            CZelk cZelk;
            bPresent = cZelk.Set(0x378) && cZelk.CheckPresent();
        });
        EmuSetPageWriter(pfOld);
        EXPECT_FALSE(bPresent) << "the probe's writes did not all reach the image";
        EXPECT_EQ(sOut, sLine + "\n") << "one line, once";
        // Has to come before io_exit, which ends the life of the installed port. The dead player's
        // silence must not be booked as a violation either.
        EXPECT_EQ(pRaw->GetViolationCount(), 0u) << pRaw->GetLastViolation();
        io_exit();
        // The image is not damaged by it: the next run on it works.
        pPort = OpenImage(sImage);
        ASSERT_TRUE(pPort);
        io_install(std::move(pPort));
        CZelk cZelk;
        EXPECT_TRUE(cZelk.Set(0x378) && cZelk.CheckPresent()) << cZelk.GetErrorStr();
        io_exit();
    }
}

// The same on a real file system that is full, through the built programs.
// Needs root (a small tmpfs is mounted); skipped elsewhere.
TEST_F(CEmuImageTest, FullFileSystemEndsTheRunWithALineAndItsUsualFailure) {
    std::string sMount = m_cDir / "small";
    ASSERT_EQ(mkdir(sMount.c_str(), 0700), 0);
    if (mount("tmpfs", sMount.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs to fill: " << strerror(errno);
    // Unmounts on every way out of the test, a failed ASSERT included. Being a local it runs
    // before the fixture's temporary directory is destroyed, and MNT_DETACH works even if a file
    // there is still open.
    struct CUnmount {
        std::string s;
        ~CUnmount() { umount2(s.c_str(), MNT_DETACH); }
    } cUnmount{sMount};
    std::string sImage = sMount + "/player.img";
    std::string sSong = m_cDir / "song.mp3";
    // 600000 bytes cannot fit in the 262144 of the mount, so the upload must run out of space. The
    // sparse image by itself does fit.
    WriteFile(sSong, std::string(reinterpret_cast<const char*>(MakeBytes(600000, 4).data()), 600000));
    // A directory of its own, away from the full mount and the song, so that an empty listing
    // later means just that the upload list is gone.
    CTempDir cTmp;
    const std::vector<std::pair<std::string, std::string>> asEnv = {{"TMPDIR", cTmp.Path()}};
    ASSERT_EQ(RunProgram(ZELK_BIN, {"-e", sImage, "-in"}, asEnv).iStatus, 1);
    const std::string sLine = "emulator image '" + sImage + "': no space left on device\n";

    CProgramResult c = RunProgram(ZELK_BIN, {"-e", sImage, "-u", sSong}, asEnv);
    // RunProgram reports a death by signal as 128 plus its number, so 0 proves that zelk ended by
    // itself.
    EXPECT_EQ(c.iStatus, 0) << "a failed run, not a signal: " << c.sOut;
    EXPECT_NE(c.sOut.find(sLine), std::string::npos) << c.sOut;
    EXPECT_TRUE(ListNames(cTmp.Path()).empty()) << "the upload list is removed";
    // The directory was not written back: the player still lists no file.
    c = RunProgram(ZELK_BIN, {"-e", sImage, "-d"}, asEnv);
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("entry count: 0"), std::string::npos) << c.sOut;

    // A new image on the full file system is refused the same way.
    std::string sFiller = sMount + "/filler";
    // As large as the whole mount, so it takes whatever space the upload left.
    WriteFile(sFiller, std::string(256 * 1024, 'x'));
    std::string sNew = sMount + "/new.img";
    c = RunProgram(ZELK_BIN, {"-e", sNew, "-d"}, asEnv);
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "emulator image '" + sNew + "': no space left on device\n");
    // The order in which a directory is listed is not fixed, so both orders are accepted.
    EXPECT_TRUE(ListNames(sMount) == std::vector<std::string>({"filler", "player.img"}) ||
                ListNames(sMount) == std::vector<std::string>({"player.img", "filler"}))
        << "no half-made image is left";
}

// Patches the file behind the emulator's back, to plant values that its own interface may refuse.
// The header lies at the start of the file as it does in memory, so offsetof gives the file
// position. The open flags neither create nor truncate, so the size stays as it was.
void SetHeaderField(const std::string& sImage, size_t uiOffset, const void* pv, size_t uiSize) {
    int iFd = open(sImage.c_str(), O_WRONLY);
    ASSERT_GE(iFd, 0);
    EXPECT_EQ(pwrite(iFd, pv, uiSize, static_cast<off_t>(uiOffset)), static_cast<ssize_t>(uiSize));
    close(iFd);
}

// The header and the size: what a refused image must keep.
std::string HeaderAndSize(const std::string& sImage) {
    // Reads just the header and adds the length in digits, which spares reading the whole image
    // for each comparison.
    std::string s(sizeof(CEmuHeader), '\0');
    int iFd = open(sImage.c_str(), O_RDONLY);
    EXPECT_EQ(pread(iFd, &s[0], s.size(), 0), static_cast<ssize_t>(s.size()));
    close(iFd);
    return s + std::to_string(std::filesystem::file_size(sImage));
}

TEST_F(CZelkEmuTest, OnlyTheSignalsOfTestsAreTakenFromTheImage) {
    ASSERT_EQ(Emu({"create", Image()}).iStatus, 0);
    const size_t uiSignalAt = offsetof(CEmuHeader, m_lSignal);
    for (int32_t lSignal : {SIGSTOP, SIGSEGV, SIGBUS, SIGCHLD, 99, -1}) {
        SCOPED_TRACE(lSignal);
        SetHeaderField(Image(), uiSignalAt, &lSignal, sizeof(lSignal));
        // Taken after the bad value is planted: the refusals must preserve that value too, not
        // repair it.
        std::string sBefore = HeaderAndSize(Image());
        char szReason[256] = "";
        EXPECT_FALSE(EmuOpenPort(Image().c_str(), szReason, sizeof(szReason)));
        EXPECT_EQ(std::string(szReason),
                  "emulator image '" + Image() + "' holds an unknown test signal " + std::to_string(lSignal));
        CProgramResult c = Emu({"info", Image()});
        EXPECT_NE(c.iStatus, 0);
        EXPECT_NE(c.sErr.find("unknown test signal"), std::string::npos) << c.sErr;
        c = Zelk({"-d"});
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(HeaderAndSize(Image()), sBefore) << "a refused image is left as it was";
    }
    for (int32_t lSignal : {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGPIPE, SIGTERM}) {
        SetHeaderField(Image(), uiSignalAt, &lSignal, sizeof(lSignal));
        // Opening is enough to test acceptance and raises nothing. The temporary port closes at
        // once, so the next pass can patch the file.
        EXPECT_TRUE(OpenImage(Image())) << lSignal;
    }
    int32_t lNone = 0;
    // The loop leaves SIGTERM in the field; 0 stands for no signal and gives the setter checks a
    // clean start.
    SetHeaderField(Image(), uiSignalAt, &lNone, sizeof(lNone));
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    // The setter keeps the same rule as the opening, so a port cannot store a signal that would
    // make its own image unreadable.
    EXPECT_FALSE(pPort->SetFaultSignalAfter(3, SIGSTOP));
    EXPECT_TRUE(pPort->SetFaultSignalAfter(5, SIGTERM));
    // Must come before Info, which runs another program on the same image.
    pPort.reset();
    EXPECT_NE(Info().find("signal: SIGTERM after 5 more acknowledgements\n"), std::string::npos) << Info();
    ASSERT_EQ(Emu({"fault", Image(), "--clear"}).iStatus, 0);
    EXPECT_EQ(Info().find("signal:"), std::string::npos) << Info();
}

TEST_F(CZelkEmuTest, InfoListsAsBadOnlyTheBlocksThePlayerTreatsAsBad) {
    ASSERT_EQ(Emu({"create", Image(), "--card", "2", "--bad", "7", "--bad-external", "5:0"}).iStatus, 0);
    const uint8_t ucMark = 0xFF;
    // The table has one byte per block, so this marks internal block 3 and the next line card
    // block 2. 0xFF is neither of the two stuck marks, and neither block may show up in the lists.
    SetHeaderField(Image(), offsetof(CEmuHeader, m_aucBadInternal) + 3, &ucMark, 1);
    SetHeaderField(Image(), offsetof(CEmuHeader, m_aucBadExternal) + 2, &ucMark, 1);
    std::string sInfo = Info();
    EXPECT_NE(sInfo.find("bad blocks, internal: 7\n"), std::string::npos) << sInfo;
    EXPECT_NE(sInfo.find("bad blocks, card: 5 (stuck at 0)\n"), std::string::npos) << sInfo;
    // The player agrees: a block marked 0xFF programs like a good one.
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    CEmuPort* pRaw = pPort.get();
    io_install(std::move(pPort));
    CZelkUnderTest cZelk;
    ASSERT_TRUE(cZelk.Set(0x378));
    // 0xAA has both set and clear bits, so a block stuck at 0 or at 1 cannot hold it.
    std::vector<UCHAR> aucData(SIZE32KBLOCK, 0xAA), auc(SIZE32KBLOCK);
    for (UINT uiBlock : {3u, 7u}) {
        // Succeeds for bad block 7 as well: the result tells that the data was sent, not that the
        // flash kept it. Only the peek below tells the two blocks apart.
        ASSERT_TRUE(cZelk.Tx32KBlock(aucData.data(), uiBlock, 0, 0));
        pRaw->Peek32KBlock(FALSE, uiBlock, auc.data());
        EXPECT_EQ(auc == aucData, uiBlock == 3) << uiBlock;
    }
    io_exit();
}

TEST_F(CZelkEmuTest, BusyReadsBeyondASecondAreADeadLinkNotAnOverflow) {
    ASSERT_EQ(Emu({"create", Image()}).iStatus, 0);
    // The largest value the field can hold, so arithmetic on it would overflow first. The run must
    // end with the ordinary line for a dead link.
    const int32_t lBusy = INT32_MAX;
    SetHeaderField(Image(), offsetof(CEmuHeader, m_lBusyReads), &lBusy, sizeof(lBusy));
    CProgramResult c = Zelk({"-d"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "device not found\n");
}

}  // namespace
