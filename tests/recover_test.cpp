// The built zelk rebuilding a lost directory from the trailers ("-r") and
// checking the player's contents ("-c"), on emulated player images whose
// block 0 or file blocks are edited past the protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/dir_builder.h"
#include "support/dir_invariants.h"
#include "support/emu_image.h"
#include "support/link_decode.h"
#include "support/listed_names.h"
#include "support/run_program.h"
#include "support/way_out.h"
#include "zelk/fs/dirblock.h"

namespace {

class RecoverTest : public ::testing::Test {
public:
    CProgramResult Zelk(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", Image()});
        return RunProgram(ZELK_BIN, asArg, {{"TZ", "UTC"}, {"XDG_STATE_HOME", m_cDir / "state"}});
    }
    // As run on another host: no copy of the directory to restore.
    CProgramResult ZelkElsewhere(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", Image()});
        return RunProgram(ZELK_BIN, asArg, {{"TZ", "UTC"}, {"XDG_STATE_HOME", m_cDir / "state-elsewhere"}});
    }
    // The report line of a file found.
    static std::string Found(int iNumber, const char* pszExtension, const std::string& sData, UINT uiPos) {
        UINT uiCount = static_cast<UINT>((sData.size() + SIZE32KBLOCK - 1) / SIZE32KBLOCK);
        char szNumber[8];
        snprintf(szNumber, sizeof(szNumber), "%02d", iNumber);
        return std::string("found recovered-") + szNumber + pszExtension + ": " + std::to_string(uiCount) + " block" +
               (uiCount == 1 ? "" : "s") + " from block " + std::to_string(uiPos) + ", " +
               std::to_string(WithoutTrailingZeros(sData).size()) + " bytes\n";
    }
    std::string Image() const { return m_cDir / "player.img"; }
    // A new player, with neither host's copies.
    void Reset() {
        unlink(Image().c_str());
        std::filesystem::remove_all(m_cDir / "state");
        std::filesystem::remove_all(m_cDir / "state-elsewhere");
        CreateImage({});
    }
    std::vector<UCHAR> Block0() {
        std::vector<UCHAR> aucBlock;
        EditBlock0(FALSE, [&](std::vector<UCHAR>& auc) { aucBlock = auc; });
        return aucBlock;
    }
    std::string Host(const std::string& sName, const std::string& sData) {
        WriteFile(m_cDir / sName, sData);
        return m_cDir / sName;
    }
    void CreateImage(const std::vector<std::string>& asOption) {
        std::vector<std::string> asArg = {"create", Image()};
        asArg.insert(asArg.end(), asOption.begin(), asOption.end());
        ASSERT_EQ(RunProgram(ZELK_EMU_BIN, asArg).iStatus, 0);
    }
    // Block 0 of a memory replaced by what fnEdit makes of it.
    template <typename FN>
    void EditBlock0(BOOL bExternal, FN fnEdit) {
        std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
        ASSERT_TRUE(pPort);
        std::vector<UCHAR> auc(SIZE32KBLOCK);
        pPort->Peek32KBlock(bExternal, 0, auc.data());
        fnEdit(auc);
        pPort->Poke32KBlock(bExternal, 0, auc.data());
    }
    // A delete of pszDelete whose directory write is cut: block 0 is left
    // damaged, and the host that ran it keeps the mark of its cut write.
    void CutFinalWrite(BOOL bElsewhere, const char* pszDelete) {
        // The probe (two reads of 128 acknowledgements, two writes of 68),
        // the directory read, then two erases of the directory write.
        {
            std::unique_ptr<CEmuPort> p = OpenImage(Image());
            ASSERT_TRUE(p);
            p->SetFaultStopAcksAfter(2 * 128 + 2 * 68 + 128 + 2, -1);
        }
        CProgramResult cRun = bElsewhere ? ZelkElsewhere({"-z", pszDelete}) : Zelk({"-z", pszDelete});
        ASSERT_EQ(cRun.sOut, "tx directory failed, too many retries for tx block\n");
        std::unique_ptr<CEmuPort> p = OpenImage(Image());
        ASSERT_TRUE(p);
        p->ClearFault();
    }
    // Block 0 of a memory as the image holds it.
    CDirBlock StoredDirectory(BOOL bExternal) {
        CDirBlock cDir;
        std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
        EXPECT_TRUE(pPort);
        if (pPort) pPort->Peek32KBlock(bExternal, 0, reinterpret_cast<UCHAR*>(&cDir));
        return cDir;
    }
    // The blocks of the first file listed, in chain order.
    static std::vector<USHORT> FirstChain(const CDirBlock& cDir) {
        std::vector<USHORT> ausChain;
        for (USHORT us = cDir.m_acDirEntry[0].m_usPos32KBlock, uiB = 0; uiB < cDir.m_acDirEntry[0].m_usCount32KBlock;
             uiB++, us = cDir.m_ausFAT[us])
            ausChain.push_back(us);
        return ausChain;
    }
    static std::string WithoutTrailingZeros(std::string s) {
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }
    // The names a directory lists, in its slot order.
    static std::vector<std::string> NamesOf(const CDirBlock& cDir) {
        std::vector<std::string> asName;
        for (UINT ui = 0; ui < GetCountSlot(cDir); ui++) asName.push_back(cDir.m_acDirEntry[ui].m_szName);
        return asName;
    }
    // Every directory this host kept edited by hand as fnEdit makes it,
    // with its checksums fixed up: the host-copy file walked generation by
    // generation (flag word, block, and from the version with proofs a
    // record per entry), then in the current version past the list to the
    // runs (number, time, switches, block, records).
    void EditKept(const std::function<void(CDirBlock&)>& fnEdit) {
        const std::string sPath = std::string(m_cDir / "state") + "/zelk";
        for (const std::string& sName : ListNames(sPath)) {
            std::string sFile = ReadFile(sPath + "/" + sName);
            // The version before the proofs has no records after a block.
            const bool bRuns = sFile.compare(0, 8, "ZELKDIR6") == 0;
            const bool bProofs = bRuns || sFile.compare(0, 8, "ZELKDIR5") == 0;
            ASSERT_TRUE(bProofs || sFile.compare(0, 8, "ZELKDIR4") == 0);
            auto U16 = [&](size_t ui) {
                return static_cast<UCHAR>(sFile[ui]) | static_cast<UCHAR>(sFile[ui + 1]) << 8;
            };
            auto SkipRecords = [&](size_t& uiAt, size_t uiCount) {
                for (size_t ui = 0; bProofs && ui < uiCount; ui++) {
                    const size_t uiBlocks = U16(uiAt + 12);
                    uiAt += 14 + uiBlocks * 10 + (uiBlocks ? 16 : 0);
                }
            };
            auto EditAt = [&](size_t& uiAt) {
                CDirBlock cDir;
                memcpy(&cDir, &sFile[uiAt], sizeof(cDir));
                const UINT uiCountEntry = std::min<UINT>(cDir.m_cDirHeader.m_usCountEntry, CDIRBLOCK_MAXENTRY);
                fnEdit(cDir);
                cDir.m_cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(cDir));
                cDir.m_cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(cDir));
                memcpy(&sFile[uiAt], &cDir, sizeof(cDir));
                uiAt += sizeof(CDirBlock);
                SkipRecords(uiAt, uiCountEntry);
            };
            size_t uiAt = 8 + 4 + U16(8) + 4;
            const size_t uiCount = U16(uiAt - 4);
            for (size_t uiG = 0; uiG < uiCount; uiG++) {
                uiAt += 4;
                EditAt(uiAt);
            }
            if (bRuns) {
                uiAt += 4;
                SkipRecords(uiAt, U16(uiAt - 4));
                uiAt += 8;
                const size_t uiCountRun = U16(uiAt - 4);
                for (size_t uiR = 0; uiR < uiCountRun; uiR++) {
                    uiAt += 10 + U16(uiAt + 8);
                    EditAt(uiAt);
                }
            }
            WriteFile(sPath + "/" + sName, sFile);
        }
    }
    CTempDir m_cDir;
};

