// The directory edits on images built by hand: base names, finding,
// deleting one or all files, reordering; damaged images stay in bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace {

// pszBase has to be a tail of pszPath, because the test finds where it should start by subtracting
// the two lengths.
struct CBaseNameCase {
    const char* pszPath;
    const char* pszBase;
};

TEST(GetFileTest, BaseNameOfHostPaths) {
    // The last of slash, backslash or colon decides where the base name starts, whatever the
    // mixture: in "/a/b:c\\d" that is the backslash, which leaves "d". A path that ends in a
    // separator gives an empty name.
    const CBaseNameCase acCase[] = {
        {"mp3Files/song.mp3", "song.mp3"},
        {"d:\\music\\song.mp3", "song.mp3"},
        {"a:song.mp3", "song.mp3"},
        {"song.mp3", "song.mp3"},
        {"music/", ""},
        {"", ""},
        {"/a/b:c\\d", "d"},
        {"/", ""},
    };
    for (const CBaseNameCase& c : acCase) {
        // GetFile takes a writable char*, so each path is copied first. The copy has to outlive
        // pszBase, which points into it.
        std::string sPath = c.pszPath;
        char* pszPath = &sPath[0];
        char* pszBase = GetFile(pszPath);
        EXPECT_STREQ(pszBase, c.pszBase) << c.pszPath;
        // A pointer into the same string, nothing copied.
        EXPECT_EQ(pszBase, pszPath + (strlen(c.pszPath) - strlen(c.pszBase))) << c.pszPath;
    }
}

class EditsTest : public CFsImageTest {
protected:
    void SetUp() override { MakeEmptyDirectory(Dir()); }
    // FindFile wants a writable string, hence the local copy. The result points into the
    // directory's slots and not into that copy, so it stays usable after the return.
    CDirEntry* Find(const char* psz) {
        std::string s = psz;
        return m_cZelk.FindFile(&s[0]);
    }
    BOOL Remove(const char* psz) {
        std::string s = psz;
        return m_cZelk.RemoveFile(&s[0]);
    }
    // Turns an entry pointer into its slot index. Null becomes -1, so a failed search shows up as
    // a wrong slot instead of being used in pointer arithmetic.
    int SlotOf(const CDirEntry* pcDirEntry) {
        return pcDirEntry ? static_cast<int>(pcDirEntry - Dir().m_acDirEntry) : -1;
    }
    // Five one-block files a to e at positions 1 to 5.
    void AddFive() {
        const char* apszName[] = {"a", "b", "c", "d", "e"};
        // Block number is slot number plus one: "a" in slot 0 owns block 1, "e" in slot 4 owns
        // block 5. Later tests rely on this when they check which block was freed.
        for (USHORT us = 0; us < 5; us++) AddFile(Dir(), apszName[us], {static_cast<USHORT>(us + 1)});
    }
    // Joins the names in slot order without separators, so one string shows both which files are
    // left and their order. The second bound keeps the loop inside the slot array when the count
    // field is larger than it.
    std::string Names() {
        std::string s;
        for (UINT ui = 0; ui < Header().m_usCountEntry && ui < CDIRBLOCK_MAXENTRY; ui++)
            s += Dir().m_acDirEntry[ui].m_szName;
        return s;
    }
};

TEST_F(EditsTest, FindFileIsExactAndTakesTheLowerSlot) {
    AddFile(Dir(), "song.mp3", {1});
    AddFile(Dir(), "other.mp3", {2});
    AddFile(Dir(), "song.mp3", {3});
    EXPECT_EQ(SlotOf(Find("song.mp3")), 0);
    EXPECT_EQ(SlotOf(Find("other.mp3")), 1);
    // A search differs from the stored name by case, by a leading directory, by a missing last
    // letter or by a trailing blank, and each must miss. FindFile does not strip a path itself.
    EXPECT_EQ(Find("Song.mp3"), nullptr);
    EXPECT_EQ(Find("music/song.mp3"), nullptr);
    EXPECT_EQ(Find("song.mp"), nullptr);
    EXPECT_EQ(Find("song.mp3 "), nullptr);
    EXPECT_EQ(Find(""), nullptr);
}

