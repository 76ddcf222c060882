// The built program's downloads and names on the emulated player: every
// page checked against its trailer, no file of the run written over, a
// planted link replaced rather than followed, and names that the player's
// 99 bytes would make one refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/emu_image.h"
#include "support/emu_program.h"
#include "support/link_decode.h"

namespace {

class DownloadProgramTest : public CEmuProgramTest {
protected:
    // The player's blocks of the first file, in chain order.
    std::vector<UINT> ChainOfFirstFile() {
        CDirBlock cDir = StoredDirectory();
        std::vector<UINT> auiChain;
        UINT uiPos = cDir.m_acDirEntry[0].m_usPos32KBlock;
        for (UINT ui = 0; ui < cDir.m_acDirEntry[0].m_usCount32KBlock; ui++, uiPos = cDir.m_ausFAT[uiPos])
            auiChain.push_back(uiPos);
        return auiChain;
    }
    // How often each internal page was read, from a trace file.
    static std::map<UINT, UINT> PageReads(const std::string& sTrace) {
        std::map<UINT, UINT> auiCount;
        for (const CFlashOp& cOp : DecodeFlashOps(DecodeLink(DecodeTrace(ReadFile(sTrace)))))
            if (cOp.ucCommand == 0x00 && cOp.aucAddress.size() == 3)
                auiCount[cOp.aucAddress[1] | (static_cast<UINT>(cOp.aucAddress[2]) << 8)]++;
        return auiCount;
    }
};

// A page whose data fail the checksum in its trailer is read again, three
// times, and then fails the download with a line that names it and the way
// to take the data anyway; the host file stays as it was. The trailer came
// with every page read: a sound download reads each page once.
TEST_F(DownloadProgramTest, EveryPageIsCheckedAgainstItsTrailer) {
    const size_t uiSize = 70000;  // 3 blocks, the last one 4464 bytes (9 pages)
    const std::string sSong = Host("a.mp3", uiSize, 1);
    ASSERT_EQ(Zelk({"-in", "-u", sSong}).iStatus, 1);
    const std::vector<UINT> auiChain = ChainOfFirstFile();
    ASSERT_EQ(auiChain.size(), 3u);
    mkdir((m_cDir / "back").c_str(), 0755);
    const std::string sBack = m_cDir / "back/a.mp3";
    const std::string sTrace = m_cDir / "trace";

    // Sound: every page of the file read once, no more.
    CProgramResult c = Zelk({"-t", sTrace, "-g", sBack});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(ReadFile(sBack), ReadFile(sSong));
    std::map<UINT, UINT> auiReads = PageReads(sTrace);
    for (UINT uiBlock : auiChain)
        for (UINT uiPage = 0; uiPage < 64; uiPage++) EXPECT_EQ(auiReads[uiBlock * 64 + uiPage], 1u) << uiBlock;

    struct {
        UINT uiIndex;  // block of the file
        UINT uiPage;
        UINT uiOffset;  // in the page's 528 bytes: data, or the trailer's checksum
        bool bChecked;  // the page holds data of the file
    } acCases[] = {
        {0, 5, 10, true},
        {1, 63, 511, true},
        {2, 8, 0, true},  // the last page that holds data
        {0, 0, 512 + offsetof(CEnd512ByteBlock, m_usChecksum), true},
        {2, 9, 3, false},  // behind the file's end: not written, not checked
    };
    for (const auto& cCase : acCases) {
        const UINT uiBlock = auiChain[cCase.uiIndex];
        const UINT uiPageImage = uiBlock * 64 + cCase.uiPage;
        SCOPED_TRACE("block " + std::to_string(uiBlock) + " page " + std::to_string(cCase.uiPage));
        ASSERT_TRUE(FlipImageBits(Image(), FALSE, uiPageImage, cCase.uiOffset, 0x10));
        WriteFile(sBack, "previous\n");
        c = Zelk({"-t", sTrace, "-g", sBack});
        if (!cCase.bChecked) {
            EXPECT_EQ(c.iStatus, 1) << c.sOut;
            EXPECT_EQ(ReadFile(sBack), ReadFile(sSong));
        } else {
            EXPECT_EQ(c.sOut, "rx file failed, block " + std::to_string(uiBlock) + " page " +
                                  std::to_string(cCase.uiPage) +
                                  " of 'a.mp3' fails its checksum; --keep-damaged takes the data as read\n");
            EXPECT_EQ(c.iStatus, 0);
            EXPECT_EQ(ReadFile(sBack), "previous\n");
            EXPECT_EQ(ListNames(m_cDir / "back"), std::vector<std::string>{"a.mp3"});
            EXPECT_EQ(PageReads(sTrace)[uiPageImage], 4u) << "read, then three attempts more";
            // Taken anyway: the file as read, damage and all, told on
            // standard error.
            c = Zelk({"--keep-damaged", "-g", sBack});
            EXPECT_EQ(c.iStatus, 1) << c.sOut;
            EXPECT_EQ(c.sOut, "");
            EXPECT_EQ(c.sErr, "warning: 1 page of 'a.mp3' fails its checksum and was kept as read, block " +
                                  std::to_string(uiBlock) + " page " + std::to_string(cCase.uiPage) + "\n");
            std::string sExpected = ReadFile(sSong);
            if (cCase.uiOffset < 512) sExpected[cCase.uiIndex * 32768 + cCase.uiPage * 512 + cCase.uiOffset] ^= 0x10;
            EXPECT_TRUE(ReadFile(sBack) == sExpected);
        }
        ASSERT_TRUE(FlipImageBits(Image(), FALSE, uiPageImage, cCase.uiOffset, 0x10));
    }
    // Two damaged pages are counted as pages, the first of them named.
    ASSERT_TRUE(FlipImageBits(Image(), FALSE, auiChain[1] * 64 + 7, 20, 0x01));
    ASSERT_TRUE(FlipImageBits(Image(), FALSE, auiChain[2] * 64 + 2, 30, 0x01));
    c = Zelk({"--keep-damaged", "-g", sBack});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr, "warning: 2 pages of 'a.mp3' fail their checksum and were kept as read, the first block " +
                          std::to_string(auiChain[1]) + " page 7\n");
}