// Three files on a card with a bad block; block 0 then lost in one of the
// ways a run can leave it. The rebuild finds every file, byte for byte up
// to its trailing zeros, and keeps the bad block when the table survived.
TEST_F(RecoverTest, RebuildsEveryFileOfALostDirectory) {
    struct CCase {
        const char* pszWhat;
        void (*pfEdit)(std::vector<UCHAR>& auc);
        int iCountBad;
    };
    const CCase acCase[] = {
        {"erased", [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); }, 0},
        {"the probe's pattern",
         [](std::vector<UCHAR>& auc) {
             for (size_t ui = 0; ui < auc.size(); ui++) auc[ui] = static_cast<UCHAR>(ui);
         },
         0},
        {"header and entries lost, table kept",
         [](std::vector<UCHAR>& auc) { std::fill(auc.begin(), auc.begin() + 8192, 0xFF); }, 1},
    };
    const std::string sA = "ID3" + Pattern(70000 - 3, 1);
    const std::string sB = "RIFF" + Pattern(40000, 2) + std::string(300, '\0');
    const std::string sC = std::string("\x00\x01", 2) + Pattern(32766, 3);
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        unlink(Image().c_str());
        CreateImage({"--card", "2", "--bad-external", "3"});
        CProgramResult c = Zelk({"-x", "-iy", "-u", Host("a.mp3", sA), Host("b.wav", sB), Host("c.dat", sC)});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        EditBlock0(TRUE, cCase.pfEdit);

        c = ZelkElsewhere({"-x", "-v", "-r"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_NE(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
        EXPECT_NE(c.sOut.find("rebuilding directory from the trailers\n"), std::string::npos) << c.sOut;
        EXPECT_NE(c.sOut.find("blocks "), std::string::npos) << "progress: " << c.sOut;
        // Block 3 is bad: a takes 1, 2 and 4.
        EXPECT_NE(c.sOut.find(Found(1, ".mp3", sA, 1) + Found(2, ".wav", sB, 5) + Found(3, ".bin", sC, 7) +
                              "directory rebuilt from the trailers: 3 files found, 0 left out\n"),
                  std::string::npos)
            << c.sOut;

        // Stored: the next run reads it sound and gets every file back.
        c = Zelk({"-x", "-v", "-d"});
        EXPECT_EQ(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
        EXPECT_NE(c.sOut.find("bad 32K blocks: " + std::to_string(cCase.iCountBad) + "\n"), std::string::npos)
            << c.sOut;
        const std::pair<const char*, const std::string*> acFile[] = {
            {"recovered-01.mp3", &sA}, {"recovered-02.wav", &sB}, {"recovered-03.bin", &sC}};
        for (const auto& cFile : acFile) {
            std::string sBack = m_cDir / cFile.first;
            ASSERT_EQ(Zelk({"-x", "-g", sBack}).iStatus, 1) << cFile.first;
            EXPECT_EQ(ReadFile(sBack), WithoutTrailingZeros(*cFile.second)) << cFile.first;
        }
        // An upload after the rebuild takes no recovered file's blocks, and
        // not the bad block where its mark was kept.
        std::string sD = Pattern(5 * SIZE32KBLOCK, 4);
        ASSERT_EQ(Zelk({"-x", "-u", Host("d.bin", sD)}).iStatus, 1);
        for (const auto& cFile : acFile) {
            std::string sBack = m_cDir / cFile.first;
            ASSERT_EQ(Zelk({"-x", "-g", sBack}).iStatus, 1) << cFile.first;
            EXPECT_EQ(ReadFile(sBack), WithoutTrailingZeros(*cFile.second)) << cFile.first;
        }
        mkdir((m_cDir / "back").c_str(), 0755);
        ASSERT_EQ(Zelk({"-x", "-g", m_cDir / "back/d.bin"}).iStatus, 1);
        if (cCase.iCountBad == 1) {
            EXPECT_EQ(ReadFile(m_cDir / "back/d.bin"), sD);
        }
    }
}

// What does not check is reported and left out; the rest is kept.
TEST_F(RecoverTest, DamagedChainsAreReportedAndLeftOut) {
    const std::string sB = Pattern(2 * SIZE32KBLOCK, 2), sC = Pattern(1000, 3);
    CProgramResult c = Zelk({"-in", "-u", Host("a", Pattern(3 * SIZE32KBLOCK, 1)), Host("b", sB), Host("c", sC)});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    // a: blocks 1 2 3, b: 4 5, c: 6. A flipped trailer byte of a's second
    // block, and a flipped data byte in a later page of b's last block.
    ASSERT_TRUE(FlipImageBits(Image(), FALSE, 2 * 64, 512, 0x40));
    ASSERT_TRUE(FlipImageBits(Image(), FALSE, 5 * 64 + 10, 100, 0x01));
    EditBlock0(FALSE, [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); });
    c = ZelkElsewhere({"-r", "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    // b is most of a song: listed, and named as damaged.
    EXPECT_NE(c.sOut.find(Found(1, ".bin", sB, 4) + Found(2, ".bin", sC, 6) +
                          "left out: chain from block 1 (1 block), its next block 2 does not follow it\n"
                          "left out: 1 block from block 3, whose chain has lost its start\n"
                          "listed damaged: chain from block 4 (2 blocks), page 10 of block 5 fails its checksum\n"
                          "directory rebuilt from the trailers: 2 files found, 2 left out, 1 listed damaged\n"),
              std::string::npos)
        << c.sOut;
    ASSERT_EQ(Zelk({"-g", m_cDir / "recovered-02.bin"}).iStatus, 1);
    EXPECT_EQ(ReadFile(m_cDir / "recovered-02.bin"), WithoutTrailingZeros(sC));
}

// A file deleted earlier keeps its blocks until an upload takes them: the
// rebuild finds it again.
TEST_F(RecoverTest, DeletedFileReappears) {
    ASSERT_EQ(Zelk({"-in", "-u", Host("a", Pattern(40000, 1)), Host("b", Pattern(50000, 2))}).iStatus, 1);
    ASSERT_EQ(Zelk({"-z", "a"}).iStatus, 1);
    EditBlock0(FALSE, [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); });
    CProgramResult c = ZelkElsewhere({"-r"});
    EXPECT_NE(c.sOut.find("directory rebuilt from the trailers: 2 files found, 0 left out\n"), std::string::npos)
        << c.sOut;
}

TEST_F(RecoverTest, SoundDirectoryIsNotRebuilt) {
    ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", Pattern(40000, 1))}).iStatus, 1);
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    std::vector<UCHAR> aucBefore(SIZE32KBLOCK);
    pPort->Peek32KBlock(FALSE, 0, aucBefore.data());
    pPort.reset();
    CProgramResult c = Zelk({"-r", "-d"});
    EXPECT_EQ(c.iStatus, 1);
    EXPECT_NE(c.sOut.find("directory is sound, not rebuilt\n"), std::string::npos) << c.sOut;
    EXPECT_NE(c.sOut.find("a.mp3"), std::string::npos) << c.sOut;
    pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    std::vector<UCHAR> aucAfter(SIZE32KBLOCK);
    pPort->Peek32KBlock(FALSE, 0, aucAfter.data());
    EXPECT_EQ(aucAfter, aucBefore);
}

// Ctrl-C during the scan of the trailers: nothing is stored.
TEST_F(RecoverTest, InterruptedRebuildStoresNothing) {
    ASSERT_EQ(Zelk({"-in", "-u", Host("a", Pattern(40000, 1))}).iStatus, 1);
    EditBlock0(FALSE, [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); });
    {
        std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
        ASSERT_TRUE(pPort);
        // Past the probe and the directory read, into the scan.
        pPort->SetFaultSignalAfter(1000, SIGINT);
    }
    CProgramResult c = ZelkElsewhere({"-r"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut.find("rebuild directory failed, operation interrupted\n"), std::string::npos) << c.sOut;
    std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
    ASSERT_TRUE(pPort);
    std::vector<UCHAR> auc(SIZE32KBLOCK);
    pPort->Peek32KBlock(FALSE, 0, auc.data());
    EXPECT_EQ(auc, std::vector<UCHAR>(SIZE32KBLOCK, 0xFF));
}

// Three files on the internal memory: a in blocks 1 2 3, b in 4 5, c in 6.
class CheckTest : public RecoverTest {
protected:
    void SetUp() override {
        CProgramResult c = Zelk({"-in", "-u", Host("a", Pattern(3 * SIZE32KBLOCK, 1)),
                                 Host("b", Pattern(2 * SIZE32KBLOCK - 10, 2)), Host("c", Pattern(1000, 3))});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
    }
};

TEST_F(CheckTest, DamageIsFoundAndASoundPlayerPasses) {
    struct CCase {
        const char* pszWhat;
        std::function<void(RecoverTest&)> fnDamage;
        std::string sReport;
    };
    const CCase acCase[] = {
        {"sound", [](RecoverTest&) {}, "contents check: 3 files, 6 blocks read, all sound\n"},
        {"a flipped data byte",
         [](RecoverTest& c) { ASSERT_TRUE(FlipImageBits(c.Image(), FALSE, 5 * 64 + 33, 200, 0x08)); },
         "damaged 'b': block 5: 1 page fails the checksum (first 33)\n"
         "contents check: 3 files, 6 blocks read, 1 damaged\n"},
        {"a broken trailer chain",
         [](RecoverTest& c) {
             // The next-block field of two pages of a's middle block.
             ASSERT_TRUE(FlipImageBits(c.Image(), FALSE, 2 * 64 + 4, 513, 0x01));
             ASSERT_TRUE(FlipImageBits(c.Image(), FALSE, 2 * 64 + 9, 513, 0x01));
         },
         "damaged 'a': block 2: 2 trailers name other blocks (first page 4)\n"
         "contents check: 3 files, 6 blocks read, 1 damaged\n"},
        {"a cross-linked block",
         [](RecoverTest& c) {
             // c now claims a's last block; the directory's checksums still match.
             c.EditBlock0(FALSE, [](std::vector<UCHAR>& auc) {
                 CDirBlock cDir;
                 memcpy(&cDir, auc.data(), sizeof(cDir));
                 cDir.m_acDirEntry[2].m_usPos32KBlock = 3;
                 cDir.m_cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(cDir));
                 cDir.m_cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(cDir));
                 memcpy(auc.data(), &cDir, sizeof(cDir));
             });
         },
         "directory: invalid directory, block marks of file 3, rebuild it with -r\n"
         "damaged 'c': block 3: 64 trailers name other blocks (first page 0)\n"
         "contents check: 3 files, 6 blocks read, 1 damaged, directory damaged\n"},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        cCase.fnDamage(*this);
        std::vector<UCHAR> aucBlock0(SIZE32KBLOCK);
        std::vector<uint64_t> aulErase;
        {
            std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
            ASSERT_TRUE(pPort);
            pPort->Peek32KBlock(FALSE, 0, aucBlock0.data());
            for (UINT uiPos = 1; uiPos < 8; uiPos++) aulErase.push_back(pPort->GetEraseCount(FALSE, uiPos));
        }
        CProgramResult c = Zelk({"-c", "-d"});
        const bool bSound = cCase.sReport.find("all sound") != std::string::npos;
        EXPECT_EQ(c.iStatus, bSound ? 1 : 0) << c.sOut;
        // The report ends the output: the listing runs only after a sound check.
        ASSERT_GE(c.sOut.size(), cCase.sReport.size());
        size_t uiAt = c.sOut.find(cCase.sReport);
        EXPECT_NE(uiAt, std::string::npos) << c.sOut;
        EXPECT_EQ(bSound, c.sOut.find("entry count") != std::string::npos) << c.sOut;
        if (!bSound) {
            EXPECT_EQ(uiAt + cCase.sReport.size(), c.sOut.size()) << c.sOut;
        }
        // Nothing changed on the player: block 0 as it was, no block erased.
        std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
        ASSERT_TRUE(pPort);
        std::vector<UCHAR> aucAfter(SIZE32KBLOCK);
        pPort->Peek32KBlock(FALSE, 0, aucAfter.data());
        EXPECT_EQ(aucAfter, aucBlock0);
        for (UINT uiPos = 1; uiPos < 8; uiPos++) EXPECT_EQ(pPort->GetEraseCount(FALSE, uiPos), aulErase[uiPos - 1]);
        // The next case starts from the sound player.
        pPort.reset();
        unlink(Image().c_str());
        SetUp();
    }
}

