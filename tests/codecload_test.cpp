// Which shared libraries a run loads: the codec libraries only with
// --prepare, through the module and nowhere else. Read from the dynamic
// loader's own account of the libraries whose start-up code it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// The base names of the libraries whose constructors ran.
std::set<std::string> InitializedLibraries(const std::string& sDebug) {
    std::set<std::string> asName;
    std::istringstream cIn(sDebug);
    std::string sLine;
    const std::string sMark = "calling init: ";
    while (std::getline(cIn, sLine)) {
        const size_t uiAt = sLine.find(sMark);
        if (uiAt == std::string::npos) continue;
        const std::string sPath = sLine.substr(uiAt + sMark.size());
        asName.insert(sPath.substr(sPath.rfind('/') + 1));
    }
    return asName;
}

// The run-time libraries of C and C++ (and the sanitizers' own): all a
// run without audio has ever loaded.
bool IsRunTime(const std::string& sName) {
    for (const char* psz : {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux", "libasan.so",
                            "libubsan.so", "libpthread.so", "libdl.so"})
        if (sName.compare(0, strlen(psz), psz) == 0) return true;
    return false;
}

class CodecLoadTest : public ::testing::Test {
protected:
    std::set<std::string> Loaded(const std::vector<std::string>& asArg, CProgramResult& c) {
        c = RunProgram(ZELK_BIN, asArg,
                       {{"LD_DEBUG", "libs"},
                        {"TMPDIR", m_cTmp.Path()},
                        {"HOME", m_cTmp.Path()},
                        {"XDG_CACHE_HOME", m_cTmp / "cache"}});
        return InitializedLibraries(c.sErr);
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
};

TEST_F(CodecLoadTest, ARunWithoutPrepareLoadsOnlyTheRunTime) {
    const std::string sImage = m_cDir / "player.img";
    const std::string sSong = m_cDir / "song.mp3";
    WriteFile(sSong, Pattern(5000, 1));
    for (const std::vector<std::string>& asArg :
         {std::vector<std::string>{"--version"}, {"-e", sImage, "-in", "-d"}, {"-e", sImage, "-u", sSong, "-d"}}) {
        CProgramResult c;
        const std::set<std::string> asName = Loaded(asArg, c);
        EXPECT_EQ(c.iStatus, 1) << asArg.back() << c.sOut;
        EXPECT_FALSE(asName.empty()) << "the loader said nothing";
        for (const std::string& sName : asName) EXPECT_TRUE(IsRunTime(sName)) << asArg.back() << " loads " << sName;
    }
}

#ifdef ZELK_HAVE_AUDIO
TEST_F(CodecLoadTest, PrepareLoadsTheCodecsThroughTheModule) {
    const std::string sImage = m_cDir / "player.img";
    const std::string sSong = m_cDir / "song.mp3";
    WriteFile(sSong, Pattern(5000, 1));
    CProgramResult c;
    const std::set<std::string> asName = Loaded({"-e", sImage, "-in", "--prepare", "-u", sSong}, c);
    // The file is not audio: refused, but only once the module was there.
    EXPECT_EQ(c.iStatus, 0) << c.sOut;
    EXPECT_EQ(c.sOut.find("unable to load the codec module"), std::string::npos) << c.sOut;
    EXPECT_EQ(asName.count("zelk-audio.so"), 1U);
    EXPECT_EQ(
        std::count_if(asName.begin(), asName.end(), [](const std::string& s) { return s.rfind("libavcodec", 0) == 0; }),
        1);
}
#endif

}  // namespace
