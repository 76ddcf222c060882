// The directory block's stored layout, its two checksums, the free-block
// search, and the device object's own lifecycle and error record.
#include "zelk/fs/dirblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fs_fixture.h"

namespace {

// Views an object as the raw bytes that would be stored, so a test can check an offset and byte
// order without going through the fields' own conversions.
const UCHAR* Bytes(const void* pv) { return static_cast<const UCHAR*>(pv); }

// A freshly initialized internal directory, built field by field.
void MakeInitialized(CDirBlock& cDir, int32_t lTime) {
    // The fill with zeros comes first because the checksums run over the whole block: stale bytes
    // in the entries or the chain table would change the sums the tests expect.
    memset(&cDir, 0, sizeof(cDir));
    // 0x400 is 1024 blocks. Available and remaining agree because nothing is in use yet, not even
    // block 0.
    cDir.m_cDirHeader.m_usCount32KBlockAvailable = 0x400;
    cDir.m_cDirHeader.m_usCount32KBlockRemaining = 0x400;
    cDir.m_cDirHeader.m_usVersion = 0x0100;
    cDir.m_cDirHeader.m_lTimeLastUpdate = lTime;
    memset(cDir.m_auc32KBlockUsed, 0xFF, sizeof(cDir.m_auc32KBlockUsed));
}

// The multi-byte fields are checked as raw bytes. Offset 15 within an entry is odd, so the entry
// is packed and its 32-bit fields may lie unaligned.
TEST(DirBlock, FieldsAreStoredLittleEndianAtTheirOffsets) {
    CDirBlock cDir;
    memset(&cDir, 0, sizeof(cDir));
    cDir.m_cDirHeader.m_lTimeLastUpdate = 946684800;
    cDir.m_acDirEntry[0].m_lTimeUpload = -2;
    cDir.m_acDirEntry[0].m_lSize = 70000;
    // The last chain entry has to end exactly at byte 32767. Its offset shows that nothing before
    // it has grown or shrunk, since 8192 entries of two bytes then begin at 16384.
    cDir.m_ausFAT[8191] = 0x1234;
    const UCHAR* puc = Bytes(&cDir);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc + 10), 4), std::string("\x80\x43\x6D\x38", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc + 512 + 15), 4), std::string("\xFE\xFF\xFF\xFF", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc + 512 + 6), 4), std::string("\x70\x11\x01\x00", 4));
    EXPECT_EQ(puc[32766], 0x34);
    EXPECT_EQ(puc[32767], 0x12);
    EXPECT_EQ(static_cast<int32_t>(cDir.m_acDirEntry[0].m_lTimeUpload), -2);
}

// One worked example: pfFill writes the whole block, then both sums are compared with values
// computed by hand.
struct CChecksumCase {
    const char* pszName;
    void (*pfFill)(CDirBlock& cDir);
    UINT uiChecksum1;
    UINT uiChecksum2;
};

// Each sum is the 16-bit negative of the words it covers. For the third case the header words
// 0x0400, 0x0400, 0x4380, 0x386D, 0x1000 and 0x0100 add up to 0x94ED, and 0x10000 - 0x94ED is
// 0x6B13. With every byte 0xFF each word counts as -1: 255 header words without the checksum's own
// give 0x00FF, and 16128 body words give 0x3F00.
const CChecksumCase g_acChecksum[] = {
    {"all zeros", [](CDirBlock& c) { memset(&c, 0x00, sizeof(c)); }, 0x0000, 0x0000},
    {"all 0xFF", [](CDirBlock& c) { memset(&c, 0xFF, sizeof(c)); }, 0x00FF, 0x3F00},
    {"initialized at 946,684,800 s",
     [](CDirBlock& c) {
         // The header sum covers the body checksum, so that field has to be filled in before the
         // expected 0x6B13 can come out. 0x1000 is the sum of 4096 words of 0xFFFF in the
         // block-state table, negated.
         MakeInitialized(c, 946684800);
         c.m_cDirHeader.m_usChecksum2 = 0x1000;
     },
     0x6B13, 0x1000},
    {"initialized at time 0",
     [](CDirBlock& c) {
         MakeInitialized(c, 0);
         c.m_cDirHeader.m_usChecksum2 = 0x1000;
     },
     0xE700, 0x1000},
};