TEST_F(CheckTest, ProgressAndInterrupt) {
    CProgramResult c = Zelk({"-c", "-v"});
    EXPECT_EQ(c.iStatus, 1);
    EXPECT_NE(c.sOut.find("checking contents\nblocks 6    \rblocks 5    \r"), std::string::npos) << c.sOut;
    {
        std::unique_ptr<CEmuPort> pPort = OpenImage(Image());
        ASSERT_TRUE(pPort);
        // Past the probe and the directory read, into the second block read.
        pPort->SetFaultSignalAfter(700, SIGINT);
    }
    c = Zelk({"-c", "-d"});
    EXPECT_EQ(c.iStatus, 0);
    const std::string sLast = "check contents failed, operation interrupted\n";
    EXPECT_EQ(c.sOut.substr(c.sOut.size() - std::min(c.sOut.size(), sLast.size())), sLast) << c.sOut;
}

// A file of five blocks whose first byte of every block has bit 0 set, so
// that a block with a cell stuck at 0 there keeps it wrong.
std::string OddBlocks(size_t uiSize, UINT uiSeed) {
    std::string s = Pattern(uiSize, uiSeed);
    for (size_t ui = 0; ui < s.size(); ui += SIZE32KBLOCK) s[ui] = static_cast<char>(s[ui] | 1);
    return s;
}

// Blocks with a cell stuck at 0 that the directory does not know (an
// initialize without a scan): -V finds each, marks it bad and writes the
// block elsewhere, rewriting the neighbour that named it.
TEST_F(RecoverTest, VerifiedUploadMovesBadBlocks) {
    struct CCase {
        const char* pszBad;            // zelk-emu's --bad
        std::vector<USHORT> ausChain;  // where the file ends up
        std::vector<USHORT> ausBad;    // marked bad
    };
    const CCase acCase[] = {
        {"1:0", {6, 2, 3, 4, 5}, {1}},
        {"3:0", {1, 2, 6, 4, 5}, {3}},
        {"5:0", {1, 2, 3, 4, 6}, {5}},
        // The replacement of a bad block is bad too.
        {"3:0,6:0", {1, 2, 7, 4, 5}, {3, 6}},
        {"2:0,3:0", {1, 6, 7, 4, 5}, {2, 3}},
    };
    const std::string sFile = OddBlocks(5 * SIZE32KBLOCK - 7, 1);
    mkdir((m_cDir / "back").c_str(), 0755);
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszBad);
        unlink(Image().c_str());
        CreateImage({"--bad", cCase.pszBad});
        CProgramResult c = Zelk({"-in", "-V", "-u", Host("f.bin", sFile)});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        ASSERT_EQ(Zelk({"-g", m_cDir / "back/f.bin"}).iStatus, 1);
        EXPECT_EQ(ReadFile(m_cDir / "back/f.bin"), sFile);
        CDirBlock cDir = StoredDirectory(FALSE);
        EXPECT_TRUE(KeepsInvariants(cDir));
        EXPECT_EQ(FirstChain(cDir), cCase.ausChain);
        EXPECT_EQ(cDir.m_cDirHeader.m_usCount32KBlockBad, cCase.ausBad.size());
        for (USHORT usBad : cCase.ausBad) EXPECT_EQ(cDir.m_auc32KBlockUsed[usBad], BLOCKSTATE_BAD) << usBad;
        // The trailers agree with the chain: the check finds nothing.
        c = Zelk({"-c"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
    }
}

// Without -V an upload reads nothing back, and the stuck cell goes unseen
// until the contents check.
TEST_F(RecoverTest, UnverifiedUploadReadsNothingBack) {
    CreateImage({"--bad", "3:0"});
    const std::string sFile = OddBlocks(5 * SIZE32KBLOCK - 7, 1);
    std::string sTrace = m_cDir / "trace";
    ASSERT_EQ(Zelk({"-in", "-t", sTrace, "-u", Host("f.bin", sFile)}).iStatus, 1);
    size_t uiCountRead = 0;
    for (const CFlashOp& cOp : DecodeFlashOps(DecodeLink(DecodeTrace(ReadFile(sTrace)))))
        if (cOp.ucCommand == 0x00) uiCountRead++;
    // The probe's two reads of block 0 and the directory read.
    EXPECT_EQ(uiCountRead, 3u * 64u);
    CProgramResult c = Zelk({"-c"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut.find("damaged 'f.bin': block 3: 1 page fails the checksum (first 0)\n"), std::string::npos)
        << c.sOut;
}

// A read-back sees a defective cell only where it does not hold the byte the
// file puts there. One that agrees leaves the file sound and its block
// unmarked; the scan's two fills find it whatever the file holds.
TEST_F(RecoverTest, VerifiedUploadSeesACellOnlyWhereTheFileDisagrees) {
    const std::vector<std::string> asCard = {"--card", "2", "--bad-external", "2"};
    struct CCase {
        std::vector<std::string> asCreate;  // zelk-emu create's options: block 2 bad
        const char* pszInitialize;
        UCHAR ucAtCell;                // the first byte of the file's second block, which block 2 takes
        std::vector<USHORT> ausChain;  // where the file ends up
    };
    const CCase acCase[] = {
        {{"--bad", "2"}, "-in", 0x79, {1, 2, 3, 4}},    // stuck at 1, the byte odd: read back as written
        {{"--bad", "2"}, "-in", 0x0A, {1, 5, 3, 4}},    // stuck at 1, the byte even: moved
        {{"--bad", "2:0"}, "-in", 0x0A, {1, 2, 3, 4}},  // stuck at 0, the byte even: as written
        {{"--bad", "2:0"}, "-in", 0x79, {1, 5, 3, 4}},  // stuck at 0, the byte odd: moved
        {asCard, "-in", 0x79, {1, 2, 3, 4}},            // the same on the card
        {asCard, "-in", 0x0A, {1, 5, 3, 4}},            // the same on the card
        {asCard, "-iy", 0x79, {1, 3, 4, 5}},            // the scan marks it before the upload
    };
    std::string sFile = Pattern(4 * SIZE32KBLOCK - 100, 3);
    mkdir((m_cDir / "back").c_str(), 0755);
    for (const CCase& cCase : acCase) {
        BOOL bExternal = cCase.asCreate[0] == "--card";
        SCOPED_TRACE(cCase.asCreate.back() + " " + cCase.pszInitialize + " " + std::to_string(cCase.ucAtCell));
        unlink(Image().c_str());
        std::filesystem::remove_all(m_cDir / "state");
        CreateImage(cCase.asCreate);
        sFile[SIZE32KBLOCK] = static_cast<char>(cCase.ucAtCell);
        std::vector<std::string> asMemory = bExternal ? std::vector<std::string>{"-x"} : std::vector<std::string>{};
        std::vector<std::string> asUpload = asMemory;
        asUpload.insert(asUpload.end(), {cCase.pszInitialize, "-V", "-u", Host("f.bin", sFile)});
        CProgramResult c = Zelk(asUpload);
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        std::vector<std::string> asDownload = asMemory;
        asDownload.insert(asDownload.end(), {"-g", m_cDir / "back/f.bin"});
        ASSERT_EQ(Zelk(asDownload).iStatus, 1);
        EXPECT_EQ(ReadFile(m_cDir / "back/f.bin"), sFile);
        CDirBlock cDir = StoredDirectory(bExternal);
        EXPECT_TRUE(KeepsInvariants(cDir));
        EXPECT_EQ(FirstChain(cDir), cCase.ausChain);
        BOOL bMarked = cCase.ausChain[1] != 2;
        EXPECT_EQ(cDir.m_cDirHeader.m_usCount32KBlockBad, bMarked ? 1 : 0);
        EXPECT_EQ(cDir.m_auc32KBlockUsed[2], bMarked ? BLOCKSTATE_BAD : BLOCKSTATE_USED);
    }
}

// -V fails only when no free block is left for a bad one: a 2 MB card of
// 64 blocks, block 0, a file of 63 and one stuck block.
TEST_F(RecoverTest, VerifiedUploadFailsWhenMemoryRunsOut) {
    CreateImage({"--card", "2", "--bad-external", "10:0"});
    const std::string sFile = OddBlocks(63 * SIZE32KBLOCK, 2);
    CProgramResult c = Zelk({"-x", "-in", "-V", "-u", Host("big.bin", sFile)});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut.substr(c.sOut.rfind("tx file failed")),
              "tx file failed, not enough memory on device to upload '" + m_cDir / "big.bin" + "'\n")
        << c.sOut;
    // One block less fits.
    ASSERT_EQ(Zelk({"-x", "-in", "-V", "-u", Host("fits.bin", sFile.substr(0, 62 * SIZE32KBLOCK))}).iStatus, 1);
    mkdir((m_cDir / "back").c_str(), 0755);
    ASSERT_EQ(Zelk({"-x", "-g", m_cDir / "back/fits.bin"}).iStatus, 1);
    EXPECT_EQ(ReadFile(m_cDir / "back/fits.bin"), sFile.substr(0, 62 * SIZE32KBLOCK));
}

}  // namespace

