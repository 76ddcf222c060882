// The host copy store: where the copies live, which player they belong to,
// how many generations stay, and that a copy that cannot be kept is one
// warning and nothing worse.
#include "zelk/recovery/hostcopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/capture.h"
#include "support/dir_builder.h"
#include "support/emu_fixture.h"
#include "support/env_setting.h"
#include "support/run_program.h"
#include "zelk/audio/cache.h"
#include "zelk/fs/dircheck.h"
#include "zelk/fs/hostwriter.h"
#include "zelk/recovery/recovery.h"

namespace {

// A directory block that differs from the others by its seed.
std::unique_ptr<CDirBlock> MakeDir(unsigned uiSeed) {
    std::unique_ptr<CDirBlock> p(new CDirBlock);
    std::string s = Pattern(sizeof(CDirBlock), uiSeed);
    memcpy(p.get(), s.data(), sizeof(CDirBlock));
    return p;
}

bool Same(const CDirBlock& c1, const CDirBlock& c2) { return memcmp(&c1, &c2, sizeof(CDirBlock)) == 0; }

// File n of the tests' own numbering: first block, count, size and
// property bytes each tell it from every other n.
CListedFile FileOf(UINT uiFile) {
    CListedFile c;
    c.uiPos32KBlock = 1 + uiFile % 1000;
    c.uiCount32KBlock = 1 + uiFile / 1000;
    c.lSize = static_cast<int32_t>(c.uiCount32KBlock * SIZE32KBLOCK - 1 - uiFile % 97);
    const UCHAR aucProperty[4] = {static_cast<UCHAR>(uiFile), static_cast<UCHAR>(uiFile >> 8), 0x49, 0xFF};
    memcpy(c.aucProperty, aucProperty, sizeof(aucProperty));
    return c;
}

std::vector<CListedFile> FilesOf(const std::vector<UINT>& auiFile) {
    std::vector<CListedFile> ac;
    for (UINT ui : auiFile) ac.push_back(FileOf(ui));
    return ac;
}

// An entry slot as an upload leaves it for cFile.
void PutEntry(CDirEntry& cEntry, const CListedFile& cFile) {
    memset(&cEntry, 0, sizeof(cEntry));
    cEntry.m_usPos32KBlock = static_cast<USHORT>(cFile.uiPos32KBlock);
    cEntry.m_usCount32KBlock = static_cast<USHORT>(cFile.uiCount32KBlock);
    cEntry.m_usSize32KMod = static_cast<USHORT>(cFile.lSize % SIZE32KBLOCK);
    cEntry.m_lSize = cFile.lSize;
    memcpy(cEntry.m_aucProperty, cFile.aucProperty, sizeof(cEntry.m_aucProperty));
    snprintf(cEntry.m_szName, sizeof(cEntry.m_szName), "f%u-%u.mp3", static_cast<unsigned>(cFile.uiPos32KBlock),
             static_cast<unsigned>(cFile.uiCount32KBlock));
}

// A directory that lists acFile in this order.
std::unique_ptr<CDirBlock> DirListing(const std::vector<CListedFile>& acFile) {
    std::unique_ptr<CDirBlock> p(new CDirBlock);
    MakeEmptyDirectory(*p);
    for (const CListedFile& c : acFile) {
        PutEntry(p->m_acDirEntry[p->m_cDirHeader.m_usCountEntry], c);
        p->m_cDirHeader.m_usCountEntry += 1;
    }
    return p;
}

// One line per file, so that a failing comparison shows which.
std::string Describe(const std::vector<CListedFile>& acFile) {
    std::string s;
    for (const CListedFile& c : acFile) {
        char sz[80];
        snprintf(sz, sizeof(sz), "%u+%u %d %02x%02x%02x%02x\n", static_cast<unsigned>(c.uiPos32KBlock),
                 static_cast<unsigned>(c.uiCount32KBlock), static_cast<int>(static_cast<int32_t>(c.lSize)),
                 c.aucProperty[0], c.aucProperty[1], c.aucProperty[2], c.aucProperty[3]);
        s += sz;
    }
    return s;
}

void PutU32(std::string& s, size_t ui) {
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(ui >> (8 * i)));
}

// The key that a file the store wrote names.
std::string KeyOf(const std::string& sFile) {
    size_t uiSize = 0;
    for (int i = 0; i < 4; i++) uiSize |= static_cast<size_t>(static_cast<UCHAR>(sFile.at(8 + i))) << (8 * i);
    return sFile.substr(12, uiSize);
}