TEST(DirBlock, ChecksumWorkedExamples) {
    for (const CChecksumCase& cCase : g_acChecksum) {
        CZelkUnderTest cZelk;
        cCase.pfFill(cZelk.m_cDirBlock);
        EXPECT_EQ(cZelk.CalculateChecksum1(), cCase.uiChecksum1) << cCase.pszName;
        EXPECT_EQ(cZelk.CalculateChecksum2(), cCase.uiChecksum2) << cCase.pszName;
    }
}

TEST(DirBlock, InitializedHeaderReadsAsStored) {
    CZelkUnderTest cZelk;
    MakeInitialized(cZelk.m_cDirBlock, 946684800);
    CDirHeader& cHeader = cZelk.m_cDirBlock.m_cDirHeader;
    // The body checksum is stored first because the header checksum covers it.
    cHeader.m_usChecksum2 = static_cast<USHORT>(cZelk.CalculateChecksum2());
    cHeader.m_usChecksum1 = static_cast<USHORT>(cZelk.CalculateChecksum1());
    const UCHAR aucExpected[24] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x80, 0x43,
                                   0x6D, 0x38, 0x13, 0x6B, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(memcmp(&cHeader, aucExpected, sizeof(aucExpected)), 0);
    // A correct header sums to zero over all its words.
    EXPECT_EQ(ChecksumWords(&cHeader, 256, 0), 0u);
}

// With the body checksum at 0 the header sum is 0x7B13; with 0x1000 stored it becomes 0x6B13. The
// last part stores them in the wrong order, so the header keeps 0x7B13 while a reader computes
// 0x6B13.
TEST(DirBlock, HeaderChecksumIgnoresItsOwnFieldButCoversTheBodyChecksum) {
    CZelkUnderTest cZelk;
    MakeInitialized(cZelk.m_cDirBlock, 946684800);
    CDirHeader& cHeader = cZelk.m_cDirBlock.m_cDirHeader;
    UINT uiBefore = cZelk.CalculateChecksum1();
    cHeader.m_usChecksum1 = 0xBEEF;
    EXPECT_EQ(cZelk.CalculateChecksum1(), uiBefore);
    cHeader.m_usChecksum2 = 0x1000;
    EXPECT_NE(cZelk.CalculateChecksum1(), uiBefore);
    // Storing the header checksum before the body checksum gives a block
    // that the reader refuses.
    cHeader.m_usChecksum2 = 0;
    cHeader.m_usChecksum1 = static_cast<USHORT>(cZelk.CalculateChecksum1());
    cHeader.m_usChecksum2 = static_cast<USHORT>(cZelk.CalculateChecksum2());
    EXPECT_NE(cHeader.m_usChecksum1, cZelk.CalculateChecksum1());
}

// A block is free when its state byte is exactly 0xFF; 0x00, 0x0F and 0xFE are passed over. A
// search without result gives 0xFFFF, which lies outside the table's positions 0 to 8191 and so
// can't be taken for a block.
TEST(DirBlock, FreeBlockSearchTakesTheLowestFreePosition) {
    struct {
        const char* pszName;
        void (*pfMark)(UCHAR* pauc);
        UINT uiExpected;
    } acCases[] = {
        {"fresh", [](UCHAR* p) { memset(p, 0xFF, 8192); }, 0},
        {"block 0 reserved, 1 bad", [](UCHAR* p) { memset(p, 0xFF, 8192), p[0] = 0x00, p[1] = 0x0F; }, 2},
        {"bad blocks are never taken", [](UCHAR* p) { memset(p, 0x0F, 8192), p[9] = 0xFF; }, 9},
        {"only used and bad", [](UCHAR* p) { memset(p, 0x00, 8192), p[100] = 0x0F; }, 0xFFFF},
        {"the last position", [](UCHAR* p) { memset(p, 0x00, 8192), p[8191] = 0xFF; }, 8191},
        {"other values are not free", [](UCHAR* p) { memset(p, 0xFE, 8192), p[5] = 0xFF; }, 5},
    };
    for (const auto& cCase : acCases) {
        CZelkUnderTest cZelk;
        cCase.pfMark(cZelk.m_cDirBlock.m_auc32KBlockUsed);
        EXPECT_EQ(cZelk.FindFirstFree32KBlock(), cCase.uiExpected) << cCase.pszName;
    }
}