// A directory with matching checksums whose table breaks the rules: every
// store derived from it is refused, with the breach named, and block 0 is
// left as it was. Only an initialize (or a rebuild) replaces it.
TEST_F(RecoverTest, NoStoreFromADirectoryThatBreaksTheRules) {
    struct CDirCase {
        const char* pszWhat;
        void (*pfMake)(CDirBlock& cDir);
        const char* pszBreach;
    };
    const CDirCase acDir[] = {
        {"two entries claim one block",
         [](CDirBlock& cDir) {
             AddFile(cDir, "f1.mp3", {1, 2});
             AddFile(cDir, "f2.mp3", {3});
             // f2's chain starts at f1's first block.
             cDir.m_acDirEntry[1].m_usPos32KBlock = 1;
             cDir.m_ausFAT[1] = 0;
             cDir.m_acDirEntry[0].m_usCount32KBlock = 1;
             cDir.m_acDirEntry[0].m_lSize = 1000;
             cDir.m_acDirEntry[0].m_usSize32KMod = 1000;
         },
         "invalid directory, block marks of file 2, rebuild it with -r"},
        {"65,535 entries",
         [](CDirBlock& cDir) {
             AddFile(cDir, "f1.mp3", {1, 2});
             AddFile(cDir, "f2.mp3", {3});
             cDir.m_cDirHeader.m_usCountEntry = 65535;
         },
         "invalid directory, 65535 entries, rebuild it with -r"},
    };
    struct CStoreCase {
        const char* pszWhat;
        std::vector<std::string> asArg;
        const char* pszPrefix;
    };
    const std::string sUpload = Host("new.mp3", Pattern(5000, 4));
    const CStoreCase acStore[] = {
        {"delete", {"-z", "f2.mp3"}, "delete file failed, "},
        {"delete all", {"-za"}, "delete all files failed, "},
        {"reorder", {"-o", "2 1"}, "change in playlist order failed, "},
        {"upload", {"-u", sUpload}, "tx file failed, "},
    };
    for (const CDirCase& cDirCase : acDir) {
        for (const CStoreCase& cStore : acStore) {
            SCOPED_TRACE(std::string(cDirCase.pszWhat) + ", " + cStore.pszWhat);
            unlink(Image().c_str());
            CreateImage({});
            std::unique_ptr<CDirBlock> pcDir(new CDirBlock);
            MakeEmptyDirectory(*pcDir);
            cDirCase.pfMake(*pcDir);
            SealDirectory(*pcDir);
            EditBlock0(FALSE, [&](std::vector<UCHAR>& auc) { memcpy(auc.data(), pcDir.get(), sizeof(CDirBlock)); });

            CProgramResult c = Zelk(cStore.asArg);
            EXPECT_EQ(c.iStatus, 0) << c.sOut;
            EXPECT_NE(c.sOut.find(std::string(cStore.pszPrefix) + cDirCase.pszBreach + "\n"), std::string::npos)
                << c.sOut;
            EditBlock0(FALSE, [&](std::vector<UCHAR>& auc) {
                EXPECT_EQ(memcmp(auc.data(), pcDir.get(), sizeof(CDirBlock)), 0) << "block 0 was written";
            });
        }
    }
}

// Counts that disagree with the tables of a directory that keeps every
// other rule: the contents check refuses each with its own text, and the
// run fails.
TEST_F(CheckTest, EachBrokenCountIsRefusedWithItsText) {
    struct CCase {
        const char* pszWhat;
        void (*pfBreak)(CDirBlock& cDir);
        const char* pszText;
    };
    const CCase acCase[] = {
        {"size against the block count", [](CDirBlock& cDir) { cDir.m_acDirEntry[0].m_lSize += SIZE32KBLOCK; },
         "invalid directory, size of file 1, rebuild it with -r"},
        {"size against the last block", [](CDirBlock& cDir) { cDir.m_acDirEntry[1].m_usSize32KMod -= 1; },
         "invalid directory, size of file 2, rebuild it with -r"},
        {"a negative size", [](CDirBlock& cDir) { cDir.m_acDirEntry[1].m_lSize = -1; },
         "invalid directory, size of file 2, rebuild it with -r"},
        {"a fourth block state",
         [](CDirBlock& cDir) {
             cDir.m_auc32KBlockUsed[500] = 7;
             cDir.m_cDirHeader.m_usCount32KBlockUsed += 1;
             cDir.m_cDirHeader.m_usCount32KBlockRemaining -= 1;
         },
         "invalid directory, state of block 500, rebuild it with -r"},
        {"a mark beyond the memory", [](CDirBlock& cDir) { cDir.m_auc32KBlockUsed[2000] = BLOCKSTATE_BAD; },
         "invalid directory, mark beyond the memory of block 2000, rebuild it with -r"},
        {"a mark of no file",
         [](CDirBlock& cDir) {
             cDir.m_auc32KBlockUsed[700] = BLOCKSTATE_USED;
             cDir.m_cDirHeader.m_usCount32KBlockUsed += 1;
             cDir.m_cDirHeader.m_usCount32KBlockRemaining -= 1;
         },
         "invalid directory, mark of no file of block 700, rebuild it with -r"},
        {"used count",
         [](CDirBlock& cDir) {
             cDir.m_cDirHeader.m_usCount32KBlockUsed += 1;
             cDir.m_cDirHeader.m_usCount32KBlockRemaining -= 1;
         },
         "invalid directory, block counts of the header, rebuild it with -r"},
        {"bad count", [](CDirBlock& cDir) { cDir.m_cDirHeader.m_usCount32KBlockBad += 1; },
         "invalid directory, block counts of the header, rebuild it with -r"},
        {"available count",
         [](CDirBlock& cDir) {
             cDir.m_cDirHeader.m_usCount32KBlockAvailable -= 1;
             cDir.m_cDirHeader.m_usCount32KBlockRemaining -= 1;
         },
         "invalid directory, block counts of the header, rebuild it with -r"},
    };
    std::unique_ptr<CDirBlock> pcStored(new CDirBlock);
    EditBlock0(FALSE, [&](std::vector<UCHAR>& auc) { memcpy(pcStored.get(), auc.data(), sizeof(CDirBlock)); });
    ASSERT_EQ(pcStored->m_cDirHeader.m_usCountEntry, 3);
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        std::unique_ptr<CDirBlock> pcDir(new CDirBlock(*pcStored));
        cCase.pfBreak(*pcDir);
        SealDirectory(*pcDir);
        EditBlock0(FALSE, [&](std::vector<UCHAR>& auc) { memcpy(auc.data(), pcDir.get(), sizeof(CDirBlock)); });

        CProgramResult c = Zelk({"-c"});
        EXPECT_EQ(c.iStatus, 0) << c.sOut;
        EXPECT_NE(c.sOut.find(std::string("directory: ") + cCase.pszText + "\n"), std::string::npos) << c.sOut;
        EXPECT_NE(c.sOut.find("contents check: 3 files, 6 blocks read, 0 damaged, directory damaged\n"),
                  std::string::npos)
            << c.sOut;
    }
}