// A host-copy file written by hand in the layout of a version without the
// list of files: magic, key, generations (flag word and block each).
std::string HandWritten(const char* pszMagic, const std::string& sKey,
                        const std::vector<std::pair<UINT, const CDirBlock*>>& acGeneration) {
    std::string s(pszMagic, 8);
    PutU32(s, sKey.size());
    s += sKey;
    PutU32(s, acGeneration.size());
    for (const auto& c : acGeneration) {
        PutU32(s, c.first);
        s.append(reinterpret_cast<const char*>(c.second), sizeof(CDirBlock));
    }
    return s;
}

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
    const std::string sKey = KeyOf(ReadFile(m_cCopy.GetPath(FALSE)));
    std::string sFile = HandWritten("ZELKDIR2", sKey, {{0, MakeDir(2).get()}, {1 | 2, MakeDir(1).get()}});
    WriteFile(m_cCopy.GetPath(FALSE), sFile);
    std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *MakeDir(2)));
    EXPECT_TRUE(Same(*apc[1].pcDirBlock, *MakeDir(1)));
    EXPECT_FALSE(apc[0].bOnPlayer);
    EXPECT_TRUE(apc[1].bOnPlayer);
    EXPECT_FALSE(apc[0].bWritePending || apc[1].bWritePending);
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(3), FALSE, TRUE));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)).compare(0, 8, "ZELKDIR6"), 0);
    EXPECT_EQ(m_cCopy.Load(FALSE).size(), 3u);
    // A magic of no version known is no copy.
    sFile[7] = '9';
    WriteFile(m_cCopy.GetPath(FALSE), sFile);
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
}

// A file deleted still lies on the blocks it freed: the list remembers it
// after every generation that listed it has gone. Newest first: the files
// of the directory put in last lead, in its own order; then those of the
// one held when a write began; a file met again moves up.
TEST_F(HostCopyTest, AFileListedOnceIsRememberedAfterItsGenerationsWent) {
    EXPECT_TRUE(m_cCopy.LoadListed(FALSE).empty());
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({1, 2})), FALSE, TRUE));
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({1, 2})));
    // The player holds 5 too (another host uploaded it); this host deletes 1
    // and 5 and uploads 4. The write is then confirmed.
    ASSERT_TRUE(
        m_cCopy.KeepBeforeWrite(DirListing(FilesOf({1, 2, 5})).get(), DirListing(FilesOf({2, 4})).get(), FALSE));
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({2, 4, 1, 5})));
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({2, 4})), FALSE, TRUE));
    // Five directories later none of the generations lists 1, 2 or 5.
    for (UINT ui = 10; ui < 15; ui++) ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({4, ui})), FALSE, TRUE));
    std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
    for (size_t ui = 0; ui < apc.size(); ui++)
        EXPECT_TRUE(Same(*apc[ui].pcDirBlock, *DirListing(FilesOf({4, static_cast<UINT>(14 - ui)})))) << ui;
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({4, 14, 13, 12, 11, 10, 2, 1, 5})));
    // Each memory has its own list.
    EXPECT_TRUE(m_cCopy.LoadListed(TRUE).empty());
}

// A file is one record whatever number of directories and slots list it;
// it is the same file only when all four fields agree (a new upload on the
// blocks of an old one is another file).
TEST_F(HostCopyTest, ARecordMetAgainMovesToTheFrontNeverTwice) {
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({1, 2})), FALSE, TRUE));
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({3})), FALSE, TRUE));
    // Listed in two slots of one directory.
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({2, 2})), FALSE, TRUE));
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({2, 3, 1})));
    struct CCase {
        const char* pszField;
        void (*pfChange)(CListedFile&);
    };
    const CCase acCase[] = {
        {"first block", [](CListedFile& c) { c.uiPos32KBlock += 1000; }},
        {"count", [](CListedFile& c) { c.uiCount32KBlock += 1; }},
        {"size", [](CListedFile& c) { c.lSize = static_cast<int32_t>(c.lSize) - 1; }},
        {"property", [](CListedFile& c) { c.aucProperty[3] ^= 0x01; }},
    };
    std::vector<CListedFile> acExpected = m_cCopy.LoadListed(FALSE);
    for (const CCase& c : acCase) {
        SCOPED_TRACE(c.pszField);
        CListedFile cOther = FileOf(1);
        c.pfChange(cOther);
        ASSERT_TRUE(m_cCopy.Keep(*DirListing({cOther}), FALSE, TRUE));
        acExpected.insert(acExpected.begin(), cOther);
        EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(acExpected));
    }
}

// Only the slots the count covers, at most the 60 a block has, and only
// entries that name a chain.
TEST_F(HostCopyTest, OnlyTheEntriesThatNameAChainAreListed) {
    std::vector<UINT> auiFile;
    for (UINT ui = 0; ui < CDIRBLOCK_MAXENTRY; ui++) auiFile.push_back(100 + ui);
    std::unique_ptr<CDirBlock> pcDir = DirListing(FilesOf(auiFile));
    pcDir->m_cDirHeader.m_usCountEntry = 3;
    ASSERT_TRUE(m_cCopy.Keep(*pcDir, FALSE, TRUE));
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({100, 101, 102})));
    // A count past the block's 60 slots; two slots that name no chain.
    pcDir->m_cDirHeader.m_usCountEntry = 0xFFFF;
    pcDir->m_acDirEntry[5].m_usCount32KBlock = 0;
    pcDir->m_acDirEntry[7].m_usPos32KBlock = 0;
    ASSERT_TRUE(m_cCopy.Keep(*pcDir, FALSE, TRUE));
    std::vector<UINT> auiListed;
    for (UINT ui = 0; ui < CDIRBLOCK_MAXENTRY; ui++) {
        if (ui != 5 && ui != 7) auiListed.push_back(100 + ui);
    }
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf(auiListed)));
}