TEST_F(EditsTest, FindFileLooksOnlyAtTheFilesAndTheFormatsSlots) {
    AddFile(Dir(), "a", {1});
    // Slot 1 holds a name, but behind the count it is no file.
    snprintf(Dir().m_acDirEntry[1].m_szName, CDIRBLOCK_NAMESIZE, "ghost");
    EXPECT_EQ(Find("ghost"), nullptr);
    // A count beyond 60: the bytes where a 61st slot's name would lie (in
    // the block-state table) are never taken for one.
    Header().m_usCountEntry = 200;
    // The name's offset within an entry, used as an index into the state table, is where slot 60
    // would keep its name. A search that trusted the count of 200 would find "x" there.
    Dir().m_auc32KBlockUsed[offsetof(CDirEntry, m_szName)] = 'x';
    Dir().m_auc32KBlockUsed[offsetof(CDirEntry, m_szName) + 1] = '\0';
    EXPECT_EQ(Find("x"), nullptr);
    // Slot 59 is the last real one and must still be searched, so the limit is exactly 60 slots.
    snprintf(Dir().m_acDirEntry[59].m_szName, CDIRBLOCK_NAMESIZE, "last");
    EXPECT_EQ(SlotOf(Find("last")), 59);
}

// Names are compared as the upload stores them, cut to their first 99
// bytes; a damaged field without a terminator is never read beyond.
TEST_F(EditsTest, FindFileComparesTheStoredCutWithinTheField) {
    AddFile(Dir(), "a", {1});
    // Fills the whole field and leaves no terminator. The searched names are cut to one byte less
    // than the field, so they must not match a field full to its last byte.
    memset(Dir().m_acDirEntry[0].m_szName, 'n', CDIRBLOCK_NAMESIZE);
    EXPECT_EQ(Find(std::string(CDIRBLOCK_NAMESIZE, 'n').c_str()), nullptr);
    EXPECT_EQ(Find(std::string(CDIRBLOCK_NAMESIZE + 1, 'n').c_str()), nullptr);
    // With the terminator back, the field holds 99 letters. A search for 99 letters matches, one
    // for 120 is cut to 99 and matches too, and one for 98 is too short.
    Dir().m_acDirEntry[0].m_szName[CDIRBLOCK_NAMESIZE - 1] = '\0';
    EXPECT_EQ(SlotOf(Find(std::string(CDIRBLOCK_NAMESIZE - 1, 'n').c_str())), 0);
    EXPECT_EQ(SlotOf(Find(std::string(CDIRBLOCK_NAMESIZE + 20, 'n').c_str())), 0);
    EXPECT_EQ(Find(std::string(CDIRBLOCK_NAMESIZE - 2, 'n').c_str()), nullptr);
}

TEST_F(EditsTest, RemoveMissingFileChangesNothing) {
    AddFile(Dir(), "song.mp3", {1, 2});
    CDirBlock cBefore = Dir();
    EXPECT_FALSE(Remove("Song.mp3"));
    EXPECT_EQ(m_cZelk.GetErrorID(), CZELK_ERROR_FILENOTFOUND);
    EXPECT_STREQ(m_cZelk.GetErrorStr(), "file 'Song.mp3' not present on device");
    EXPECT_FALSE(Remove("dir/song.mp3"));
    EXPECT_STREQ(m_cZelk.GetErrorStr(), "file 'dir/song.mp3' not present on device");
    EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0);
}

// The removed file sits in the middle slot, so the entry behind it has to move from slot 2 to slot
// 1 while its blocks 5 and 6 stay where they are.
TEST_F(EditsTest, RemoveFreesTheChainAndClosesTheGap) {
    AddFile(Dir(), "one", {4});
    AddFile(Dir(), "three", {1, 2, 3});
    AddFile(Dir(), "last", {5, 6});
    CDirEntry cLast = Dir().m_acDirEntry[2];
    ASSERT_TRUE(Remove("three"));
    for (USHORT us : {1, 2, 3}) {
        EXPECT_EQ(Dir().m_auc32KBlockUsed[us], BLOCKSTATE_FREE) << us;
        EXPECT_EQ(Dir().m_ausFAT[us], 0) << us;
    }
    EXPECT_EQ(Dir().m_auc32KBlockUsed[0], BLOCKSTATE_USED);
    EXPECT_EQ(Header().m_usCountEntry, 2);
    // What remains is block 0, one block of "one" and two of "last": 4 used, which leaves 1020 of
    // 1024. Before the removal it was 7.
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 1 + 1 + 2);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 1024 - 4);
    EXPECT_EQ(Names(), "onelast");
    // The slot behind the files keeps a copy of the moved entry.
    EXPECT_EQ(memcmp(&Dir().m_acDirEntry[2], &cLast, sizeof(CDirEntry)), 0);
    EXPECT_TRUE(KeepsInvariants(Dir()));

    // Now the removed entry is the last one and nothing moves down. Slot 1 must end up zeroed,
    // although slot 2 behind the count holds a copy of the same entry that must not be pulled in.
    ASSERT_TRUE(Remove("last"));
    CDirEntry cZero;
    memset(&cZero, 0, sizeof(cZero));
    EXPECT_EQ(memcmp(&Dir().m_acDirEntry[1], &cZero, sizeof(CDirEntry)), 0);
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

