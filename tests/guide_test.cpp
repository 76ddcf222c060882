// Every text the programs can print is explained in the troubleshooting
// guide: the format strings of LogError, printf and fprintf in the sources
// of zelk, its port backends and the emulator, with their conversions taken
// as "any text", must each match a code span or a line of a code block of
// doc/troubleshooting.md. A new message without its entry fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_files.h"

namespace {

struct CFormat {
    std::string sWhere;  // file:line of the call
    std::string sText;   // the format, escapes resolved
};

bool IsIdentifier(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the string or character literal that starts at uiPos.
size_t SkipLiteral(const std::string& s, size_t uiPos) {
    const char cQuote = s[uiPos];
    size_t ui = uiPos + 1;
    while (ui < s.size() && s[ui] != cQuote) ui += s[ui] == '\\' ? 2 : 1;
    return ui + 1;
}

std::string Unescape(const std::string& s) {
    std::string sOut;
    for (size_t ui = 0; ui < s.size(); ui++) {
        if (s[ui] != '\\' || ui + 1 == s.size()) {
            sOut += s[ui];
            continue;
        }
        const char c = s[++ui];
        sOut += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return sOut;
}

// The literal formats of the calls in one source text: the arguments before
// the format are skipped, adjacent literals are joined, and a format that
// is not a literal alone (a variable, a choice between two) is left out.
std::vector<CFormat> FindFormats(const std::string& sSource, const std::string& sFile) {
    struct CCall {
        const char* pszName;
        int iSkip;  // arguments before the format
    };
    const CCall acCall[] = {{"LogError", 1}, {"printf", 0}, {"fprintf", 1}};
    std::vector<CFormat> acFormat;
    for (const CCall& cCall : acCall) {
        const std::string sName = std::string(cCall.pszName) + "(";
        for (size_t uiAt = sSource.find(sName); uiAt != std::string::npos; uiAt = sSource.find(sName, uiAt + 1)) {
            if (uiAt > 0 && IsIdentifier(sSource[uiAt - 1])) continue;
            size_t ui = uiAt + sName.size();
            int iSkip = cCall.iSkip, iDepth = 0;
            while (iSkip > 0 && ui < sSource.size()) {
                const char c = sSource[ui];
                if (c == '"' || c == '\'') {
                    ui = SkipLiteral(sSource, ui);
                    continue;
                }
                if (c == '(' || c == '[' || c == '{') iDepth++;
                if (c == ')' || c == ']' || c == '}') iDepth--;
                if (c == ',' && iDepth == 0) iSkip--;
                ui++;
            }
            std::string sText;
            bool bLiteral = false;
            for (;;) {
                while (ui < sSource.size() && std::isspace(static_cast<unsigned char>(sSource[ui]))) ui++;
                // The length and letter of a conversion from <cinttypes>.
                if (bLiteral && sSource.compare(ui, 3, "PRI") == 0) {
                    while (ui < sSource.size() && IsIdentifier(sSource[ui])) ui++;
                    sText += "d";
                    continue;
                }
                if (ui >= sSource.size() || sSource[ui] != '"') break;
                const size_t uiEnd = SkipLiteral(sSource, ui);
                sText += sSource.substr(ui + 1, uiEnd - ui - 2);
                bLiteral = true;
                ui = uiEnd;
            }
            if (!bLiteral || ui >= sSource.size() || (sSource[ui] != ',' && sSource[ui] != ')')) continue;
            const size_t uiLine = 1 + static_cast<size_t>(std::count(sSource.begin(), sSource.begin() + uiAt, '\n'));
            acFormat.push_back({sFile + ":" + std::to_string(uiLine), Unescape(sText)});
        }
    }
    return acFormat;
}

std::string CollapseSpace(const std::string& s) {
    std::string sOut;
    for (char c : s) {
        const bool bSpace = std::isspace(static_cast<unsigned char>(c));
        if (bSpace && (sOut.empty() || sOut.back() == ' ')) continue;
        sOut += bSpace ? ' ' : c;
    }
    if (!sOut.empty() && sOut.back() == ' ') sOut.pop_back();
    return sOut;
}

// One line of a format cut at its conversions: the fixed pieces in order,
// the ends trimmed. Empty when the line holds no words to look for (a
// conversion alone, a separator).
std::vector<std::string> FixedPieces(const std::string& sLine) {
    std::vector<std::string> asPiece(1);
    for (size_t ui = 0; ui < sLine.size(); ui++) {
        if (sLine[ui] != '%') {
            asPiece.back() += sLine[ui];
            continue;
        }
        if (ui + 1 < sLine.size() && sLine[ui + 1] == '%') {
            asPiece.back() += '%';
            ui++;
            continue;
        }
        // Flags, width, precision and length up to the conversion letter.
        while (ui + 1 < sLine.size() && strchr("-+ #0123456789.*hlLqjzt", sLine[ui + 1])) ui++;
        ui++;
        asPiece.emplace_back();
    }
    std::vector<std::string> asFixed;
    bool bWords = false;
    for (const std::string& sPiece : asPiece) {
        std::string s = CollapseSpace(sPiece);
        if (s.empty()) continue;
        for (size_t ui = 0; ui + 1 < s.size(); ui++)
            bWords |=
                std::isalpha(static_cast<unsigned char>(s[ui])) && std::isalpha(static_cast<unsigned char>(s[ui + 1]));
        asFixed.push_back(s);
    }
    if (!bWords) asFixed.clear();
    return asFixed;
}

// Whether the pieces appear in this order within the text, anything between.
bool MatchesIn(const std::vector<std::string>& asFixed, const std::string& sText) {
    size_t uiFrom = 0;
    for (const std::string& sPiece : asFixed) {
        const size_t uiAt = sText.find(sPiece, uiFrom);
        if (uiAt == std::string::npos) return false;
        uiFrom = uiAt + sPiece.size();
    }
    return true;
}

// What the guide shows as the programs' own text: every line of its code
// blocks and every code span, white space collapsed.
std::vector<std::string> GuideTexts(const std::string& sGuide) {
    std::vector<std::string> asText;
    std::string sProse;
    bool bBlock = false;
    size_t uiStart = 0;
    while (uiStart < sGuide.size()) {
        size_t uiEnd = sGuide.find('\n', uiStart);
        if (uiEnd == std::string::npos) uiEnd = sGuide.size();
        const std::string sLine = sGuide.substr(uiStart, uiEnd - uiStart);
        uiStart = uiEnd + 1;
        if (sLine.compare(0, 3, "```") == 0) {
            bBlock = !bBlock;
            continue;
        }
        if (bBlock) {
            asText.push_back(CollapseSpace(sLine));
        } else {
            sProse += sLine + "\n";
        }
    }
    for (size_t uiOpen = sProse.find('`'); uiOpen != std::string::npos;) {
        const size_t uiClose = sProse.find('`', uiOpen + 1);
        if (uiClose == std::string::npos) break;
        asText.push_back(CollapseSpace(sProse.substr(uiOpen + 1, uiClose - uiOpen - 1)));
        uiOpen = sProse.find('`', uiClose + 1);
    }
    return asText;
}

// The texts of the formats that no text of the guide matches, with where
// they come from.
std::vector<std::string> Unexplained(const std::vector<CFormat>& acFormat, const std::vector<std::string>& asGuide) {
    std::vector<std::string> asMissing;
    for (const CFormat& cFormat : acFormat) {
        size_t uiStart = 0;
        while (uiStart <= cFormat.sText.size()) {
            size_t uiEnd = cFormat.sText.find('\n', uiStart);
            if (uiEnd == std::string::npos) uiEnd = cFormat.sText.size();
            const std::string sLine = cFormat.sText.substr(uiStart, uiEnd - uiStart);
            uiStart = uiEnd + 1;
            const std::vector<std::string> asFixed = FixedPieces(sLine);
            if (asFixed.empty()) continue;
            bool bFound = false;
            for (const std::string& sText : asGuide) bFound = bFound || MatchesIn(asFixed, sText);
            if (!bFound) asMissing.push_back(cFormat.sWhere + ": " + sLine);
        }
    }
    return asMissing;
}

TEST(GuideTest, TheCheckFindsTheFormatsAndTheirEntries) {
    const std::string sSource =
        "    LogError(CZELK_ERROR_FILEOPEN, \"unable to open '%s' for read\", psz);\n"
        "    printf(\"tx file failed, %s\\n\", GetErrorStr());\n"
        "    fprintf(stderr, \"%s: cannot \"\n"
        "                    \"read '%s'\\n\", f(a, ','), psz);\n"
        "    snprintf(sz, sizeof(sz), \"name-%d\", i);\n"
        "    printf(bVerbose ? \"one\\n\" : \"two\\n\");\n"
        "    printf(\"%s\\n\", psz);\n"
        "    printf(\"first line\\nsecond %d%% line\\n\", i);\n"
        "    printf(\"after %\" PRIu64 \" acks\\n\", ul);\n";
    const std::vector<CFormat> acFormat = FindFormats(sSource, "x.cpp");
    std::vector<std::string> asFound;
    for (const CFormat& c : acFormat) asFound.push_back(c.sWhere + " " + c.sText);
    // The snprintf and the choice are not a message's literal format.
    EXPECT_EQ(asFound, (std::vector<std::string>{"x.cpp:1 unable to open '%s' for read", "x.cpp:2 tx file failed, %s\n",
                                                 "x.cpp:7 %s\n", "x.cpp:8 first line\nsecond %d%% line\n",
                                                 "x.cpp:9 after %d acks\n", "x.cpp:3 %s: cannot read '%s'\n"}));

    const std::string sGuide =
        "### `unable to open 'song.mp3'\n  for read`\n\n"
        "Some prose naming tx file failed, without a span.\n\n"
        "```\nfirst   line\n```\n"
        "`x: cannot read 'y'` and `second 5% line`\n";
    const std::vector<std::string> asGuide = GuideTexts(sGuide);
    // The line without words is not looked for; prose does not count.
    EXPECT_EQ(Unexplained(acFormat, asGuide),
              (std::vector<std::string>{"x.cpp:2: tx file failed, %s", "x.cpp:9: after %d acks"}));
    EXPECT_EQ(Unexplained({{"y.cpp:1", "second %d%% line, and more"}}, asGuide),
              std::vector<std::string>{"y.cpp:1: second %d%% line, and more"});
}

TEST(GuideTest, EveryTextTheProgramsPrintIsExplained) {
    const std::filesystem::path cRoot = ZELK_SOURCE_DIR;
    std::vector<CFormat> acFormat;
    for (const char* pszFolder : {"zelk", "port", "emu"}) {
        for (const auto& cEntry : std::filesystem::recursive_directory_iterator(cRoot / pszFolder)) {
            const std::string sExtension = cEntry.path().extension().string();
            if (!cEntry.is_regular_file() || (sExtension != ".cpp" && sExtension != ".h")) continue;
            const std::string sFile = std::filesystem::relative(cEntry.path(), cRoot).string();
            for (CFormat& c : FindFormats(ReadFile(cEntry.path().string()), sFile)) acFormat.push_back(c);
        }
    }
    ASSERT_FALSE(acFormat.empty());
    const std::string sGuide = ReadFile((cRoot / "doc/troubleshooting.md").string());
    ASSERT_FALSE(sGuide.empty());
    std::string sMissing;
    for (const std::string& s : Unexplained(acFormat, GuideTexts(sGuide))) sMissing += "\n  " + s;
    EXPECT_TRUE(sMissing.empty()) << "not in doc/troubleshooting.md:" << sMissing;
}

}  // namespace
