// The host's card table (zelk/geometry.h) against everything else that knows
// the cards: the link's and the image's reach, the emulated card, zelk-emu's
// --card, the trace decoder's own names and the documents that list the
// device codes. A row added to the table without its other pieces fails
// here, naming the device code and what lacks it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "decode/tracedecoder.h"
#include "emu/emuimage.h"
#include "support/emu_fixture.h"
#include "support/host_files.h"
#include "support/pattern.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "zelk/geometry.h"

namespace {

const std::filesystem::path g_cRoot = ZELK_SOURCE_DIR;

std::string Code(int iDevice) {
    char sz[8];
    snprintf(sz, sizeof(sz), "0x%02X", iDevice);
    return sz;
}

unsigned Megabytes(const CCardDevice& c) {
    return static_cast<unsigned>(c.ulCount512ByteBlock * SIZE512BYTEBLOCK >> 20);
}

// The sizes in MB, smallest first, each with the first device code of that
// size in the table: the card zelk-emu's --card makes.
std::map<unsigned, int> Sizes() {
    std::map<unsigned, int> aiSize;
    for (const CCardDevice& c : g_acCardDevice) aiSize.emplace(Megabytes(c), c.ucDevice);
    return aiSize;
}

// "none|2|4|...", or with another separator as the manual writes it.
std::string SizeList(const std::string& sSeparator) {
    std::string s = "none";
    for (const auto& c : Sizes()) s += sSeparator + std::to_string(c.first);
    return s;
}

// Whitespace of a document folded to single spaces, so that a sentence broken
// across lines is found whole.
std::string Document(const char* pszFile) {
    std::string s = ReadFile((g_cRoot / pszFile).string());
    return std::regex_replace(s, std::regex(R"(\s+)"), " ");
}

// The text of sText from sStart to the next sEnd after it; empty when either
// is missing.
std::string Between(const std::string& sText, const std::string& sStart, const std::string& sEnd) {
    size_t uiStart = sText.find(sStart);
    if (uiStart == std::string::npos) return "";
    size_t uiEnd = sText.find(sEnd, uiStart + sStart.size());
    return uiEnd == std::string::npos ? "" : sText.substr(uiStart, uiEnd - uiStart);
}

// The number that follows the device code in a list such as "0xEA and 0x64:
// 4096, 0xE3 ..." (cPattern picks it after the code); -1 when the code is not
// there.
long NumberAfter(const std::string& sList, int iDevice, const std::regex& cPattern) {
    size_t uiAt = sList.find(Code(iDevice));
    if (uiAt == std::string::npos) return -1;
    std::smatch cMatch;
    std::string sRest = sList.substr(uiAt);
    return std::regex_search(sRest, cMatch, cPattern) ? std::stol(cMatch[1]) : -1;
}

// Every row is a card the host and the emulator can address whole: 32 KB
// blocks up to the 1024 the address bytes reach (and the image header has
// marks for), whole MB (zelk-emu's --card and info count in MB), one row per
// code, and no row for what a player without a card answers.
TEST(CardTable, EveryRowIsACardTheLinkAndTheImageReach) {
    std::set<int> aiSeen;
    for (const CCardDevice& c : g_acCardDevice) {
        const std::string sCode = "device code " + Code(c.ucDevice);
        const unsigned uiBlocks = c.ulCount512ByteBlock / COUNT512BYTEBLOCK;
        EXPECT_TRUE(aiSeen.insert(c.ucDevice).second) << sCode << " has two rows";
        EXPECT_NE(c.ucDevice, 0xFF) << "0xFF is the answer of a player without a card";
        EXPECT_EQ(c.ulCount512ByteBlock % COUNT512BYTEBLOCK, 0u)
            << sCode << ": " << c.ulCount512ByteBlock << " pages are not whole 32 KB blocks";
        EXPECT_EQ(c.ulCount512ByteBlock * SIZE512BYTEBLOCK % (1u << 20), 0u)
            << sCode << ": " << c.ulCount512ByteBlock << " pages are not whole MB, as zelk-emu --card counts";
        EXPECT_GT(uiBlocks, 0u) << sCode << " has no pages";
        EXPECT_LE(uiBlocks, static_cast<unsigned>(CZELK_MAX32KBLOCKADDRESS))
            << sCode << ": " << uiBlocks << " blocks, beyond the " << CZELK_MAX32KBLOCKADDRESS
            << " the address bytes reach";
        EXPECT_LE(uiBlocks, EMU_32K_MAX) << sCode << ": " << uiBlocks << " blocks, beyond the " << EMU_32K_MAX
                                         << " an emulator image has marks for";
    }
}

class CardTableEmuTest : public CEmuTest {};

// The emulated card of every row is the size the probe finds, and its last
// block holds what is written to it; the image is as large as its format
// says.
TEST_F(CardTableEmuTest, TheEmulatedCardIsTheSizeTheProbeFinds) {
    for (const CCardDevice& c : g_acCardDevice) {
        const std::string sCode = "device code " + Code(c.ucDevice);
        const UINT uiBlocks = c.ulCount512ByteBlock / COUNT512BYTEBLOCK;
        EXPECT_EQ(EmuImageBytes(c.ucDevice), 16384 + (65536 + uint64_t{c.ulCount512ByteBlock}) * 528) << sCode;
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = c.ucDevice;
        Start(cOptions);
        m_pZelk->UseExternalFlash(TRUE);
        ASSERT_TRUE(m_pZelk->CheckPresent()) << sCode << ": " << m_pZelk->GetErrorStr();
        EXPECT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, uiBlocks) << sCode;
        std::vector<UCHAR> aucTx = MakeBytes(SIZE32KBLOCK, c.ucDevice), aucRx(SIZE32KBLOCK);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(aucTx.data(), uiBlocks - 1, 0, 0)) << sCode;
        ASSERT_TRUE(m_pZelk->Rx32KBlock(aucRx.data(), uiBlocks - 1)) << sCode;
        EXPECT_EQ(aucRx, aucTx) << sCode << ": the last block, " << uiBlocks - 1;
        ExpectNoViolation();
    }
}