// The duplicates are in slots 1 and 4 with blocks 2 and 5. The freed block tells which of the two
// was taken: first 2, then 5.
TEST_F(EditsTest, RemoveDuplicatesLowerSlotFirst) {
    AddFive();
    snprintf(Dir().m_acDirEntry[1].m_szName, CDIRBLOCK_NAMESIZE, "dup");
    snprintf(Dir().m_acDirEntry[4].m_szName, CDIRBLOCK_NAMESIZE, "dup");
    ASSERT_TRUE(Remove("dup"));
    EXPECT_EQ(Names(), "acddup");
    EXPECT_EQ(Dir().m_auc32KBlockUsed[2], BLOCKSTATE_FREE);
    EXPECT_EQ(Dir().m_auc32KBlockUsed[5], BLOCKSTATE_USED);
    ASSERT_TRUE(Remove("dup"));
    EXPECT_EQ(Names(), "acd");
    EXPECT_EQ(Dir().m_auc32KBlockUsed[5], BLOCKSTATE_FREE);
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

// Removing the last file releases block 0 as deleting all files does: the
// directory is then the same as one emptied at once.
TEST_F(EditsTest, RemovingEveryFileLeavesTheEmptyDirectory) {
    MarkBad(Dir(), 9);
    AddFive();
    CDirBlock cAll = Dir();
    m_cZelk.m_cDirBlock = cAll;
    ASSERT_TRUE(m_cZelk.RemoveAllFiles());
    CDirHeader cHeaderAll = Header();
    // Puts the full directory back, so that both ways of emptying it start from the same image.
    m_cZelk.m_cDirBlock = cAll;
    // The order covers a middle slot, the first slot, the last slot and finally the sole remaining
    // file.
    for (const char* psz : {"c", "a", "e", "b", "d"}) {
        ASSERT_TRUE(Remove(psz)) << psz;
        EXPECT_TRUE(KeepsInvariants(Dir())) << psz;
    }
    EXPECT_EQ(Dir().m_auc32KBlockUsed[0], BLOCKSTATE_FREE);
    EXPECT_EQ(Dir().m_auc32KBlockUsed[9], BLOCKSTATE_BAD);
    // Just the headers are compared, because RemoveAllFiles leaves old entries in the slots while
    // single removals move and clear them.
    EXPECT_EQ(memcmp(&Header(), &cHeaderAll, sizeof(CDirHeader)), 0);
}

TEST_F(EditsTest, RemoveStopsOnDamagedChains) {
    // The text is set before the removals. It also shows that a successful removal does not log an
    // error.
    m_cZelk.LogError(CZELK_ERROR_READ, "sentinel");
    // A chain that loops back: 1 -> 2 -> 3 -> 1.
    AddFile(Dir(), "loop", {1, 2, 3});
    // Following the links without a stop would go round forever. The removal has to end with the
    // three blocks freed and still report success.
    Dir().m_ausFAT[3] = 1;
    // A chain that leaves the tables: 4 -> 9000.
    AddFile(Dir(), "away", {4});
    Dir().m_ausFAT[4] = 9000;
    ASSERT_TRUE(Remove("loop"));
    ASSERT_TRUE(Remove("away"));
    for (USHORT us : {1, 2, 3, 4}) {
        EXPECT_EQ(Dir().m_auc32KBlockUsed[us], BLOCKSTATE_FREE) << us;
        EXPECT_EQ(Dir().m_ausFAT[us], 0) << us;
    }
    // Nothing written past the tables (the error text lies behind them).
    EXPECT_STREQ(m_cZelk.GetErrorStr(), "sentinel");
    EXPECT_EQ(Header().m_usCountEntry, 0);
}

TEST_F(EditsTest, RemoveWithACountBeyondTheSlotsMovesOnlyTheSlots) {
    AddFive();
    Header().m_usCountEntry = 300;
    // Taken after the count is set to 300 and before the removal, as the base for the expected
    // tables.
    CDirBlock cExpected = Dir();
    ASSERT_TRUE(Remove("b"));
    // The count is lowered by one and not cut down to the number of slots.
    EXPECT_EQ(Header().m_usCountEntry, 299);
    EXPECT_STREQ(Dir().m_acDirEntry[1].m_szName, "c");
    // The tables behind the slots were not taken for slots: only b's block
    // changed there.
    cExpected.m_auc32KBlockUsed[2] = BLOCKSTATE_FREE;
    // Compares everything from the state table to the end of the block. Block 2's state is the one
    // expected difference, as a one-block chain has a FAT entry of 0 already.
    EXPECT_EQ(memcmp(cExpected.m_auc32KBlockUsed, Dir().m_auc32KBlockUsed,
                     sizeof(CDirBlock) - offsetof(CDirBlock, m_auc32KBlockUsed)),
              0);
}

TEST_F(EditsTest, RemoveAllKeepsBadMarks) {
    MarkBad(Dir(), 7);
    MarkBad(Dir(), 300);
    AddFive();
    AddFile(Dir(), "long", {8, 9, 10});
    ASSERT_TRUE(m_cZelk.RemoveAllFiles());
    for (UINT ui = 0; ui < CDIRBLOCK_MAX32KBLOCK; ui++) {
        UCHAR ucExpected = (ui == 7 || ui == 300) ? BLOCKSTATE_BAD : BLOCKSTATE_FREE;
        ASSERT_EQ(Dir().m_auc32KBlockUsed[ui], ucExpected) << ui;
        ASSERT_EQ(Dir().m_ausFAT[ui], 0) << ui;
    }
    EXPECT_EQ(Header().m_usCountEntry, 0);
    // Bad blocks count as used. With block 0 released, blocks 7 and 300 are the two used ones, and
    // 1024 - 2 = 1022 remain.
    EXPECT_EQ(Header().m_usCount32KBlockUsed, 2);
    EXPECT_EQ(Header().m_usCount32KBlockBad, 2);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 1022);
    EXPECT_STREQ(Dir().m_acDirEntry[0].m_szName, "a");  // slots left as they were
    EXPECT_TRUE(KeepsInvariants(Dir()));
}

