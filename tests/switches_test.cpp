// The table of the switches against what tells of them: the usage text,
// the manual, the README, the troubleshooting guide and the fuzz seeds. A
// switch added to the table without its entry in one of them fails here,
// naming what is missing.
#include "zelk/cli/switches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::filesystem::path g_cRoot = ZELK_SOURCE_DIR;

std::string Source(const char* pszFile) { return ReadFile((g_cRoot / pszFile).string()); }

std::vector<std::string> Lines(const std::string& sText) {
    std::vector<std::string> asLine;
    size_t uiStart = 0;
    for (size_t uiEnd; (uiEnd = sText.find('\n', uiStart)) != std::string::npos; uiStart = uiEnd + 1)
        asLine.push_back(sText.substr(uiStart, uiEnd - uiStart));
    if (uiStart < sText.size()) asLine.push_back(sText.substr(uiStart));
    return asLine;
}

// Whether sText names the switch as a word of its own (-z is not found in
// -za, nor -h in --help).
bool Names(const std::string& sText, const std::string& sSwitch) {
    for (size_t uiAt = sText.find(sSwitch); uiAt != std::string::npos; uiAt = sText.find(sSwitch, uiAt + 1)) {
        auto IsWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
        const size_t uiEnd = uiAt + sSwitch.size();
        if ((uiAt == 0 || !IsWord(sText[uiAt - 1])) && (uiEnd == sText.size() || !IsWord(sText[uiEnd]))) return true;
    }
    return false;
}