// A download never writes over a file of the run: the emulator's image, the
// trace, the host copy of the directory. Each is refused before anything
// is sent and stays as it was.
TEST_F(DownloadProgramTest, NeverWritesOverAFileOfTheRun) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sHostCopy = HostCopy();
    ASSERT_NE(sHostCopy, "");
    const std::string sTrace = m_cDir / "run.trace";
    WriteFile(sTrace, "an old trace\n");
    // Files of those names on the player, uploaded from a folder of their own.
    mkdir((m_cDir / "up").c_str(), 0755);
    struct {
        std::string sTarget;
        std::vector<std::string> asMore;
        std::string sOut;
    } acCases[] = {
        {Image(), {}, "download '" + Image() + "' would overwrite '" + Image() + "', a file of this run\n"},
        {sHostCopy, {}, "download '" + sHostCopy + "' would overwrite '" + sHostCopy + "', a file of this run\n"},
        {sTrace, {"-t", sTrace}, "trace '" + sTrace + "' would overwrite '" + sTrace + "', a file of this run\n"},
    };
    for (const auto& cCase : acCases) {
        std::string sName = cCase.sTarget.substr(cCase.sTarget.rfind('/') + 1);
        ASSERT_EQ(Zelk({"-u", Host("up/" + sName, 5000, 3)}).iStatus, 1);
        const std::string sImage = ReadFile(Image());
        const std::string sBefore = ReadFile(cCase.sTarget);
        std::vector<std::string> asArg = {"-g", cCase.sTarget};
        asArg.insert(asArg.end(), cCase.asMore.begin(), cCase.asMore.end());
        CProgramResult c = Zelk(asArg);
        EXPECT_EQ(c.sOut, cCase.sOut);
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_TRUE(ReadFile(cCase.sTarget) == sBefore) << cCase.sTarget;
        EXPECT_TRUE(ReadFile(Image()) == sImage);
    }
}