// More files than the list holds: the newest HOSTCOPY_LISTED stay.
TEST_F(HostCopyTest, TheListKeepsTheNewestFilesUpToItsCap) {
    const UINT uiKeeps = HOSTCOPY_LISTED / CDIRBLOCK_MAXENTRY + 3;
    std::vector<UINT> auiNewestFirst;
    for (UINT uiKeep = 0; uiKeep < uiKeeps; uiKeep++) {
        std::vector<UINT> auiFile;
        for (UINT ui = 0; ui < CDIRBLOCK_MAXENTRY; ui++) auiFile.push_back(uiKeep * CDIRBLOCK_MAXENTRY + ui);
        ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf(auiFile)), FALSE, TRUE));
        auiNewestFirst.insert(auiNewestFirst.begin(), auiFile.begin(), auiFile.end());
    }
    ASSERT_GT(auiNewestFirst.size(), static_cast<size_t>(HOSTCOPY_LISTED));
    auiNewestFirst.resize(HOSTCOPY_LISTED);
    std::vector<CListedFile> acListed = m_cCopy.LoadListed(FALSE);
    ASSERT_EQ(acListed.size(), static_cast<size_t>(HOSTCOPY_LISTED));
    EXPECT_EQ(Describe(acListed), Describe(FilesOf(auiNewestFirst)));
    // A full list: the key, the generations with a record per file,
    // 14 bytes a file without proof, and no runs (none wrote block 0).
    const std::string sFile = ReadFile(m_cCopy.GetPath(FALSE));
    EXPECT_EQ(sFile.size(), 8 + 4 + KeyOf(sFile).size() + 4 +
                                HOSTCOPY_GENERATIONS * (4 + sizeof(CDirBlock) + CDIRBLOCK_MAXENTRY * 14) + 4 +
                                HOSTCOPY_LISTED * 14 + 8);
    // Read back as it was: the next keep of the newest changes nothing.
    ASSERT_TRUE(m_cCopy.Keep(*m_cCopy.Load(FALSE)[0].pcDirBlock, FALSE, TRUE));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)), sFile);
}

// A file of the version before the list: its generations and marks are
// read, its list is what those generations list, and the next keep writes
// the current version with all of it, so that their files outlive them.
TEST_F(HostCopyTest, AFileOfTheVersionBeforeTheListIsStillReadAndKeepsItsFiles) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    const std::string sKey = KeyOf(ReadFile(m_cCopy.GetPath(FALSE)));
    std::unique_ptr<CDirBlock> pcHeld = DirListing(FilesOf({1, 2}));
    std::unique_ptr<CDirBlock> pcNew = DirListing(FilesOf({2, 3}));
    WriteFile(m_cCopy.GetPath(FALSE), HandWritten("ZELKDIR3", sKey, {{0, pcNew.get()}, {1 | 2, pcHeld.get()}}));
    std::vector<CHostCopyGeneration> apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 2u);
    EXPECT_TRUE(Same(*apc[0].pcDirBlock, *pcNew));
    EXPECT_TRUE(Same(*apc[1].pcDirBlock, *pcHeld));
    EXPECT_FALSE(apc[0].bOnPlayer || apc[0].bWritePending);
    EXPECT_TRUE(apc[1].bOnPlayer && apc[1].bWritePending);
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({2, 3, 1})));
    // A keep not known on the player leaves the mark.
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({4})), FALSE, FALSE));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)).compare(0, 8, "ZELKDIR6"), 0);
    apc = m_cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), 3u);
    EXPECT_TRUE(Same(*apc[1].pcDirBlock, *pcNew));
    EXPECT_TRUE(Same(*apc[2].pcDirBlock, *pcHeld));
    EXPECT_TRUE(apc[2].bOnPlayer && apc[2].bWritePending);
    for (UINT ui = 5; ui < 5 + HOSTCOPY_GENERATIONS; ui++)
        ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({ui})), FALSE, TRUE));
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({8, 7, 6, 5, 4, 2, 3, 1})));
}