// The switches a line of the manual shows: its groff escapes undone, the
// words that begin with '-', cut at '=' ("\-\-prepare= \fIKBPS\fR").
std::set<std::string> ManSwitches(std::string sLine) {
    sLine = std::regex_replace(sLine, std::regex(R"(\\f[BIRP])"), "");
    sLine = std::regex_replace(sLine, std::regex(R"(\\-)"), "-");
    std::set<std::string> asSwitch;
    std::smatch cMatch;
    for (std::string sRest = sLine;
         std::regex_search(sRest, cMatch, std::regex(R"((^|[\s"(])(--?[A-Za-z][A-Za-z-]*))")); sRest = cMatch.suffix())
        asSwitch.insert(cMatch[2]);
    return asSwitch;
}

// The switches the README's code spans in sText show, cut at '=' and at a
// space ("`--prepare=KBPS`", "`-g PATH`").
std::set<std::string> SpanSwitches(const std::string& sText) {
    std::set<std::string> asSwitch;
    std::smatch cMatch;
    for (std::string sRest = sText; std::regex_search(sRest, cMatch, std::regex(R"(`(--?[A-Za-z][A-Za-z-]*)[^`]*`)"));
         sRest = cMatch.suffix())
        asSwitch.insert(cMatch[1]);
    return asSwitch;
}

std::set<std::string> NotInUsage() {
    std::set<std::string> asName;
    for (const CSwitch& c : Switches())
        if (!(c.uiFlags & SWITCH_USAGE)) asName.insert(c.pszName);
    return asName;
}

// Each switch has its entry among the manual's options: a tagged paragraph
// whose tag names it.
TEST(Switches, EachHasItsEntryInTheManual) {
    const std::vector<std::string> asLine = Lines(Source("man/zelk.1"));
    ASSERT_FALSE(asLine.empty());
    std::set<std::string> asTagged;
    for (size_t ui = 0; ui + 1 < asLine.size(); ui++)
        if (asLine[ui] == ".TP")
            for (const std::string& s : ManSwitches(asLine[ui + 1])) asTagged.insert(s);
    for (const CSwitch& c : Switches())
        EXPECT_TRUE(asTagged.count(c.pszName)) << c.pszName << " has no .TP in man/zelk.1";
}

// Each switch has its row in the README's table under Usage.
TEST(Switches, EachHasItsRowInTheReadme) {
    std::set<std::string> asRow;
    for (const std::string& sLine : Lines(Source("README.md"))) {
        if (sLine.compare(0, 3, "| `") != 0) continue;
        // The first cell only.
        for (const std::string& s : SpanSwitches(sLine.substr(0, sLine.find(" |", 2)))) asRow.insert(s);
    }
    for (const CSwitch& c : Switches())
        EXPECT_TRUE(asRow.count(c.pszName)) << c.pszName << " has no row in README.md's switch table";
}

// The README and the manual say which switches the usage text leaves out:
// exactly those of the table.
TEST(Switches, TheListsOfThoseNotInTheUsageTextAreWhole) {
    std::set<std::string> asReadme;
    for (const std::string& sLine : Lines(Source("README.md")))
        if (sLine.find("are not in the usage text") != std::string::npos) asReadme = SpanSwitches(sLine);
    EXPECT_EQ(asReadme, NotInUsage()) << "README.md";

    // The paragraph of the manual that ends with the sentence.
    const std::vector<std::string> asLine = Lines(Source("man/zelk.1"));
    std::set<std::string> asMan;
    for (size_t ui = 0; ui < asLine.size(); ui++) {
        if (asLine[ui] != "are not listed in the usage text.") continue;
        for (size_t uj = ui; uj > 0 && asLine[uj - 1] != ".PP"; uj--)
            for (const std::string& s : ManSwitches(asLine[uj - 1])) asMan.insert(s);
    }
    EXPECT_EQ(asMan, NotInUsage()) << "man/zelk.1";
}

// The guide names every switch, and holds every refusal the table makes.
TEST(Switches, TheGuideNamesEachAndItsRefusals) {
    const std::string sGuide = Source("doc/troubleshooting.md");
    ASSERT_FALSE(sGuide.empty());
    for (const CSwitch& c : Switches()) {
        EXPECT_TRUE(Names(sGuide, c.pszName)) << c.pszName << " is not named in doc/troubleshooting.md";
        if (!c.pszRefusal) continue;
        // A refusal that names one switch is found with any of them.
        const std::string sLine = RefusalLine(c, "");
        EXPECT_NE(sGuide.find("`" + sLine), std::string::npos) << "no entry for '" << sLine << "'";
    }
}

// Each switch is in a seed of the command-line fuzzer.
TEST(Switches, EachIsInAFuzzSeed) {
    std::set<std::string> asSeeded;
    for (const auto& cEntry : std::filesystem::directory_iterator(g_cRoot / "fuzz/corpus/cmdline")) {
        std::string sSeed = ReadFile(cEntry.path().string());
        std::replace(sSeed.begin(), sSeed.end(), '\0', '\n');
        for (const std::string& sWord : Lines(sSeed)) {
            const CSwitch* pc = FindSwitch(sWord.c_str());
            if (pc) asSeeded.insert(pc->pszName);
        }
    }
    for (const CSwitch& c : Switches())
        EXPECT_TRUE(asSeeded.count(c.pszName)) << c.pszName << " is in no seed of fuzz/corpus/cmdline";
}

// The rows marked as the usage text's are its switch lines, with its words.
TEST(Switches, TheUsageTextIsTheTables) {
    CProgramResult cRun = RunProgram(ZELK_BIN, {});
    ASSERT_EQ(cRun.iStatus, 0);
    std::vector<std::string> asShown, asTable;
    for (const std::string& sLine : Lines(cRun.sOut))
        if (sLine.compare(0, 7, "      -") == 0) asShown.push_back(sLine);
    for (const CSwitch& c : Switches()) {
        if (!(c.uiFlags & SWITCH_USAGE)) continue;
        std::string sName = c.pszName;
        sName.resize(std::max<size_t>(sName.size(), 3), ' ');
        asTable.push_back("      " + sName + " " + c.pszHelp);
    }
    EXPECT_EQ(asShown, asTable);
}

// Each refusal names switches of the table. Each switch that changes the
// player is refused by -n (a dry run) and -b (a backup copies the player as
// it is), but for the few that go with them on purpose: a new one must
// choose.
TEST(Switches, RefusalsNameTheSwitchesThatChangeThePlayer) {
    for (const CSwitch& c : Switches()) {
        EXPECT_EQ(*c.pszNotWith != '\0', c.pszRefusal != nullptr) << c.pszName;
        if (c.pszRefusal) {
            const std::string sRefusal = c.pszRefusal;
            EXPECT_NE(sRefusal.find("%s"), std::string::npos) << c.pszName;
            EXPECT_EQ(sRefusal.find("%s"), sRefusal.rfind("%s")) << c.pszName;
        }
        for (const std::string& s : NotWith(c)) EXPECT_NE(FindSwitch(s.c_str()), nullptr) << c.pszName << ": " << s;
    }
    struct {
        const char* pszSwitch;
        std::set<std::string> asGoesWith;  // the switches that change the player and go with it
    } acCase[] = {
        // The dry run of -s is its plan, of -kw the files it would write.
        {"-n", {"-s", "-kw"}},
        // A rebuild is how a backup gets at the files of a lost directory;
        // a kept one is written back in a run of its own.
        {"-b", {"-r"}},
    };
    for (const auto& cCase : acCase) {
        const CSwitch* pc = FindSwitch(cCase.pszSwitch);
        ASSERT_NE(pc, nullptr);
        const std::vector<std::string> asNotWith = NotWith(*pc);
        for (const CSwitch& c : Switches()) {
            const bool bRefused = std::count(asNotWith.begin(), asNotWith.end(), c.pszName) > 0;
            if (bRefused) {
                EXPECT_TRUE(c.uiFlags & SWITCH_CHANGES) << cCase.pszSwitch << " refuses " << c.pszName;
            }
            if (c.uiFlags & SWITCH_CHANGES) {
                EXPECT_NE(bRefused, cCase.asGoesWith.count(c.pszName) > 0)
                    << c.pszName << " changes the player: " << cCase.pszSwitch << " must refuse it, or go with it here";
            }
        }
    }
}

// A switch is found whole: in another case, cut short or run on it is not
// one; a value after '=' only where the switch takes one so.
TEST(Switches, FoundWhole) {
    for (const CSwitch& c : Switches()) {
        EXPECT_EQ(FindSwitch(c.pszName), &c);
        const std::string sName = c.pszName;
        EXPECT_EQ(FindSwitch((sName + "x").c_str()), nullptr) << sName;
        EXPECT_EQ(FindSwitch(sName.substr(0, sName.size() - 1).c_str()) == &c, false) << sName;
        EXPECT_EQ(FindSwitch((sName + "=1").c_str()), (c.uiFlags & SWITCH_ATTACHED) ? &c : nullptr) << sName;
    }
    EXPECT_EQ(FindSwitch("-D"), nullptr);
    EXPECT_EQ(FindSwitch(""), nullptr);
    EXPECT_EQ(FindSwitch("-"), nullptr);
}

}  // namespace
