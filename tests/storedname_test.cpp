// The stored-name rule and the host-name rule, as tables: the cut of an
// upload, the fit of a sync or a preparation (extension and whole UTF-8
// characters kept, names that become one told apart), and the host's
// valid UTF-8.
#include "zelk/fs/storedname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A stem of uiSize bytes: ASCII, with "é" (2 bytes) starting at byte uiAt.
std::string Stem(size_t uiSize, size_t uiAt) {
    std::string s;
    while (s.size() < uiSize) s += static_cast<char>('a' + s.size() % 26);
    s.replace(uiAt, 2, "\xC3\xA9");
    return s;
}

TEST(StoredName, CutAndFit) {
    // 120-byte names, "é" at bytes 93-94, 94-95 and 98-99.
    const std::string s93 = Stem(116, 93), s94 = Stem(116, 94), s98 = Stem(116, 98);
    struct {
        std::string sPath;
        std::string sCut;  // STOREDNAME_CUT; empty: not looked at
        std::string sFit;  // STOREDNAME_FIT
    } acCase[] = {
        {"music/song.mp3", "song.mp3", "song.mp3"},
        // 99 bytes fit whole; 100 do not.
        {"x/" + std::string(95, 'a') + ".mp3", std::string(95, 'a') + ".mp3", std::string(95, 'a') + ".mp3"},
        {std::string(96, 'a') + ".mp3", std::string(96, 'a') + ".mp", std::string(95, 'a') + ".mp3"},
        // The cut takes 99 bytes whatever they split; the fit keeps ".mp3"
        // and at most 95 bytes of the stem, "é" whole or not at all.
        {s93 + ".mp3", (s93 + ".mp3").substr(0, 99), s93.substr(0, 95) + ".mp3"},
        {s94 + ".mp3", (s94 + ".mp3").substr(0, 99), s94.substr(0, 94) + ".mp3"},
        {s98 + ".mp3", s98.substr(0, 99), s98.substr(0, 95) + ".mp3"},
        // A 4-byte character across the cut goes whole.
        {std::string(92, 'a') + "\xF0\x9F\x8E\xB5" + "b.flac", "", std::string(92, 'a') + ".flac"},
        // No extension, or one too long to be one: the name is cut at a
        // character's start.
        {std::string(98, 'a') + "\xC3\xA9z", std::string(98, 'a') + "\xC3", std::string(98, 'a')},
        {std::string(80, 'a') + "." + std::string(30, 'b'), "", std::string(80, 'a') + "." + std::string(18, 'b')},
        // Bytes that are no UTF-8 are cut by the size.
        {std::string(94, 'a') + "\x80\x80\x80\x80\x80" + ".mp3", "", std::string(94, 'a') + "\x80" + ".mp3"},
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.sPath);
        if (!c.sCut.empty()) {
            EXPECT_EQ(StoredName(c.sPath.c_str(), STOREDNAME_CUT), c.sCut);
        }
        EXPECT_EQ(StoredName(c.sPath.c_str(), STOREDNAME_FIT), c.sFit);
        EXPECT_LE(StoredName(c.sPath.c_str(), STOREDNAME_FIT).size(), 99u);
        EXPECT_EQ(IsStoredNameShortened(c.sPath.c_str()), c.sFit != c.sPath.substr(c.sPath.rfind('/') + 1));
    }
}

TEST(StoredName, NamesThatBecomeOneAreToldApart) {
    const std::string sLong = std::string(100, 'a');
    struct {
        const char* pszCase;
        std::vector<std::string> asPath;
        std::vector<std::string> asName;
    } acCase[] = {
        {"two that become one",
         {sLong + "1.mp3", sLong + "2.mp3"},
         {std::string(95, 'a') + ".mp3", std::string(91, 'a') + " (2).mp3"}},
        {"three",
         {sLong + "1.mp3", sLong + "2.mp3", sLong + "3.mp3"},
         {std::string(95, 'a') + ".mp3", std::string(91, 'a') + " (2).mp3", std::string(91, 'a') + " (3).mp3"}},
        // A short name that a shortened one becomes: the shortened is numbered.
        {"a short one first",
         {std::string(95, 'a') + ".mp3", sLong + ".mp3"},
         {std::string(95, 'a') + ".mp3", std::string(91, 'a') + " (2).mp3"}},
        // The number a shortened one took is taken: the next one is used.
        {"the number taken",
         {sLong + "1.mp3", sLong + "2.mp3", "x/" + std::string(91, 'a') + " (2).mp3"},
         {std::string(95, 'a') + ".mp3", std::string(91, 'a') + " (2).mp3", std::string(91, 'a') + " (3).mp3"}},
        // One base name twice, or two names alike without shortening: left
        // alike, for the caller to refuse.
        {"the same file name",
         {"a/" + sLong + ".mp3", "b/" + sLong + ".mp3"},
         {std::string(95, 'a') + ".mp3", std::string(95, 'a') + ".mp3"}},
        {"short names", {"a/x.mp3", "b/x.mp3", "y.mp3"}, {"x.mp3", "x.mp3", "y.mp3"}},
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszCase);
        EXPECT_EQ(FitStoredNames(c.asPath), c.asName);
    }
    // With the sources given (a folder's disc folders), files of one base
    // name from other sources are told apart; one source twice is not.
    EXPECT_EQ(FitStoredNames({"x.mp3", "x.mp3", "y.mp3"}, {"a/x.mp3", "b/x.mp3", "y.mp3"}),
              (std::vector<std::string>{"x.mp3", "x (2).mp3", "y.mp3"}));
    EXPECT_EQ(FitStoredNames({"a/x.mp3", "a/x.mp3"}, {"a/x.mp3", "a/x.mp3"}),
              (std::vector<std::string>{"x.mp3", "x.mp3"}));
}

TEST(HostName, ValidUtf8OnlyEachOtherByteReplaced) {
    struct {
        std::string sStored;
        std::string sHost;
    } acCase[] = {
        {"song.mp3", "song.mp3"},
        {"caf\xC3\xA9 \xE2\x99\xAA \xF0\x9F\x8E\xB5.mp3", "caf\xC3\xA9 \xE2\x99\xAA \xF0\x9F\x8E\xB5.mp3"},
        {"caf\xE9.mp3", "caf_.mp3"},           // Latin-1
        {"caf\xC3.mp3", "caf_.mp3"},           // a character cut short
        {"\xC0\xAF.mp3", "__.mp3"},            // an overlong '/'
        {"\xED\xA0\x80.mp3", "___.mp3"},       // a surrogate
        {"\xF4\x90\x80\x80.mp3", "____.mp3"},  // beyond U+10FFFF
        {"\x80\xBF"
         "a\xFF",
         "__a_"},              // stray bytes
        {"x\xE2\x99", "x__"},  // cut short at the end
    };
    for (const auto& c : acCase) EXPECT_EQ(HostName(c.sStored), c.sHost) << c.sStored;
}

}  // namespace
