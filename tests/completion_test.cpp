// The shell completion made from the switch table: valid scripts, and what
// bash offers for a switch and for each kind of value, in a folder of the
// test's own.
#include "zelk/cli/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "zelk/cli/switches.h"

namespace {

// The path of a shell, empty when it is not installed.
std::string Shell(const char* pszName) {
    for (const char* pszFolder : {"/usr/bin/", "/bin/"}) {
        const std::string sPath = std::string(pszFolder) + pszName;
        if (access(sPath.c_str(), X_OK) == 0) return sPath;
    }
    return "";
}

std::vector<std::string> SortedLines(const std::string& s) {
    std::vector<std::string> as;
    size_t uiStart = 0;
    for (size_t uiEnd; (uiEnd = s.find('\n', uiStart)) != std::string::npos; uiStart = uiEnd + 1)
        as.push_back(s.substr(uiStart, uiEnd - uiStart));
    std::sort(as.begin(), as.end());
    return as;
}

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sBash = Shell("bash");
        ASSERT_FALSE(m_sBash.empty()) << "no bash";
        m_sScript = m_cDir / "zelk";
        WriteFile(m_sScript, CompletionScript("bash"));
        std::filesystem::create_directories(m_cDir / "work/music");
        std::filesystem::create_directories(m_cDir / "work/back");
        WriteFile(m_cDir / "work/song.mp3", "");
        WriteFile(m_cDir / "work/list.txt", "");
    }
    // What bash offers for the last of asWord (the words after "zelk"), in
    // the test's folder.
    std::vector<std::string> Offered(const std::vector<std::string>& asWord) {
        std::vector<std::string> asArg = {
            "-c",
            "source \"$1\" && cd \"$2\" && shift 2 && COMP_WORDS=(zelk \"$@\") && COMP_CWORD=$# && _zelk && "
            "printf '%s\\n' \"${COMPREPLY[@]}\"",
            "bash", m_sScript, m_cDir / "work"};
        asArg.insert(asArg.end(), asWord.begin(), asWord.end());
        CProgramResult c = RunProgram(m_sBash, asArg);
        EXPECT_EQ(c.iStatus, 0) << c.sErr;
        EXPECT_EQ(c.sErr, "");
        std::vector<std::string> as = SortedLines(c.sOut);
        as.erase(std::remove(as.begin(), as.end(), ""), as.end());
        return as;
    }
    CTempDir m_cDir;
    std::string m_sBash, m_sScript;
};

TEST_F(CompletionTest, BashScriptIsValid) {
    CProgramResult c = RunProgram(m_sBash, {"-n", m_sScript});
    EXPECT_EQ(c.iStatus, 0) << c.sErr;
    EXPECT_EQ(c.sErr, "");
    EXPECT_EQ(CompletionScript("fish"), "");
}

// zsh checks the syntax only: its completion system needs an interactive
// line editor to run.
TEST_F(CompletionTest, ZshScriptIsValid) {
    const std::string sZsh = Shell("zsh");
    if (sZsh.empty()) GTEST_SKIP() << "zsh is not installed (apt-get install zsh): its script is not checked";
    const std::string sScript = m_cDir / "_zelk";
    WriteFile(sScript, CompletionScript("zsh"));
    ASSERT_EQ(ReadFile(sScript).compare(0, 14, "#compdef zelk\n"), 0);
    CProgramResult c = RunProgram(sZsh, {"-f", "-n", sScript});
    EXPECT_EQ(c.iStatus, 0) << c.sErr;
    EXPECT_EQ(c.sErr, "");
}

TEST_F(CompletionTest, BashOffersSwitchesAndValues) {
    std::vector<std::string> asAll;
    for (const CSwitch& cSwitch : Switches()) asAll.push_back(cSwitch.pszName);
    std::sort(asAll.begin(), asAll.end());
    const std::vector<std::string> asFiles = {"back", "list.txt", "music", "song.mp3"};
    const std::vector<std::string> asNone;
    struct {
        std::vector<std::string> asWord;
        std::vector<std::string> asOffered;
    } acCase[] = {
        {{""}, asAll},
        {{"-"}, asAll},
        {{"--ke"}, {"--keep-damaged"}},
        {{"-k"}, {"-kl", "-kw"}},
        {{"-b", ""}, {"back", "music"}},  // folders only
        {{"-x", "-b", "m"}, {"music"}},
        {{"-g", ""}, asFiles},
        {{"-f", "l"}, {"list.txt"}},
        {{"-s", "m"}, {"music"}},  // a list may be a folder
        {{"-e", "s"}, {"song.mp3"}},
        {{"-t", ""}, asFiles},
        // The player's stored names and the numbers are not completed.
        {{"-z", ""}, asNone},
        {{"-o", ""}, asNone},
        {{"-p", ""}, asNone},
        {{"-kw", ""}, asNone},
        {{"-h", ""}, asNone},
        {{"-h", "512", ""}, asNone},
        {{"-h", "512", "100", "-k"}, {"-kl", "-kw"}},
        // -u takes names up to the next switch, its first whatever it looks like.
        {{"-u", "s"}, {"song.mp3"}},
        {{"-u", "a.mp3", "b.mp3", "l"}, {"list.txt"}},
        {{"-u", "-d", "l"}, {"list.txt"}},
        {{"-u", "a.mp3", "--ke"}, {"--keep-damaged"}},
        {{"-u", "a.mp3", "-d", "l"}, asNone},
        // A value is taken whatever it looks like: -d here is -o's.
        {{"-o", "-d", "-b", ""}, {"back", "music"}},
        {{"-v", "-d", "-i"}, {"-in", "-iy"}},
    };
    for (const auto& cCase : acCase) {
        std::string sLine = "zelk";
        for (const std::string& s : cCase.asWord) sLine += " " + s;
        EXPECT_EQ(Offered(cCase.asWord), cCase.asOffered) << sLine;
    }
}

}  // namespace