TEST_F(EditsTest, RemoveAllTakesTheSelectedMemorysCount) {
    m_cZelk.UseExternalFlash(TRUE);
    // The image was built by SetUp before this value was set, so the 512 in the header must come
    // from RemoveAllFiles. One bad block then leaves 511.
    m_cZelk.m_uiCount32KBlockAvailableExternal = 512;
    MarkBad(Dir(), 3);
    ASSERT_TRUE(m_cZelk.RemoveAllFiles());
    EXPECT_EQ(Header().m_usCount32KBlockAvailable, 512);
    EXPECT_EQ(Header().m_usCount32KBlockRemaining, 511);
}

// auiOrder[i] is the old slot of the entry that goes to position i. Entries beyond the list's
// length stay in place: {2, 0, 1} on "abcde" gives c, a, b and then the untouched d, e.
struct COrderCase {
    std::vector<UINT> auiOrder;
    const char* pszNames;  // null: refused
};

TEST_F(EditsTest, SetFileOrderRearrangesOrRefusesWithTheImageUnchanged) {
    // A list of n slots is accepted when it holds each of 0 to n-1 once and n is not above the
    // file count. Thus {1, 0} passes, {1, 2} fails as 2 is not below its length, and the empty
    // list changes nothing.
    const COrderCase acCase[] = {
        {{4, 3, 2, 1, 0}, "edcba"},
        {{1, 0}, "bacde"},
        {{}, "abcde"},
        {{0, 1, 2, 3, 4}, "abcde"},
        {{2, 0, 1}, "cabde"},
        {{static_cast<UINT>(-1)}, nullptr},
        {{5}, nullptr},
        {{0, 1, 2, 3, 4, 0}, nullptr},
        {{4, 3, 2, 1, 0, 5}, nullptr},
        // Not rearrangements: a repeated slot, a slot at or above the list's
        // length while one below it is left out.
        {{0, 0}, nullptr},
        {{1, 2, 1}, nullptr},
        {{1, 2}, nullptr},
        {{4}, nullptr},
        {{0, 2}, nullptr},
    };
    AddFive();
    CDirBlock cBefore = Dir();
    for (const COrderCase& c : acCase) {
        // Accepted cases reorder the slots, so each case starts again from the saved image.
        m_cZelk.m_cDirBlock = cBefore;
        std::vector<UINT> auiOrder = c.auiOrder;
        BOOL bResult = m_cZelk.SetFileOrder(auiOrder.data(), static_cast<UINT>(auiOrder.size()));
        std::string sCase = ::testing::PrintToString(c.auiOrder);
        if (!c.pszNames) {
            EXPECT_FALSE(bResult) << sCase;
            EXPECT_EQ(m_cZelk.GetErrorID(), CZELK_ERROR_INVALIDFILEPOSITION) << sCase;
            EXPECT_STREQ(m_cZelk.GetErrorStr(), "invalid file position") << sCase;
            EXPECT_EQ(memcmp(&cBefore, &Dir(), sizeof(CDirBlock)), 0) << sCase;
            continue;
        }
        EXPECT_TRUE(bResult) << sCase;
        EXPECT_EQ(Names(), c.pszNames) << sCase;
        // Chains stay with their entries; header and tables untouched.
        EXPECT_TRUE(KeepsInvariants(Dir())) << sCase;
        EXPECT_EQ(memcmp(&cBefore.m_cDirHeader, &Header(), sizeof(CDirHeader)), 0) << sCase;
        EXPECT_EQ(memcmp(cBefore.m_auc32KBlockUsed, Dir().m_auc32KBlockUsed,
                         sizeof(CDirBlock) - offsetof(CDirBlock, m_auc32KBlockUsed)),
                  0)
            << sCase;
    }
}