// The trace decoder keeps its own names of the cards, as a witness apart
// from the host: for every row it names the size the host's table gives.
TEST_F(CardTableEmuTest, TheDecoderNamesEachCardsSize) {
    for (const CCardDevice& c : g_acCardDevice) {
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = c.ucDevice;
        Start(cOptions, TRUE);
        m_pRecorder->m_acAccess.clear();
        UCHAR ucMaker;
        ASSERT_EQ(m_pZelk->ReadCardIdentification(ucMaker), c.ucDevice);
        std::string sTrace;
        for (const CAccess& cAccess : m_pRecorder->m_acAccess) {
            sTrace += cAccess.cKind;
            sTrace += static_cast<char>(cAccess.ucValue);
        }
        char* pszOut = nullptr;
        size_t uiOut = 0;
        FILE* fp = open_memstream(&pszOut, &uiOut);
        ASSERT_NE(fp, nullptr);
        CTraceDecoder cDecoder(reinterpret_cast<const uint8_t*>(sTrace.data()), sTrace.size(), fp);
        cDecoder.Decode();
        fclose(fp);
        std::string sOut(pszOut, uiOut);
        free(pszOut);
        std::smatch cMatch;
        std::string sLine = std::regex_search(sOut, cMatch, std::regex("identification: [^\n]*")) ? cMatch.str() : "";
        const std::string sExpected =
            "identification: maker 0xEC, device " + Code(c.ucDevice) + " (" + std::to_string(Megabytes(c)) + " MB)";
        EXPECT_EQ(sLine, sExpected) << "device code " << Code(c.ucDevice) << " is " << Megabytes(c)
                                    << " MB in the host's table; the decoder (CardSize in decode/tracedecoder.cpp) "
                                       "says otherwise";
    }
}