// A list that breaks its bounds makes the file one that is not ours, as
// any other malformed file: no generations, no list; the next keep starts
// anew.
TEST_F(HostCopyTest, AMalformedListIsNoCopy) {
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({1, 2})), FALSE, TRUE));
    const std::string sWhole = ReadFile(m_cCopy.GetPath(FALSE));
    // After the list: the runs, none here.
    const std::string sRuns = sWhole.substr(sWhole.size() - 8);
    const size_t uiPosCount = sWhole.size() - sRuns.size() - 4 - 2 * 14;
    // File 1's record as the store wrote it.
    const std::string sRecord = sWhole.substr(uiPosCount + 4, 14);
    std::string sOverCap = sWhole.substr(0, uiPosCount);
    PutU32(sOverCap, HOSTCOPY_LISTED + 1);
    for (UINT ui = 0; ui <= HOSTCOPY_LISTED; ui++) sOverCap += sRecord;
    sOverCap += sRuns;
    std::string sCountTooBig = sWhole;
    sCountTooBig[uiPosCount] = 3;
    struct CDamage {
        const char* pszName;
        std::string sContent;
    };
    const CDamage acDamage[] = {
        {"a count over the cap, its records there", sOverCap},
        {"a count above the records", sCountTooBig},
        {"a record cut short", sWhole.substr(0, uiPosCount + 4 + 2 * 14 - 5) + sRuns},
        {"no count", sWhole.substr(0, uiPosCount)},
        {"half a count", sWhole.substr(0, uiPosCount + 2)},
        {"a record more than counted", sWhole.substr(0, uiPosCount + 4 + 2 * 14) + sRecord + sRuns},
    };
    for (const CDamage& c : acDamage) {
        SCOPED_TRACE(c.pszName);
        WriteFile(m_cCopy.GetPath(FALSE), c.sContent);
        EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
        EXPECT_TRUE(m_cCopy.LoadListed(FALSE).empty());
        ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({3})), FALSE, TRUE));
        EXPECT_EQ(m_cCopy.Load(FALSE).size(), 1u);
        EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({3})));
    }
    // Within its bounds, a list as another hand left it is read as the store
    // keeps one: each file once, none that names no chain.
    std::string sHand = sWhole.substr(0, uiPosCount);
    std::string sNoChain = sRecord;
    sNoChain[2] = sNoChain[3] = 0;
    PutU32(sHand, 3);
    sHand += sRecord + sNoChain + sRecord + sRuns;
    WriteFile(m_cCopy.GetPath(FALSE), sHand);
    EXPECT_EQ(m_cCopy.Load(FALSE).size(), 1u);
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({1})));
}

// The proof of slot uiSlot of cDirBlock from pages whose hashes uiSalt
// sets apart: two salts are two files of the same entry and chain.
CListedFile ProofOf(const CDirBlock& cDirBlock, UINT uiSlot, UINT uiSalt) {
    CListedFile c;
    EXPECT_TRUE(ProveEntry(
        cDirBlock, uiSlot,
        [&](UINT uiPos, UINT uiPage, uint64_t& ul) {
            ul = uiSalt * 1000000ULL + uiPos * 100ULL + uiPage;
            return TRUE;
        },
        c));
    return c;
}

// A proof goes with the directory that was kept with it, with every
// directory kept later that lists the same entry on the same chain, and
// with the list; a look-alike's proof is another file.
TEST_F(HostCopyTest, TheProofOfAFileGoesWithItsEntryAndChain) {
    std::unique_ptr<CDirBlock> pcA = DirListing(FilesOf({1, 2}));
    const CListedFile cProof = ProofOf(*pcA, 0, 1);
    ASSERT_TRUE(cProof.IsProven());
    EXPECT_EQ(cProof.auiChain, std::vector<UINT>{2});
    const std::vector<CListedFile> acFresh = {cProof};
    ASSERT_TRUE(m_cCopy.Keep(*pcA, FALSE, TRUE, &acFresh));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)).compare(0, 8, "ZELKDIR6"), 0);
    std::vector<CHostCopyGeneration> acGeneration = m_cCopy.Load(FALSE);
    ASSERT_EQ(acGeneration.size(), 1u);
    ASSERT_EQ(acGeneration[0].acProof.size(), 2u);
    EXPECT_TRUE(IsSameRecord(acGeneration[0].acProof[0], cProof));
    EXPECT_FALSE(acGeneration[0].acProof[1].IsProven()) << "no bytes of file 2 were known";
    EXPECT_TRUE(IsSameFields(acGeneration[0].acProof[1], FileOf(2)));
    // The same directory kept again keeps its proofs, and the file stays as
    // it was.
    const std::string sFile = ReadFile(m_cCopy.GetPath(FALSE));
    ASSERT_TRUE(m_cCopy.Keep(*pcA, FALSE, TRUE));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)), sFile);
    // A directory that lists file 1 on its chain again takes its proof.
    std::unique_ptr<CDirBlock> pcB = DirListing(FilesOf({3, 1}));
    ASSERT_TRUE(m_cCopy.Keep(*pcB, FALSE, TRUE));
    acGeneration = m_cCopy.Load(FALSE);
    ASSERT_EQ(acGeneration[0].acProof.size(), 2u);
    EXPECT_FALSE(acGeneration[0].acProof[0].IsProven());
    EXPECT_TRUE(IsProofOf(acGeneration[0].acProof[1], *pcB, 1));
    // A look-alike on the same entry and chain, its bytes known: a file of
    // its own in the list, and the proof of the directory that lists it.
    const CListedFile cLookAlike = ProofOf(*pcA, 0, 2);
    std::unique_ptr<CDirBlock> pcC = DirListing(FilesOf({1}));
    const std::vector<CListedFile> acFreshC = {cLookAlike};
    ASSERT_TRUE(m_cCopy.Keep(*pcC, FALSE, TRUE, &acFreshC));
    acGeneration = m_cCopy.Load(FALSE);
    EXPECT_TRUE(IsSameRecord(acGeneration[0].acProof[0], cLookAlike));
    EXPECT_TRUE(IsSameRecord(acGeneration[2].acProof[0], cProof)) << "the older directory keeps its own";
    size_t uiCountOf1 = 0;
    for (const CListedFile& c : m_cCopy.LoadListed(FALSE)) uiCountOf1 += IsSameFields(c, FileOf(1)) ? 1 : 0;
    EXPECT_EQ(uiCountOf1, 2u);
    // A proof of another entry is none: an edited size takes no proof.
    std::unique_ptr<CDirBlock> pcEdited = DirListing(FilesOf({1}));
    pcEdited->m_acDirEntry[0].m_lSize -= 1000;
    EXPECT_FALSE(IsProofOf(cProof, *pcEdited, 0));
    ASSERT_TRUE(m_cCopy.Keep(*pcEdited, FALSE, TRUE, &acFresh));
    EXPECT_FALSE(m_cCopy.Load(FALSE)[0].acProof[0].IsProven());
}