// More than sixty chains on a player whose directory is lost: the sixty
// listed are the first of the play order, the named files before the
// unnamed ones, and the rest are named as left out for want of room.
TEST_F(RecoverTest, ARebuildOfSixtyOneChainsLeavesOutTheLast) {
    const std::string sLast = "ID3" + Pattern(100, 61);
    // f1 to f60 on blocks 1 to 60, then last.mp3 on block 61: the sixty
    // blocks marked bad keep the upload off them.
    auto SixtyAndLast = [&] {
        std::vector<std::string> asArg = {"-in", "-u"};
        for (int i = 1; i <= 60; i++) asArg.push_back(Host("f" + std::to_string(i) + ".mp3", "ID3" + Pattern(100, i)));
        ASSERT_EQ(Zelk(asArg).iStatus, 1);
        std::unique_ptr<CDirBlock> pcDir(new CDirBlock);
        MakeEmptyDirectory(*pcDir);
        for (USHORT us = 1; us <= 60; us++) MarkBad(*pcDir, us);
        SealDirectory(*pcDir);
        EditBlock0(FALSE, [&](std::vector<UCHAR>& auc) { memcpy(auc.data(), pcDir.get(), sizeof(CDirBlock)); });
        ASSERT_EQ(Zelk({"-u", Host("last.mp3", sLast)}).iStatus, 1);
    };
    struct CCase {
        const char* pszWhat;
        void (*pfDamage)(std::vector<UCHAR>& auc);
        const char* pszFirst;  // the first found line
        const char* pszEnd;    // the last found line and what follows it
        BOOL bLastListed;      // last.mp3 is listed and downloads as uploaded
    };
    const CCase acCase[] = {
        {"erased: none named, the chain on the last block is cut",
         [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); },
         "found recovered-01.mp3: 1 block from block 1, 103 bytes\n",
         "found recovered-60.mp3: 1 block from block 60, 103 bytes\n"
         "left out: chain from block 61 (1 block), no room for more than 60 files\n",
         FALSE},
        // The header byte is under the checksum but no entry's.
        {"one header byte flipped: last.mp3 named from its entry and kept",
         [](std::vector<UCHAR>& auc) { auc[6] ^= 0x01; }, "found last.mp3: 1 block from block 61, 103 bytes\n",
         "found recovered-60.mp3: 1 block from block 59, 103 bytes\n"
         "left out: chain from block 60 (1 block), no room for more than 60 files\n",
         TRUE},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        Reset();
        SixtyAndLast();
        EditBlock0(FALSE, cCase.pfDamage);

        CProgramResult c = ZelkElsewhere({"-r"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_NE(c.sOut.find(cCase.pszFirst), std::string::npos) << c.sOut;
        EXPECT_EQ(c.sOut.find("found "), c.sOut.find(cCase.pszFirst)) << c.sOut;
        EXPECT_NE(c.sOut.find(std::string(cCase.pszEnd) +
                              "directory rebuilt from the trailers: 60 files found, 1 left out\n"),
                  std::string::npos)
            << c.sOut;
        EXPECT_EQ(c.sOut.find("recovered-61"), std::string::npos) << c.sOut;
        c = ZelkElsewhere({"-d"});
        EXPECT_EQ(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
        std::vector<std::string> asListed = ListedNames(c.sOut);
        EXPECT_EQ(asListed.size(), 60u) << c.sOut;
        EXPECT_EQ(std::count(asListed.begin(), asListed.end(), "last.mp3"), cCase.bLastListed ? 1 : 0) << c.sOut;
        if (!cCase.bLastListed) continue;
        std::string sBack = m_cDir / "back";
        mkdir(sBack.c_str(), 0700);
        ASSERT_EQ(ZelkElsewhere({"-g", sBack + "/last.mp3"}).iStatus, 1);
        EXPECT_TRUE(ReadFile(sBack + "/last.mp3") == sLast);
        unlink((sBack + "/last.mp3").c_str());
    }
}

// Damage to block 0 that no cut write of this host's left is not repaired
// behind the user's back: the run reports it, lists the block as read,
// refuses to store and names the way out; block 0 stays as it was, and the
// rebuild then finds every file the player holds.
TEST_F(RecoverTest, DamageThisHostDidNotLeaveIsNotRestored) {
    const std::string sA = "ID3" + Pattern(40000, 1), sB = "ID3" + Pattern(9000, 2), sC = "ID3" + Pattern(20000, 3);
    auto CutFinalWrite = [](RecoverTest& c, BOOL bElsewhere, const char* pszDelete) {
        c.CutFinalWrite(bElsewhere, pszDelete);
    };
    struct CCase {
        const char* pszWhat;
        std::function<void(RecoverTest&)> fnMake;
        UINT uiCountFile;  // what the player holds
    };
    const CCase acCase[] = {
        {"another host uploads, then one bit of an unused slot flips",
         [&](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in"}).iStatus, 1);
             CProgramResult cRun = c.ZelkElsewhere({"-u", c.Host("a.mp3", sA), c.Host("b.mp3", sB), c.Host("c.mp3", sC),
                                                    c.Host("d.mp3", sB + "d"), c.Host("e.mp3", sC + "e")});
             ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
             c.EditBlock0(
                 FALSE, [](std::vector<UCHAR>& auc) { auc[sizeof(CDirHeader) + 40 * sizeof(CDirEntry) + 7] ^= 0x10; });
         },
         5},
        {"this host's cut write, the directory held then no longer on the player",
         [&](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", sA), c.Host("b.mp3", sB), c.Host("c.mp3", sC)}).iStatus, 1);
             // One page of c damaged: the copy of the three files fails its
             // match; the empty directory before them must not be taken.
             ASSERT_TRUE(FlipImageBits(c.Image(), FALSE, 4 * 64, 100, 0x04));
             CutFinalWrite(c, FALSE, "a.mp3");
         },
         3},
        {"another host stores a and b, its next run is cut in the directory write",
         [&](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in"}).iStatus, 1);
             ASSERT_EQ(c.ZelkElsewhere({"-u", c.Host("a.mp3", sA), c.Host("b.mp3", sB)}).iStatus, 1);
             CutFinalWrite(c, TRUE, "b.mp3");
         },
         2},
    };
    const std::string sWayOut = g_pszWayOut;
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        RecoverTest& c = *this;
        Reset();
        cCase.fnMake(c);
        if (HasFatalFailure()) return;
        const std::vector<UCHAR> aucBefore = Block0();

        CProgramResult cRun = c.Zelk({"-d"});
        EXPECT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EXPECT_EQ(cRun.sOut.find("restored"), std::string::npos) << cRun.sOut;
        EXPECT_EQ(cRun.sOut.find("invalid directory checksum, initialization recommended\n\n"), 0u) << cRun.sOut;
        EXPECT_NE(cRun.sErr.find(sWayOut), std::string::npos) << cRun.sErr;
        cRun = c.Zelk({"-za"});
        EXPECT_EQ(cRun.iStatus, 0) << cRun.sOut;
        EXPECT_NE(cRun.sOut.find("delete all files failed, invalid directory checksum"), std::string::npos)
            << cRun.sOut;
        EXPECT_TRUE(Block0() == aucBefore) << "block 0 was written";

        cRun = c.Zelk({"-r"});
        EXPECT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EXPECT_NE(cRun.sOut.find("directory rebuilt from the trailers: " + std::to_string(cCase.uiCountFile) +
                                 " files found"),
                  std::string::npos)
            << cRun.sOut;
    }
}

// An accidental initialize or delete undone: the directory kept before it
// is listed with its files all on the player, written back, and every file
// downloads as it was.
TEST_F(RecoverTest, AKeptDirectoryUndoesAnAccidentalInitializeOrDelete) {
    const std::string sA = Pattern(70000, 1), sB = Pattern(9000, 2), sC = Pattern(33000, 3);
    const std::vector<std::vector<std::string>> aasAccident = {{"-in"}, {"-za"}, {"-z", "b.mp3"}};
    for (const std::vector<std::string>& asAccident : aasAccident) {
        SCOPED_TRACE(asAccident[0]);
        Reset();
        ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", sA), Host("b.mp3", sB), Host("c.mp3", sC)}).iStatus, 1);
        ASSERT_EQ(Zelk(asAccident).iStatus, 1);
        // The one run that changed the directory since the first (which
        // found none) kept the one from before it.
        CProgramResult c = Zelk({"-kl"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        std::string sAccident;
        for (const std::string& s : asAccident) sAccident += " " + s;
        EXPECT_TRUE(
            std::regex_match(c.sOut, std::regex("kept 1: [0-9/]+ [0-9:]+, 1024 blocks, 3 files, all on the "
                                                "player, replaced [0-9/]+ [0-9:]+ by 'zelk -e [^ ]*player\\.img" +
                                                std::regex_replace(sAccident, std::regex("[.]"), "\\.") + "'\n")))
            << c.sOut;
        // A dry run shows what would be written back and changes nothing;
        // a backup takes no write-back in the same run.
        const std::vector<UCHAR> aucBefore = Block0();
        c = Zelk({"-kw", "1", "-n"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_TRUE(std::regex_search(c.sOut, std::regex("^kept directory 1 of [0-9/]+ [0-9:]+ would be written back, "
                                                         "with 3 files:\n  a.mp3\n  b.mp3\n  c.mp3\n"
                                                         "dry run: nothing changed\n$")))
            << c.sOut;
        EXPECT_TRUE(Block0() == aucBefore) << "block 0 was written";
        c = Zelk({"-kw", "1", "-b", m_cDir / "copies"});
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(c.sOut, "-b cannot be used with -kw\n");
        EXPECT_TRUE(Block0() == aucBefore) << "block 0 was written";
        c = Zelk({"-kw", "1", "-d"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_TRUE(std::regex_search(c.sOut, std::regex("^kept directory 1 of [0-9/]+ [0-9:]+ written back\n")))
            << c.sOut;
        EXPECT_NE(c.sOut.find("   entry count: 3\n"), std::string::npos) << c.sOut;
        const std::pair<const char*, const std::string*> acFile[] = {{"a.mp3", &sA}, {"b.mp3", &sB}, {"c.mp3", &sC}};
        for (const auto& cFile : acFile) {
            std::string sBack = m_cDir / "back";
            mkdir(sBack.c_str(), 0700);
            sBack += std::string("/") + cFile.first;
            ASSERT_EQ(Zelk({"-g", sBack}).iStatus, 1) << cFile.first;
            EXPECT_TRUE(ReadFile(sBack) == *cFile.second) << cFile.first;
            unlink(sBack.c_str());
        }
    }
}

// The directory from before each run is kept under a number of its own:
// after six uploads, each its own run, the one from before the first is
// still there, and its number stays through three more runs (the restore's
// four generations alone would have lost it).
TEST_F(RecoverTest, TheDirectoryFromBeforeEachRunKeepsItsNumber) {
    ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", Pattern(70000, 1))}).iStatus, 1);
    for (int i = 1; i <= 6; i++) {
        const std::string sName = "f" + std::to_string(i) + ".mp3";
        ASSERT_EQ(Zelk({"-u", Host(sName, Pattern(9000, 10 + i))}).iStatus, 1) << sName;
    }
    const std::regex cFirst(
        "(^|\n)kept 1: [0-9/]+ [0-9:]+, 1024 blocks, 1 file, all on the player, replaced "
        "[0-9/]+ [0-9:]+ by 'zelk -e [^ ]*player\\.img -u [^ ]*/f1\\.mp3'\n$");
    CProgramResult c = Zelk({"-kl"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_TRUE(std::regex_search(c.sOut, cFirst)) << c.sOut;
    EXPECT_EQ(c.sOut.find("kept 6: "), 0u) << c.sOut;
    // Three more runs; a listing, which writes nothing, keeps no run.
    ASSERT_EQ(Zelk({"-z", "f6.mp3"}).iStatus, 1);
    ASSERT_EQ(Zelk({"-z", "f5.mp3"}).iStatus, 1);
    ASSERT_EQ(Zelk({"-u", Host("g.mp3", Pattern(5000, 30))}).iStatus, 1);
    ASSERT_EQ(Zelk({"-kl"}).iStatus, 1);
    c = Zelk({"-kl"});
    EXPECT_TRUE(std::regex_search(c.sOut, cFirst)) << c.sOut;
    EXPECT_TRUE(std::regex_search(c.sOut, std::regex("^kept 9: [^\n]*, 5 files, all on the player, replaced [^\n]* "
                                                     "by 'zelk -e [^ ]*player\\.img -u [^ ]*/g\\.mp3'\n")))
        << c.sOut;
    EXPECT_EQ(std::count(c.sOut.begin(), c.sOut.end(), '\n'), 9) << c.sOut;
    // -kw takes the number: the directory of a alone, the files since kept.
    c = Zelk({"-kw", "1", "-n"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_TRUE(std::regex_search(c.sOut, std::regex("^kept directory 1 of [0-9/]+ [0-9:]+ would be written back, "
                                                     "with 6 files:\n  a\\.mp3\n")))
        << c.sOut;
}

// The undo brings back every file of the kept directory that the player
// still proves, keeps the files the player holds since that share no block
// with them, and names each file it cannot bring back: after an
// initialize and one upload over fourteen files, thirteen come back and
// the new upload stays.
TEST_F(RecoverTest, AKeptDirectoryBringsBackWhatItProvesAndKeepsThePlayersFiles) {
    struct CCase {
        const char* pszWhat;
        std::vector<std::pair<std::string, std::string>> acBefore;  // uploaded first, after -in
        std::vector<std::string> asAccident;                        // then this run
        std::vector<std::pair<std::string, std::string>> acSince;   // and these uploaded
        const char* pszFiles;                                       // the kept directory's -kl count
        std::vector<std::string> asNotBack;                         // named as not brought back
        std::vector<std::string> asAfter;                           // what the player lists after
    };
    std::vector<std::pair<std::string, std::string>> acFourteen;
    std::vector<std::string> asThirteen;
    for (int i = 1; i <= 14; i++) {
        char sz[16];
        snprintf(sz, sizeof(sz), "f%02d.mp3", i);
        acFourteen.push_back({sz, "ID3" + Pattern(9000, 10 + i)});
        if (i > 1) asThirteen.push_back(sz);
    }
    std::vector<std::string> asAfterFourteen = asThirteen;
    asAfterFourteen.push_back("n.mp3");
    const CCase acCase[] = {
        {"an initialize and one upload over fourteen files",
         acFourteen,
         {"-in"},
         {{"n.mp3", "ID3" + Pattern(5000, 40)}},
         "14 files",
         {"f01.mp3"},
         asAfterFourteen},
        {"an upload over the first of two after an initialize",
         {{"a.mp3", Pattern(70000, 1)}, {"b.mp3", Pattern(9000, 2)}},
         {"-in"},
         {{"c.mp3", Pattern(5000, 3)}},
         "2 files",
         {"a.mp3"},
         {"b.mp3", "c.mp3"}},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        Reset();
        std::map<std::string, std::string> asContent;
        std::vector<std::string> asUpload = {"-in", "-u"};
        for (const auto& c : cCase.acBefore) {
            asUpload.push_back(Host(c.first, c.second));
            asContent[c.first] = c.second;
        }
        ASSERT_EQ(Zelk(asUpload).iStatus, 1);
        ASSERT_EQ(Zelk(cCase.asAccident).iStatus, 1);
        asUpload = {"-u"};
        for (const auto& c : cCase.acSince) {
            asUpload.push_back(Host(c.first, c.second));
            asContent[c.first] = c.second;
        }
        ASSERT_EQ(Zelk(asUpload).iStatus, 1);
        CProgramResult c = Zelk({"-kl"});
        std::smatch cMatch;
        ASSERT_TRUE(std::regex_search(
            c.sOut, cMatch, std::regex(std::string("kept ([0-9]+): [^\\n]*, 1024 blocks, ") + cCase.pszFiles)))
            << c.sOut;
        const std::string sNumber = cMatch[1].str();
        c = Zelk({"-kw", sNumber});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        std::string sNotBack;
        for (const std::string& sName : cCase.asNotBack)
            sNotBack += "not brought back: '" + sName + "', overwritten since\n";
        EXPECT_TRUE(std::regex_match(
            c.sOut, std::regex("kept directory " + sNumber + " of [0-9/]+ [0-9:]+ written back\n" + sNotBack)))
            << c.sOut;
        const CDirBlock cAfter = StoredDirectory(FALSE);
        EXPECT_EQ(NamesOf(cAfter), cCase.asAfter);
        // Every file listed downloads as it was uploaded.
        const std::string sBack = m_cDir / "back";
        mkdir(sBack.c_str(), 0700);
        for (const std::string& sName : cCase.asAfter) {
            ASSERT_EQ(Zelk({"-g", sBack + "/" + sName}).iStatus, 1) << sName;
            EXPECT_TRUE(ReadFile(sBack + "/" + sName) == asContent[sName]) << sName;
            unlink((sBack + "/" + sName).c_str());
        }
        c = Zelk({"-c"});
        EXPECT_NE(c.sOut.find("all sound\n"), std::string::npos) << c.sOut;
    }
}

// A kept directory that names no such one, or one of another memory, is
// refused and nothing is written.
TEST_F(RecoverTest, AKeptDirectoryThatWouldLoseOrHideAFileIsRefused) {
    struct CCase {
        const char* pszWhat;
        std::function<void(RecoverTest&)> fnMake;
        const char* pszNumber;
        const char* pszRefusal;
    };
    const CCase acCase[] = {
        {"no such kept directory",
         [](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", Pattern(70000, 1))}).iStatus, 1);
         },
         "9", "write kept directory back failed, no kept directory 9 on this host\n"},
        {"a directory of another memory",
         [](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", Pattern(70000, 1))}).iStatus, 1);
             ASSERT_EQ(c.Zelk({"-u", c.Host("b.mp3", Pattern(9000, 2))}).iStatus, 1);
             // The memory count of every kept copy edited to another card's;
             // the probe of the next run keeps the directory it reads first.
             c.EditKept([](CDirBlock& cDir) {
                 CDirHeader& cHeader = cDir.m_cDirHeader;
                 cHeader.m_usCount32KBlockAvailable = static_cast<USHORT>(cHeader.m_usCount32KBlockAvailable ^ 0x1000);
             });
         },
         "1", "write kept directory back failed, kept directory 1 is not one of this memory\n"},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        Reset();
        cCase.fnMake(*this);
        if (HasFatalFailure()) return;
        const std::vector<UCHAR> aucBefore = Block0();
        CProgramResult c = Zelk({"-kw", cCase.pszNumber});
        EXPECT_EQ(c.iStatus, 0) << c.sOut;
        EXPECT_EQ(c.sOut, cCase.pszRefusal);
        EXPECT_TRUE(Block0() == aucBefore) << "block 0 was written";
    }
}

// Files that look alike to the trailers and the first bytes: x.mp3 (three
// blocks from block 1) and z.mp3 (block 4) uploaded, then x's blocks hold
// another file of the same first bytes (an MP3 frame header, FF FB 90 64)
// and the same chain, or the host copy's entry of x is edited (checksums
// fixed up). No check may take the kept x for the player's file: -kl calls
// its directory not all on the player, -kw brings back z and names x as
// not brought back (the player's own x stays), the automatic
// restore of this host's cut write does not bring it back, and -r does not
// give the chain x's name and size.
TEST_F(RecoverTest, ALookAlikeNeverPassesForAKeptFile) {
    const std::string sFrame("\xFF\xFB\x90\x64", 4);
    const std::string sX = sFrame + Pattern(96548 - 4, 1);
    const std::string sZ = "ID3" + Pattern(20000, 9);
    struct CCase {
        const char* pszWhat;
        std::string sOver;  // what another host uploads over x ("": none, the copy is edited)
        std::function<void(CDirBlock&)> fnEdit;
    };
    auto EditX = [](const std::function<void(CDirEntry&)>& fn) {
        return [fn](CDirBlock& cDir) {
            for (CDirEntry& cEntry : cDir.m_acDirEntry) {
                if (strcmp(cEntry.m_szName, "x.mp3") == 0) fn(cEntry);
            }
        };
    };
    const CCase acCase[] = {
        {"another MP3 of the same first bytes on the same blocks", sFrame + Pattern(80666 - 4, 2), nullptr},
        {"x cut shorter in place", sX.substr(0, 80000), nullptr},
        {"x grown in place", sX + Pattern(1500, 3), nullptr},
        {"the kept size edited", "", EditX([](CDirEntry& cEntry) {
             cEntry.m_lSize = 70000;
             cEntry.m_usSize32KMod = 70000 % SIZE32KBLOCK;
         })},
    };
    auto KeptLine = [](const std::string& sList, const char* pszFiles) {
        std::smatch cMatch;
        std::regex cLine(std::string("kept ([0-9]+): [^\n]*, 1024 blocks, ") + pszFiles + ", ([a-z ]+), replaced ");
        return std::regex_search(sList, cMatch, cLine) ? std::make_pair(cMatch[1].str(), cMatch[2].str())
                                                       : std::make_pair(std::string(), std::string());
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        // The undo: the directory of x and z kept, then x replaced (an
        // initialize and an upload) or the copy edited after a delete.
        Reset();
        ASSERT_EQ(Zelk({"-in", "-u", Host("x.mp3", sX), Host("z.mp3", sZ)}).iStatus, 1);
        if (cCase.fnEdit) {
            ASSERT_EQ(Zelk({"-z", "z.mp3"}).iStatus, 1);
            EditKept(cCase.fnEdit);
        } else {
            ASSERT_EQ(Zelk({"-in", "-u", Host("x.mp3", cCase.sOver)}).iStatus, 1);
            ASSERT_EQ(StoredDirectory(FALSE).m_acDirEntry[0].m_usPos32KBlock, 1u);
        }
        CProgramResult c = Zelk({"-kl"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        const std::pair<std::string, std::string> cKept = KeptLine(c.sOut, "2 files");
        ASSERT_FALSE(cKept.first.empty()) << c.sOut;
        EXPECT_EQ(cKept.second, "not all on the player") << c.sOut;
        // The undo brings z back and leaves the player's x as it lists it.
        const CDirEntry cXBefore = StoredDirectory(FALSE).m_acDirEntry[0];
        c = Zelk({"-kw", cKept.first});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_TRUE(std::regex_match(
            c.sOut, std::regex("kept directory " + cKept.first + " of [0-9/]+ [0-9:]+ written back\n" +
                               "not brought back: 'x.mp3', " +
                               (cCase.fnEdit ? "no proof of its bytes kept on this host\n" : "overwritten since\n"))))
            << c.sOut;
        const CDirBlock cAfter = StoredDirectory(FALSE);
        EXPECT_EQ(NamesOf(cAfter), (std::vector<std::string>{"z.mp3", "x.mp3"}));
        EXPECT_EQ(memcmp(&cAfter.m_acDirEntry[1], &cXBefore, sizeof(cXBefore)), 0) << "the player's x changed";

        // The restore: this host's delete of z cut in the directory write,
        // then x replaced by another host, whose last write is cut too (or
        // the copy edited).
        Reset();
        ASSERT_EQ(Zelk({"-in", "-u", Host("x.mp3", sX), Host("z.mp3", sZ)}).iStatus, 1);
        CutFinalWrite(FALSE, "z.mp3");
        if (HasFatalFailure()) return;
        std::string sOnPlayer = sX;
        if (cCase.fnEdit) {
            EditKept(cCase.fnEdit);
        } else {
            sOnPlayer = cCase.sOver;
            c = ZelkElsewhere({"-in", "-u", Host("x.mp3", cCase.sOver)});
            ASSERT_EQ(c.iStatus, 1) << c.sOut;
            EditBlock0(FALSE, [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); });
        }
        c = Zelk({"-d"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_EQ(c.sOut.find("restored"), std::string::npos) << c.sOut;
        EXPECT_EQ(c.sOut.find("invalid directory checksum, initialization recommended\n"), 0u) << c.sOut;

        // The rebuild: z keeps its name, x's chain takes none of the kept
        // ones and ends where the player's bytes end.
        c = Zelk({"-r"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_NE(c.sOut.find(Found(2, ".mp3", sOnPlayer, 1)), std::string::npos) << c.sOut;
        EXPECT_EQ(c.sOut.find("found x.mp3"), std::string::npos) << c.sOut;
        EXPECT_NE(c.sOut.find("found z.mp3: "), std::string::npos) << c.sOut;
    }
}

// With the player's directory sound, a kept directory that gives a file
// the player lists another size or chain is refused, naming that file,
// also when the bytes prove the kept entry: the player's entry is the
// truth of what it holds.
TEST_F(RecoverTest, AKeptDirectoryThatDisagreesWithTheSoundPlayerIsRefused) {
    const std::string sX = Pattern(70000, 1);
    ASSERT_EQ(Zelk({"-in", "-u", Host("x.mp3", sX), Host("z.mp3", Pattern(9000, 2))}).iStatus, 1);
    ASSERT_EQ(Zelk({"-z", "z.mp3"}).iStatus, 1);
    // The player's x edited past the protocol to a shorter size in the same
    // blocks (its checksums fixed up), as a hand or another tool may leave it.
    EditBlock0(FALSE, [](std::vector<UCHAR>& auc) {
        CDirBlock cDir;
        memcpy(&cDir, auc.data(), sizeof(cDir));
        cDir.m_acDirEntry[0].m_lSize = 69000;
        cDir.m_acDirEntry[0].m_usSize32KMod = 69000 % SIZE32KBLOCK;
        cDir.m_cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(cDir));
        cDir.m_cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(cDir));
        memcpy(auc.data(), &cDir, sizeof(cDir));
    });
    CProgramResult c = Zelk({"-kl"});
    const std::vector<UCHAR> aucBefore = Block0();
    EXPECT_NE(c.sOut.find("kept 1: "), std::string::npos) << c.sOut;
    EXPECT_NE(c.sOut.find(", 1024 blocks, 2 files, all on the player, replaced "), std::string::npos) << c.sOut;
    c = Zelk({"-kw", "1"});
    EXPECT_EQ(c.iStatus, 0) << c.sOut;
    EXPECT_EQ(c.sOut, "write kept directory back failed, kept directory 1 disagrees with the player about 'x.mp3'\n");
    EXPECT_TRUE(Block0() == aucBefore) << "block 0 was written";
}

// A rebuild checked in the same run: the check takes the directory as it
// will be stored, finds it sound, and the rebuild is stored.
TEST_F(RecoverTest, ARebuildWithTheCheckIsStored) {
    const std::string sA = Pattern(70000, 1), sB = Pattern(9000, 2);
    ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", sA), Host("b.mp3", sB)}).iStatus, 1);
    EditBlock0(FALSE, [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); });
    CProgramResult c = ZelkElsewhere({"-r", "-c"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("directory rebuilt from the trailers: 2 files found, 0 left out\n"
                          "contents check: 2 files, 4 blocks read, all sound\n"),
              std::string::npos)
        << c.sOut;
    c = ZelkElsewhere({"-d"});
    EXPECT_EQ(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 2\n"), std::string::npos) << c.sOut;
}

// The rebuild names each chain from the best source the trailers bear
// out: the damaged block's own entries, then this host's kept directories,
// and recovered-NN only for a chain that neither names. The named files
// keep their source's play order, also one that differs from their
// blocks' (after -o "3 1 2": c, a, b); the unnamed ones follow.
TEST_F(RecoverTest, ARebuildKeepsTheNamesItCanProve) {
    const std::string sA = Pattern(70000, 1), sB = Pattern(9000, 2), sC = Pattern(20000, 3);
    struct CCase {
        const char* pszWhat;
        BOOL bElsewhere;       // run on a host without copies
        const char* pszOrder;  // -o before the damage, or none
        void (*pfDamage)(std::vector<UCHAR>& auc);
        const char* pszNames;  // the found lines' names, in order
    };
    auto FlipHeader = [](std::vector<UCHAR>& auc) { auc[6] ^= 0x01; };
    auto Erase = [](std::vector<UCHAR>& auc) { auc.assign(auc.size(), 0xFF); };
    const CCase acCase[] = {
        {"one header byte flipped: the block's own entries", TRUE, nullptr, FlipHeader, "a.mp3 b.wav c.mp3"},
        {"erased, with this host's copies", FALSE, nullptr, Erase, "a.mp3 b.wav c.mp3"},
        {"b's entry lost, erased elsewhere", TRUE, nullptr,
         [](std::vector<UCHAR>& auc) {
             auc[6] ^= 0x01;
             memset(auc.data() + sizeof(CDirHeader) + sizeof(CDirEntry), 0xFF, sizeof(CDirEntry));
         },
         // The unnamed chain goes after the named ones, numbered by its place.
         "a.mp3 c.mp3 recovered-03.bin"},
        {"reordered, one header byte flipped: the block's own entries", TRUE, "3 1 2", FlipHeader, "c.mp3 a.mp3 b.wav"},
        // The newest kept directory holds the order; an older one still
        // holds the upload's.
        {"reordered, erased, with this host's copies", FALSE, "3 1 2", Erase, "c.mp3 a.mp3 b.wav"},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        Reset();
        ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", sA), Host("b.wav", sB), Host("c.mp3", sC)}).iStatus, 1);
        if (cCase.pszOrder) {
            ASSERT_EQ(Zelk({"-o", cCase.pszOrder}).iStatus, 1);
        }
        EditBlock0(FALSE, cCase.pfDamage);
        CProgramResult c = cCase.bElsewhere ? ZelkElsewhere({"-r"}) : Zelk({"-r"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        std::string sNames;
        std::regex cFound("found ([^:]+): ");
        for (std::sregex_iterator it(c.sOut.begin(), c.sOut.end(), cFound), itEnd; it != itEnd; ++it)
            sNames += (sNames.empty() ? "" : " ") + (*it)[1].str();
        EXPECT_EQ(sNames, cCase.pszNames) << c.sOut;
        // Stored in that order, with the names and the sizes as uploaded.
        c = ZelkElsewhere({"-d"});
        EXPECT_EQ(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
        std::string sListed;
        for (const std::string& sName : ListedNames(c.sOut)) sListed += (sListed.empty() ? "" : " ") + sName;
        EXPECT_EQ(sListed, cCase.pszNames) << c.sOut;
        std::string sBack = m_cDir / "back";
        mkdir(sBack.c_str(), 0700);
        ASSERT_EQ(Zelk({"-g", sBack + "/a.mp3"}).iStatus, 1);
        EXPECT_TRUE(ReadFile(sBack + "/a.mp3") == sA);
        unlink((sBack + "/a.mp3").c_str());
    }
}

namespace {

// This host's own write cut, then the player used elsewhere: the directory
// held when the write began would hide files another host stored since.
// It is not restored; the rebuild finds every file.
TEST_F(RecoverTest, ARestoreThatWouldHideAFileIsRefused) {
    const std::string sA = "ID3" + Pattern(40000, 1), sB = "ID3" + Pattern(9000, 2), sC = "ID3" + Pattern(20000, 3);
    struct CCase {
        const char* pszWhat;
        void (*pfDamage)(std::vector<UCHAR>&);
        const char* pszWhy;  // after "not restored: it "
    };
    const CCase acCase[] = {
        {"one bit of an unused slot flips",
         [](std::vector<UCHAR>& auc) { auc[sizeof(CDirHeader) + 40 * sizeof(CDirEntry) + 7] ^= 0x10; },
         "would hide 'b\\.mp3', stored since"},
        {"block 0 is erased", [](std::vector<UCHAR>& auc) { std::fill(auc.begin(), auc.end(), 0xFF); },
         "would hide the file of 1 block from block [0-9]+, which no directory kept on this host lists"},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        Reset();
        ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", sA)}).iStatus, 1);
        CutFinalWrite(FALSE, "a.mp3");
        if (HasFatalFailure()) return;
        CProgramResult cRun = ZelkElsewhere({"-r"});
        ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
        cRun = ZelkElsewhere({"-u", Host("b.mp3", sB), Host("c.mp3", sC)});
        ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EditBlock0(FALSE, cCase.pfDamage);
        const std::vector<UCHAR> aucBefore = Block0();

        cRun = Zelk({"-d"});
        EXPECT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EXPECT_EQ(cRun.sOut.find("invalid directory checksum, initialization recommended\n\n"), 0u) << cRun.sOut;
        EXPECT_TRUE(std::regex_search(
            cRun.sErr,
            std::regex(std::string("^host copy of [0-9/]+ [0-9:]+ not restored: it ") + cCase.pszWhy + "\n")))
            << cRun.sErr;
        EXPECT_NE(cRun.sErr.find(std::string("\n") + g_pszWayOut), std::string::npos) << cRun.sErr;
        EXPECT_TRUE(Block0() == aucBefore) << "block 0 was written";

        cRun = Zelk({"-r"});
        EXPECT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EXPECT_NE(cRun.sOut.find("directory rebuilt from the trailers: 3 files found"), std::string::npos) << cRun.sOut;
    }
}

// This host's own write cut: the directory held when it began comes back,
// and a file this host deleted before stays deleted, also one deleted
// longer ago than the directories it keeps.
TEST_F(RecoverTest, ARestoreLeavesFreeWhatThisHostDeleted) {
    const std::string sA = "ID3" + Pattern(40000, 1), sB = "ID3" + Pattern(9000, 2);
    const std::vector<std::vector<std::string>> aasAfter = {
        {},
        // Each a new directory: the one that listed b leaves the kept ones.
        {"2 3 4 1"},
        {"2 3 4 1", "2 3 4 1", "2 3 4 1"},
    };
    for (const std::vector<std::string>& asAfter : aasAfter) {
        SCOPED_TRACE(std::to_string(asAfter.size()) + " reorders after the delete");
        Reset();
        ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", sA), Host("d.mp3", sB + "d"), Host("e.mp3", sB + "e"),
                        Host("f.mp3", sB + "f"), Host("b.mp3", sB)})
                      .iStatus,
                  1);
        ASSERT_EQ(Zelk({"-z", "b.mp3"}).iStatus, 1);
        for (const std::string& sOrder : asAfter) ASSERT_EQ(Zelk({"-o", sOrder}).iStatus, 1);
        CutFinalWrite(FALSE, "a.mp3");
        if (HasFatalFailure()) return;
        CProgramResult cRun = Zelk({"-d"});
        EXPECT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EXPECT_EQ(cRun.sOut.find("directory restored from the host copy of "), 0u) << cRun.sOut;
        std::vector<std::string> asNames = ListedNames(cRun.sOut);
        std::sort(asNames.begin(), asNames.end());
        EXPECT_EQ(asNames, std::vector<std::string>({"a.mp3", "d.mp3", "e.mp3", "f.mp3"})) << cRun.sOut;
    }
}

// A kept directory written back over a damaged block 0 must not hide a
// file that a newer directory lists or that this host never saw; one this
// host deleted may stay free.
TEST_F(RecoverTest, AKeptDirectoryOverADamagedBlock0HidesNoFile) {
    const std::string sA = Pattern(70000, 1), sB = Pattern(9000, 2);
    struct CCase {
        const char* pszWhat;
        std::function<void(RecoverTest&)> fnMake;
        const char* pszNumber;
        const char* pszOut;  // a pattern of the last line
    };
    const CCase acCase[] = {
        {"a newer directory this host stored lists the file",
         [&](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", sA)}).iStatus, 1);
             ASSERT_EQ(c.Zelk({"-u", c.Host("b.mp3", sB)}).iStatus, 1);
         },
         "1", "write kept directory back failed, kept directory 1 would hide 'b\\.mp3', stored since"},
        {"another host stored the file",
         [&](RecoverTest& c) {
             // The second run keeps the directory of a from before it.
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", sA)}).iStatus, 1);
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", sA)}).iStatus, 1);
             ASSERT_EQ(c.ZelkElsewhere({"-u", c.Host("b.mp3", sB)}).iStatus, 1);
         },
         "1",
         "write kept directory back failed, kept directory 1 would hide the file of 1 block from block [0-9]+, "
         "which no directory kept on this host lists"},
        {"this host deleted the file",
         [&](RecoverTest& c) {
             ASSERT_EQ(c.Zelk({"-in", "-u", c.Host("a.mp3", sA)}).iStatus, 1);
             ASSERT_EQ(c.Zelk({"-u", c.Host("b.mp3", sB)}).iStatus, 1);
             ASSERT_EQ(c.Zelk({"-z", "b.mp3"}).iStatus, 1);
         },
         "1", "kept directory 1 of [0-9/]+ [0-9:]+ written back"},
    };
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszWhat);
        Reset();
        cCase.fnMake(*this);
        if (HasFatalFailure()) return;
        EditBlock0(FALSE, [](std::vector<UCHAR>& auc) { std::fill(auc.begin(), auc.end(), 0xFF); });
        const std::vector<UCHAR> aucBefore = Block0();
        const BOOL bWritten = strstr(cCase.pszOut, "written back") != nullptr;
        CProgramResult c = Zelk({"-kw", cCase.pszNumber});
        EXPECT_EQ(c.iStatus, bWritten ? 1 : 0) << c.sOut;
        EXPECT_TRUE(std::regex_search(c.sOut, std::regex(std::string("\n") + cCase.pszOut + "\n$"))) << c.sOut;
        EXPECT_EQ(Block0() == aucBefore, !bWritten) << "block 0 written: " << !bWritten;
    }
}

}  // namespace