// zelk-emu create --card offers every size of the table in its usage, and
// makes each as the card of the first device code of that size.
TEST(CardTable, ZelkEmuCreatesEachSize) {
    CProgramResult cHelp = RunProgram(ZELK_EMU_BIN, {"--help"});
    ASSERT_EQ(cHelp.iStatus, 0);
    EXPECT_NE(cHelp.sOut.find("[--card " + SizeList("|") + "]"), std::string::npos)
        << "zelk-emu's usage (emu/zelk_emu.cpp) does not offer --card " << SizeList("|") << ": "
        << cHelp.sOut.substr(0, cHelp.sOut.find('\n'));
    CTempDir cDir;
    for (const auto& cSize : Sizes()) {
        const std::string sSize = std::to_string(cSize.first);
        const std::string sImage = cDir / ("card" + sSize + ".img");
        CProgramResult c = RunProgram(ZELK_EMU_BIN, {"create", sImage, "--card", sSize});
        ASSERT_EQ(c.iStatus, 0) << "--card " << sSize << ": " << c.sErr;
        c = RunProgram(ZELK_EMU_BIN, {"info", sImage});
        const unsigned uiBlocks = GetCardCount512ByteBlock(cSize.second) / COUNT512BYTEBLOCK;
        EXPECT_NE(c.sOut.find("card: " + sSize + " MB (device code " + Code(cSize.second) + ", " +
                              std::to_string(uiBlocks) + " blocks)\n"),
                  std::string::npos)
            << "--card " << sSize << ": " << c.sOut;
    }
}

// The documents that list the cards list every row: zelk-emu's --card in its
// manual and in doc/emulator.md, the device codes with their sizes in
// doc/emulator.md and with their pages in doc/formats.md.
TEST(CardTable, TheDocumentsNameEachCard) {
    const std::string sManual = Document("man/zelk-emu.1");
    const std::string sManCard = R"(.BR \-\-card " " )" + SizeList(" | ");
    EXPECT_NE(sManual.find(sManCard), std::string::npos) << "man/zelk-emu.1 has no line " << sManCard;
    const std::string sSynopsis = R"(.RB [ \-\-card .BR )" + SizeList(" | ") + " ]";
    EXPECT_NE(sManual.find(sSynopsis), std::string::npos) << "man/zelk-emu.1's synopsis has no " << sSynopsis;
    const std::string sEmulator = Document("doc/emulator.md");
    EXPECT_NE(sEmulator.find("zelk-emu create FILE [--card " + SizeList("|") + "]"), std::string::npos)
        << "doc/emulator.md's usage of zelk-emu does not offer --card " << SizeList("|");
    const std::string sCodes = Between(sEmulator, "Card device codes and sizes:", ".");
    const std::string sPages = Between(Document("doc/formats.md"), "follow from its device code (", ")");
    ASSERT_FALSE(sCodes.empty()) << "doc/emulator.md: no sentence \"Card device codes and sizes: ...\"";
    ASSERT_FALSE(sPages.empty()) << "doc/formats.md: no list \"follow from its device code (...)\"";
    for (const CCardDevice& c : g_acCardDevice) {
        EXPECT_EQ(NumberAfter(sCodes, c.ucDevice, std::regex(R"(^[^M]*? (\d+) MB)")), static_cast<long>(Megabytes(c)))
            << "doc/emulator.md does not give device code " << Code(c.ucDevice) << " its " << Megabytes(c)
            << " MB: " << sCodes;
        EXPECT_EQ(NumberAfter(sPages, c.ucDevice, std::regex(R"(^[^:]*: (\d+))")),
                  static_cast<long>(c.ulCount512ByteBlock))
            << "doc/formats.md does not give device code " << Code(c.ucDevice) << " its " << c.ulCount512ByteBlock
            << " pages: " << sPages;
    }
}

}  // namespace