// A file of the version before the proofs is read with its files
// unproven; a proof that breaks its bounds makes the file none of ours.
TEST_F(HostCopyTest, AFileOfTheVersionBeforeTheProofsIsReadWithoutProof) {
    ASSERT_TRUE(m_cCopy.Keep(*MakeDir(1), FALSE, TRUE));
    const std::string sKey = KeyOf(ReadFile(m_cCopy.GetPath(FALSE)));
    std::unique_ptr<CDirBlock> pcDir = DirListing(FilesOf({1, 2}));
    std::string sOld = HandWritten("ZELKDIR4", sKey, {{1, pcDir.get()}});
    PutU32(sOld, 1);
    const CListedFile c1 = FileOf(1);
    sOld += std::string{static_cast<char>(c1.uiPos32KBlock), 0, static_cast<char>(c1.uiCount32KBlock), 0};
    for (int i = 0; i < 4; i++) sOld.push_back(static_cast<char>(static_cast<uint32_t>(c1.lSize) >> (8 * i)));
    sOld.append(reinterpret_cast<const char*>(c1.aucProperty), 4);
    WriteFile(m_cCopy.GetPath(FALSE), sOld);
    std::vector<CHostCopyGeneration> acGeneration = m_cCopy.Load(FALSE);
    ASSERT_EQ(acGeneration.size(), 1u);
    ASSERT_EQ(acGeneration[0].acProof.size(), 2u);
    EXPECT_FALSE(acGeneration[0].acProof[0].IsProven() || acGeneration[0].acProof[1].IsProven());
    std::vector<CListedFile> acListed = m_cCopy.LoadListed(FALSE);
    ASSERT_EQ(acListed.size(), 1u);
    EXPECT_FALSE(acListed[0].IsProven());
    EXPECT_EQ(Describe(acListed), Describe(FilesOf({1})));
    // The next keep writes the current version, proven where it can be.
    const std::vector<CListedFile> acFresh = {ProofOf(*pcDir, 1, 1)};
    ASSERT_TRUE(m_cCopy.Keep(*pcDir, FALSE, TRUE, &acFresh));
    const std::string sNew = ReadFile(m_cCopy.GetPath(FALSE));
    EXPECT_EQ(sNew.compare(0, 8, "ZELKDIR6"), 0);
    acGeneration = m_cCopy.Load(FALSE);
    EXPECT_TRUE(acGeneration[0].acProof[1].IsProven());
    // The proof of file 2 (one block) is its generation's second record:
    // 12 bytes, a count, one block, two hashes of where it ends. A count
    // other than the file's blocks is no copy.
    const size_t uiPosGeneration = 8 + 4 + sKey.size() + 4 + 4 + sizeof(CDirBlock);
    const size_t uiPosCount = uiPosGeneration + 14 + 12;
    ASSERT_EQ(static_cast<UCHAR>(sNew.at(uiPosCount)), 1u);
    std::string sBad = sNew;
    sBad[uiPosCount] = 2;
    WriteFile(m_cCopy.GetPath(FALSE), sBad);
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
    sBad = sNew;
    sBad[uiPosCount + 2] = sBad[uiPosCount + 3] = 0;  // a block 0 in the chain
    WriteFile(m_cCopy.GetPath(FALSE), sBad);
    EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
}