TEST_F(EditsTest, SetFileOrderWithACountBeyondTheSlotsStaysInThem) {
    AddFive();
    Header().m_usCountEntry = 200;
    std::vector<UINT> auiOrder = {60};
    EXPECT_FALSE(m_cZelk.SetFileOrder(auiOrder.data(), 1));
    std::vector<UINT> auiAll(61);
    // Slots 60 down to 0 form a proper rearrangement and the count of 200 would allow 61 files, so
    // the refusal can come only from the limit of 60 slots.
    for (UINT ui = 0; ui < 61; ui++) auiAll[ui] = 60 - ui;
    EXPECT_FALSE(m_cZelk.SetFileOrder(auiAll.data(), 61));
    // Overwrites the first 60 elements with 59 down to 0. The 61st stays in the vector but is not
    // passed on. Old slot 0, "a", thereby lands in slot 59.
    for (UINT ui = 0; ui < 60; ui++) auiAll[ui] = 59 - ui;
    EXPECT_TRUE(m_cZelk.SetFileOrder(auiAll.data(), 60));
    EXPECT_STREQ(Dir().m_acDirEntry[59].m_szName, "a");
}

// Unlike RemoveAllFiles, Initialize without a scan also drops the bad mark, the old entries, the
// unused header bytes and the update time. These are set beforehand so that the comparison of the
// whole block would show leftovers.
TEST_F(EditsTest, InitializeWithoutScanEmptiesTheImage) {
    AddFive();
    MarkBad(Dir(), 6);
    memset(Header().m_acNotUsed3, 0x77, sizeof(Header().m_acNotUsed3));
    Header().m_lTimeLastUpdate = 1234;
    // Clears earlier records, so that the empty list afterwards proves that this run made no
    // progress call.
    CProgressLog::Reset();
    ASSERT_TRUE(m_cZelk.Initialize(FALSE, CProgressLog::Record));
    EXPECT_TRUE(CProgressLog::Calls().empty());
    CDirBlock cExpected;
    MakeEmptyDirectory(cExpected);
    EXPECT_EQ(memcmp(&cExpected, &Dir(), sizeof(CDirBlock)), 0);
}

TEST_F(EditsTest, InitializeWithoutScanOnTheCard) {
    m_cZelk.UseExternalFlash(TRUE);
    m_cZelk.m_uiCount32KBlockAvailableExternal = 512;
    // Without a scan a null progress callback is accepted. The expected directory is built for the
    // card's 512 blocks.
    ASSERT_TRUE(m_cZelk.Initialize(FALSE, nullptr));
    CDirBlock cExpected;
    MakeEmptyDirectory(cExpected, 512);
    EXPECT_EQ(memcmp(&cExpected, &Dir(), sizeof(CDirBlock)), 0);
}

}  // namespace