// In a folder that other users can write (sticky, as /tmp), a symbolic
// link planted at the target is replaced by the copy, never followed.
TEST_F(DownloadProgramTest, APlantedLinkIsReplacedNotFollowed) {
    const std::string sSong = Host("a.mp3", 40000, 4);
    ASSERT_EQ(Zelk({"-in", "-u", sSong}).iStatus, 1);
    const std::string sShared = m_cDir / "shared";
    ASSERT_EQ(mkdir(sShared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sShared.c_str(), 01777), 0);
    const std::string sVictim = Host("victim", 100, 5);
    for (const std::string& sLinkTo : {sVictim, m_cDir / "not-yet"}) {
        ASSERT_EQ(symlink(sLinkTo.c_str(), (sShared + "/a.mp3").c_str()), 0);
        CProgramResult c = Zelk({"-g", sShared + "/a.mp3"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        struct stat cStat;
        ASSERT_EQ(lstat((sShared + "/a.mp3").c_str(), &cStat), 0);
        EXPECT_TRUE(S_ISREG(cStat.st_mode)) << sLinkTo;
        EXPECT_EQ(ReadFile(sShared + "/a.mp3"), ReadFile(sSong));
        EXPECT_EQ(ReadFile(sVictim), Pattern(100, 5));
        EXPECT_NE(access((m_cDir / "not-yet").c_str(), F_OK), 0);
        ASSERT_EQ(unlink((sShared + "/a.mp3").c_str()), 0);
    }
}

// Two different names given to one run that the player would store as the
// same 99 bytes are refused before anything is sent, naming both; the same
// name given twice stays two entries.
TEST_F(DownloadProgramTest, NamesThatMeetAfterTheCutAreRefused) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sLong(110, 'L');
    const std::string sPart1 = Host(sLong + " Part 1.mp3", 5000, 6);
    const std::string sPart2 = Host(sLong + " Part 2.mp3", 6000, 7);
    const std::string sList = m_cDir / "list.txt";
    WriteFile(sList, sPart2 + "\n");
    const std::string sTrace = m_cDir / "trace";
    const std::string sLine = "file names '" + sLong + " Part 1.mp3' and '" + sLong +
                              " Part 2.mp3' are the same in their first 99 bytes, all that the player keeps\n";
    struct {
        std::vector<std::string> asArg;
        bool bSent;  // refused once the playlist is read, after the directory
    } acCases[] = {
        {{"-u", sPart1, sPart2}, false},
        {{"-u", sPart1, "-g", m_cDir / ("back/" + sLong + " Part 2.mp3")}, false},
        {{"-z", sLong + " Part 2.mp3", "-u", sPart1}, false},
        {{"-u", sPart1, "-f", sList}, true},
    };
    for (const auto& cCase : acCases) {
        remove(sTrace.c_str());
        std::vector<std::string> asArg = {"-t", sTrace};
        asArg.insert(asArg.end(), cCase.asArg.begin(), cCase.asArg.end());
        CProgramResult c = Zelk(asArg);
        EXPECT_EQ(c.sOut, sLine) << cCase.asArg[1];
        EXPECT_EQ(c.iStatus, 0);
        struct stat cStat;
        EXPECT_EQ(stat(sTrace.c_str(), &cStat) == 0 && cStat.st_size > 0, cCase.bSent);
        EXPECT_EQ(StoredEntries(), 0u);
    }
    CProgramResult c = Zelk({"-u", sPart1, sPart1});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(StoredEntries(), 2u);
}

// An empty name on the command line is the user's own argument: refused
// as a file that cannot be opened, not skipped as an empty playlist line.
TEST_F(DownloadProgramTest, AnEmptyUploadNameIsRefused) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    for (const std::vector<std::string>& asArg :
         {std::vector<std::string>{"-u", ""}, std::vector<std::string>{"-u", Host("a.mp3", 5000, 8), ""}}) {
        CProgramResult c = Zelk(asArg);
        EXPECT_EQ(c.sOut, "unable to open '' for read\n");
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(StoredEntries(), 0u);
    }
}

}  // namespace