// However many proofs the files bring, the file stays within its bound:
// the oldest listed files go.
TEST_F(HostCopyTest, TheFileKeepsToItsSizeBound) {
    for (UINT uiKeep = 0; uiKeep < 30; uiKeep++) {
        // 60 files of 100 blocks each on chains of their own numbers.
        std::unique_ptr<CDirBlock> pcDir(new CDirBlock);
        MakeEmptyDirectory(*pcDir);
        std::vector<CListedFile> acFresh;
        for (UINT uiSlot = 0; uiSlot < CDIRBLOCK_MAXENTRY; uiSlot++) {
            std::vector<USHORT> ausChain;
            for (UINT ui = 0; ui < 100; ui++) ausChain.push_back(static_cast<USHORT>(1 + (uiSlot * 100 + ui) % 8000));
            AddFile(*pcDir, "f.mp3", ausChain).m_aucProperty[0] = static_cast<UCHAR>(uiKeep);
            acFresh.push_back(ProofOf(*pcDir, uiSlot, uiKeep));
        }
        ASSERT_TRUE(m_cCopy.Keep(*pcDir, FALSE, TRUE, &acFresh));
    }
    const std::string sFile = ReadFile(m_cCopy.GetPath(FALSE));
    EXPECT_LE(sFile.size(), static_cast<size_t>(HOSTCOPY_SIZEMAX));
    EXPECT_GT(sFile.size(), static_cast<size_t>(HOSTCOPY_SIZEMAX) * 9 / 10);
    std::vector<CHostCopyGeneration> acGeneration = m_cCopy.Load(FALSE);
    ASSERT_EQ(acGeneration.size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
    for (const CHostCopyGeneration& c : acGeneration) {
        for (UINT ui = 0; ui < c.acProof.size(); ui++) EXPECT_TRUE(IsProofOf(c.acProof[ui], *c.pcDirBlock, ui));
    }
    std::vector<CListedFile> acListed = m_cCopy.LoadListed(FALSE);
    ASSERT_FALSE(acListed.empty());
    EXPECT_EQ(acListed[0].aucProperty[0], 29u) << "the newest stay";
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
    int (*pfSync)(int) = g_pfSyncHostFile;
    g_pfSyncHostFile = [](int) {
        errno = EIO;
        return -1;
    };
    std::string sErr = CaptureStderr([&] {
        EXPECT_FALSE(m_cCopy.Keep(*MakeDir(2), FALSE, TRUE));
        EXPECT_FALSE(m_cCopy.Keep(*MakeDir(3), FALSE, TRUE));
    });
    g_pfSyncHostFile = pfSync;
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

// The state and the cache folders follow one rule; a relative home counts
// as none, so the password database names it.
TEST(HostCopyDirTest, StateAndCacheFollowOneRule) {
    struct passwd* pPasswd = getpwuid(getuid());
    ASSERT_TRUE(pPasswd && pPasswd->pw_dir[0] == '/');
    const std::string sOwn = pPasswd->pw_dir;
    struct CCase {
        const char* pszHome;
        const char* pszState;
        const char* pszCache;
        std::string sState;
        std::string sCache;
    };
    const CCase acCase[] = {
        {"/home/someone", "/var/state", "/var/cache", "/var/state/zelk", "/var/cache/zelk"},
        {"/home/someone", nullptr, "", "/home/someone/.local/state/zelk", "/home/someone/.cache/zelk"},
        {"relative/home", nullptr, "relative/cache", sOwn + "/.local/state/zelk", sOwn + "/.cache/zelk"},
        {nullptr, "/var/state", nullptr, "/var/state/zelk", sOwn + "/.cache/zelk"},
        {"", nullptr, nullptr, sOwn + "/.local/state/zelk", sOwn + "/.cache/zelk"},
    };
    for (const CCase& c : acCase) {
        SCOPED_TRACE(c.pszHome ? c.pszHome : "(no HOME)");
        CEnvSetting cHome("HOME", c.pszHome);
        CEnvSetting cState("XDG_STATE_HOME", c.pszState);
        CEnvSetting cCache("XDG_CACHE_HOME", c.pszCache);
        EXPECT_EQ(GetHostCopyDir(), c.sState);
        EXPECT_EQ(CacheFolder(), c.sCache);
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
        m_pZelk->SetWatch(&m_cRecovery);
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
    CRecovery m_cRecovery{m_cCopy};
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

// The runs of the program feed the list: a file this host deleted stays
// listed after more stores than there are generations.
TEST(HostCopyProgramTest, AFileARunDeletedStaysListedManyRunsAfter) {
    CTempDir cDir;
    ASSERT_TRUE(cDir.Ok());
    const std::string sImage = cDir / "p.img";
    auto Zelk = [&](std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", sImage});
        CProgramResult c = RunProgram(ZELK_BIN, asArg);
        EXPECT_EQ(c.iStatus, 1) << c.sOut << c.sErr;
    };
    auto Host = [&](const std::string& sName, size_t uiSize, unsigned uiSeed) {
        WriteFile(cDir / sName, Pattern(uiSize, uiSeed));
        return cDir / sName;
    };
    Zelk({"-in"});
    Zelk({"-u", Host("a.mp3", 70000, 1), Host("b.mp3", 20000, 2)});
    CEnvSetting cState("XDG_STATE_HOME", TestStateDir().c_str());
    CHostCopy cCopy;
    ASSERT_TRUE(cCopy.SetKeyImage(sImage.c_str()));
    std::vector<CHostCopyGeneration> apc = cCopy.Load(FALSE);
    ASSERT_FALSE(apc.empty());
    const CDirBlock& cStored = *apc[0].pcDirBlock;
    ASSERT_EQ(cStored.m_cDirHeader.m_usCountEntry, 2);
    ASSERT_STREQ(cStored.m_acDirEntry[0].m_szName, "a.mp3");
    CListedFile cA;
    cA.uiPos32KBlock = cStored.m_acDirEntry[0].m_usPos32KBlock;
    cA.uiCount32KBlock = cStored.m_acDirEntry[0].m_usCount32KBlock;
    cA.lSize = cStored.m_acDirEntry[0].m_lSize;
    memcpy(cA.aucProperty, cStored.m_acDirEntry[0].m_aucProperty, sizeof(cA.aucProperty));
    Zelk({"-z", "a.mp3"});
    for (unsigned ui = 1; ui <= HOSTCOPY_GENERATIONS; ui++)
        Zelk({"-u", Host("c" + std::to_string(ui) + ".mp3", 10000, 10 + ui)});
    apc = cCopy.Load(FALSE);
    ASSERT_EQ(apc.size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
    for (const CHostCopyGeneration& c : apc) {
        for (UINT ui = 0; ui < c.pcDirBlock->m_cDirHeader.m_usCountEntry; ui++)
            EXPECT_STRNE(c.pcDirBlock->m_acDirEntry[ui].m_szName, "a.mp3");
    }
    std::vector<CListedFile> acListed = cCopy.LoadListed(FALSE);
    EXPECT_EQ(std::count_if(acListed.begin(), acListed.end(),
                            [&](const CListedFile& c) { return Describe({c}) == Describe({cA}); }),
              1)
        << Describe(acListed);
    EXPECT_TRUE(cCopy.LoadListed(TRUE).empty());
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

// A run's first write of block 0 keeps the directory from before it under
// a number of its own: one more than the last given, whatever was dropped.
// Many runs of a full memory's directory keep at least the newest
// HOSTCOPY_RUNS within the 1 MB bound, the oldest dropped first.
TEST_F(HostCopyTest, RunsKeepTheirNumbersAndTheNewestWithinTheBound) {
    const UINT uiRuns = 40;
    for (UINT ui = 1; ui <= uiRuns; ui++) {
        // Sixty files of blocks the directory tells apart per run.
        std::vector<UINT> auiFile;
        for (UINT uj = 0; uj < CDIRBLOCK_MAXENTRY; uj++) auiFile.push_back(ui * CDIRBLOCK_MAXENTRY + uj);
        std::unique_ptr<CDirBlock> pcHeld = DirListing(FilesOf(auiFile));
        pcHeld->m_cDirHeader.m_lTimeLastUpdate = static_cast<SIGNED32>(ui);
        CRunNote cRun;
        cRun.lTimeRun = static_cast<SIGNED32>(1000 + ui);
        cRun.sSwitches = "zelk -u f" + std::to_string(ui) + ".mp3";
        ASSERT_TRUE(m_cCopy.KeepBeforeWrite(pcHeld.get(), MakeDir(ui).get(), FALSE, nullptr, &cRun));
        // A keep without a run leaves the runs as they are.
        ASSERT_TRUE(m_cCopy.Keep(*MakeDir(100 + ui), FALSE, TRUE));
    }
    const std::vector<CHostCopyRun> acRun = m_cCopy.LoadRuns(FALSE);
    ASSERT_GE(acRun.size(), static_cast<size_t>(HOSTCOPY_RUNS));
    ASSERT_LT(acRun.size(), static_cast<size_t>(uiRuns));
    for (size_t ui = 0; ui < acRun.size(); ui++) {
        const UINT uiNumber = uiRuns - static_cast<UINT>(ui);
        SCOPED_TRACE(uiNumber);
        EXPECT_EQ(acRun[ui].uiNumber, uiNumber);
        EXPECT_EQ(acRun[ui].lTimeRun, static_cast<SIGNED32>(1000 + uiNumber));
        EXPECT_EQ(acRun[ui].sSwitches, "zelk -u f" + std::to_string(uiNumber) + ".mp3");
        EXPECT_EQ(acRun[ui].pcDirBlock->m_cDirHeader.m_lTimeLastUpdate, static_cast<SIGNED32>(uiNumber));
        EXPECT_EQ(acRun[ui].acProof.size(), static_cast<size_t>(CDIRBLOCK_MAXENTRY));
    }
    EXPECT_LE(ReadFile(m_cCopy.GetPath(FALSE)).size(), static_cast<size_t>(HOSTCOPY_SIZEMAX));
    // The restore's generations are kept as before.
    EXPECT_EQ(m_cCopy.Load(FALSE).size(), static_cast<size_t>(HOSTCOPY_GENERATIONS));
    // The next run takes the next number, though the oldest are gone.
    CRunNote cRun;
    cRun.sSwitches = "zelk -in";
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(MakeDir(7).get(), MakeDir(8).get(), FALSE, nullptr, &cRun));
    EXPECT_EQ(m_cCopy.LoadRuns(FALSE).at(0).uiNumber, uiRuns + 1);
    EXPECT_TRUE(Same(*m_cCopy.LoadRuns(FALSE).at(0).pcDirBlock, *MakeDir(7)));
    // Without a directory held, a write keeps no run.
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(nullptr, MakeDir(9).get(), FALSE, nullptr, &cRun));
    EXPECT_EQ(m_cCopy.LoadRuns(FALSE).at(0).uiNumber, uiRuns + 1);
}

// A file of the version before the runs still loads, with no runs; the
// next run's write keeps the first run, numbered 1, and the generations.
TEST_F(HostCopyTest, AFileOfTheVersionBeforeTheRunsIsStillRead) {
    ASSERT_TRUE(m_cCopy.Keep(*DirListing(FilesOf({1, 2})), FALSE, TRUE));
    std::string sFile = ReadFile(m_cCopy.GetPath(FALSE));
    // The version before: the list ends the file.
    sFile.replace(0, 8, "ZELKDIR5");
    sFile.resize(sFile.size() - 8);
    WriteFile(m_cCopy.GetPath(FALSE), sFile);
    ASSERT_EQ(m_cCopy.Load(FALSE).size(), 1u);
    EXPECT_EQ(Describe(m_cCopy.LoadListed(FALSE)), Describe(FilesOf({1, 2})));
    EXPECT_TRUE(m_cCopy.LoadRuns(FALSE).empty());
    CRunNote cRun;
    cRun.sSwitches = "zelk -z f1-1.mp3";
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(DirListing(FilesOf({1, 2})).get(), DirListing(FilesOf({2})).get(), FALSE,
                                        nullptr, &cRun));
    EXPECT_EQ(ReadFile(m_cCopy.GetPath(FALSE)).compare(0, 8, "ZELKDIR6"), 0);
    const std::vector<CHostCopyRun> acRun = m_cCopy.LoadRuns(FALSE);
    ASSERT_EQ(acRun.size(), 1u);
    EXPECT_EQ(acRun[0].uiNumber, 1u);
    EXPECT_EQ(acRun[0].sSwitches, "zelk -z f1-1.mp3");
    EXPECT_TRUE(Same(*acRun[0].pcDirBlock, *DirListing(FilesOf({1, 2}))));
    EXPECT_EQ(m_cCopy.Load(FALSE).size(), 2u);
}

// Runs that break their bounds make the file none of ours.
TEST_F(HostCopyTest, MalformedRunsAreNoCopy) {
    // Directories of no entries, told apart by their time: each run is
    // its head, its switches and its block.
    auto Empty = [](SIGNED32 lTime) {
        std::unique_ptr<CDirBlock> p = DirListing({});
        p->m_cDirHeader.m_lTimeLastUpdate = lTime;
        return p;
    };
    CRunNote cRun;
    cRun.sSwitches = "zelk -in";
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(Empty(1).get(), Empty(2).get(), FALSE, nullptr, &cRun));
    ASSERT_TRUE(m_cCopy.KeepBeforeWrite(Empty(2).get(), Empty(3).get(), FALSE, nullptr, &cRun));
    const std::string sWhole = ReadFile(m_cCopy.GetPath(FALSE));
    ASSERT_EQ(m_cCopy.LoadRuns(FALSE).size(), 2u);
    const size_t uiSizeRun = 10 + 8 + sizeof(CDirBlock);
    const size_t uiPosRuns = sWhole.size() - 2 * uiSizeRun;
    ASSERT_EQ(static_cast<UCHAR>(sWhole[uiPosRuns]), 2u) << "the newest run's number";
    auto Edited = [&](size_t uiPos, char c) {
        std::string s = sWhole;
        s[uiPos] = c;
        return s;
    };
    const std::pair<const char*, std::string> acDamage[] = {
        {"a count above the runs", Edited(uiPosRuns - 4, 3)},
        {"a number above the last given", Edited(uiPosRuns, 9)},
        {"numbers that do not fall", Edited(uiPosRuns + uiSizeRun, 2)},
        {"a number 0", Edited(uiPosRuns + uiSizeRun, 0)},
        {"switches past their bound", Edited(uiPosRuns + 9, 1)},
        {"a run cut short", sWhole.substr(0, sWhole.size() - 1)},
        {"a byte after the runs", sWhole + "x"},
    };
    for (const auto& c : acDamage) {
        SCOPED_TRACE(c.first);
        WriteFile(m_cCopy.GetPath(FALSE), c.second);
        EXPECT_TRUE(m_cCopy.Load(FALSE).empty());
        EXPECT_TRUE(m_cCopy.LoadRuns(FALSE).empty());
    }
}

// The command line kept with a run: control bytes escaped, cut to its
// bound where no escape and no character is split.
TEST(RunLineTest, TheCommandLineIsEscapedAndCut) {
    const std::string sLong(HOSTCOPY_SWITCHESMAX - 7, 'a');
    struct CCase {
        std::vector<std::string> asArg;
        std::string sLine;
    };
    const CCase acCase[] = {
        {{"zelk"}, "zelk"},
        {{"/usr/bin/zelk", "-in", "-u", "x y.mp3"}, "zelk -in -u x y.mp3"},
        {{"zelk", "-u", "a\nb\x1b[2J.mp3", "\x7f"}, "zelk -u a\\x0Ab\\x1B[2J.mp3 \\x7F"},
        {{"zelk", sLong, "\n"}, "zelk " + sLong},
        {{"zelk", sLong + "a\xC3\xA9"}, "zelk " + sLong + "a"},
        {{"zelk", sLong + "\xF0\x9F\x8E\xB5"}, "zelk " + sLong},
        {{"zelk", sLong.substr(1) + "\xC3\xA9"}, "zelk " + sLong.substr(1) + "\xC3\xA9"},
    };
    for (const CCase& c : acCase) {
        std::vector<const char*> apszArg;
        for (const std::string& sArg : c.asArg) apszArg.push_back(sArg.c_str());
        const std::string sLine = GetRunLine(static_cast<int>(apszArg.size()), apszArg.data());
        EXPECT_EQ(sLine, c.sLine);
        EXPECT_LE(sLine.size(), static_cast<size_t>(HOSTCOPY_SWITCHESMAX));
    }
}

}  // namespace