// An upload, a rebuild and the checks against a file's first page all read
// the property this way: the file's first byte is the entry's last.
TEST(DirBlock, PropertyIsTheFirstFourBytesLastFirst) {
    const UCHAR aucFirst[4] = {0xFF, 0xFB, 0x90, 0x64};
    UCHAR aucProperty[4];
    PropertyFromFirst(aucFirst, aucProperty);
    CDirBlock cDir;
    memset(&cDir, 0, sizeof(cDir));
    memcpy(cDir.m_acDirEntry[0].m_aucProperty, aucProperty, sizeof(aucProperty));
    // As stored: bytes 19 to 22 of the entry.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bytes(&cDir) + 512 + 19), 4),
              std::string("\x64\x90\xFB\xFF", 4));
    UCHAR aucBack[4];
    // The way back must restore the original order, so the two conversions are each other's
    // inverse.
    FirstFromProperty(cDir.m_acDirEntry[0].m_aucProperty, aucBack);
    EXPECT_EQ(memcmp(aucBack, aucFirst, sizeof(aucFirst)), 0);
}

// Every loop over the files reads this many slots: a damaged header's count
// never reaches past the 60 the image has.
TEST(DirBlock, SlotCountIsTheHeaderCountAtMostSixty) {
    // The case 0x100 has a low byte of zero: a count cut to one byte would give 0 slots there
    // instead of 60.
    const struct {
        UINT uiHeader;
        UINT uiSlots;
    } acCase[] = {{0, 0}, {1, 1}, {59, 59}, {60, 60}, {61, 60}, {0x100, 60}, {0xFFFF, 60}};
    CDirBlock cDir;
    MakeInitialized(cDir, 0);
    for (const auto& c : acCase) {
        cDir.m_cDirHeader.m_usCountEntry = static_cast<USHORT>(c.uiHeader);
        EXPECT_EQ(GetCountSlot(cDir), c.uiSlots) << c.uiHeader;
    }
}

TEST(Zelk, ErrorRecordReplacesTheLastOne) {
    CZelkUnderTest cZelk;
    // A new device object starts on the internal memory.
    EXPECT_FALSE(cZelk.GetUseExternalFlashStatus());
    char szName[] = "a.mp3";
    cZelk.LogError(CZELK_ERROR_FILENOTFOUND, "file '%s' not present on device", szName);
    EXPECT_STREQ(cZelk.GetErrorStr(), "file 'a.mp3' not present on device");
    EXPECT_EQ(cZelk.GetErrorID(), 8);
    cZelk.LogError(CZELK_ERROR_MAXDIRENTRY, "max number of directory entries (%d) already in use", 60);
    EXPECT_STREQ(cZelk.GetErrorStr(), "max number of directory entries (60) already in use");
    EXPECT_EQ(cZelk.GetErrorID(), CZELK_ERROR_MAXDIRENTRY);
    // A name is an argument, never a format.
    char szPercent[] = "%s%n%s.mp3";
    // The percent signs must come out unchanged. If the finished text were formatted a second
    // time, the %n in it would make the formatter write to memory.
    cZelk.LogError(CZELK_ERROR_OPEN, "unable to open '%s' for read", szPercent);
    EXPECT_STREQ(cZelk.GetErrorStr(), "unable to open '%s%n%s.mp3' for read");
    cZelk.UseExternalFlash(TRUE);
    EXPECT_TRUE(cZelk.GetUseExternalFlashStatus());
}

// The full text would be 351 characters. The record keeps the first 124 and puts three dots after
// them, 127 in all, while a text of exactly 127 gets no dots.
TEST(Zelk, LongErrorTextsAreCutAndMarked) {
    CZelkUnderTest cZelk;
    const std::string sPath = "/music/" + std::string(300, 'x') + ".mp3";
    cZelk.LogError(CZELK_ERROR_MEMORY, "not enough memory on device to upload '%s'", sPath.c_str());
    std::string sText = cZelk.GetErrorStr();
    EXPECT_EQ(sText.size(), 127u);
    EXPECT_EQ(sText.substr(0, 46), "not enough memory on device to upload '/music/");
    EXPECT_EQ(sText.substr(124), "...");
    // A text of exactly 127 characters fits whole.
    const std::string s127(127, 'y');
    cZelk.LogError(CZELK_ERROR_READ, "%s", s127.c_str());
    EXPECT_EQ(std::string(cZelk.GetErrorStr()), s127);
}

}  // namespace
