// The making of the user's own folders (the host copies', the cache's):
// every folder made is private, what was there keeps its mode, and a file
// in the way is named by its errno.
#include "zelk/fs/userdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/temp_dir.h"

namespace {

mode_t ModeOf(const std::string& sPath) {
    struct stat cStat;
    return stat(sPath.c_str(), &cStat) == 0 ? cStat.st_mode & 07777 : 0;
}

TEST(UserFolder, MadeFolderByFolderPrivateAndTheOthersLeftAsTheyWere) {
    const struct {
        const char* pszName;
        std::vector<std::string> asBefore;  // folders made first, mode 0755
        std::string sFolder;
        std::vector<std::string> asPrivate;  // folders expected 0700 after
    } acCase[] = {
        {"all missing", {}, "state/zelk", {"state", "state/zelk"}},
        {"three deep", {}, "a/b/c", {"a", "a/b", "a/b/c"}},
        {"parent there", {"state"}, "state/zelk", {"state/zelk"}},
        {"all there", {"state", "state/zelk"}, "state/zelk", {}},
        {"a slash at the end", {}, "state/zelk/", {"state", "state/zelk"}},
    };
    for (const auto& c : acCase) {
        CTempDir cDir;
        ASSERT_TRUE(cDir.Ok());
        for (const std::string& s : c.asBefore) {
            ASSERT_EQ(mkdir((cDir / s).c_str(), 0755), 0) << c.pszName;
            ASSERT_EQ(chmod((cDir / s).c_str(), 0755), 0) << c.pszName;
        }
        EXPECT_EQ(MakeUserFolder(cDir / c.sFolder), 0) << c.pszName;
        for (const std::string& s : c.asBefore) EXPECT_EQ(ModeOf(cDir / s), 0755u) << c.pszName << ": " << s;
        for (const std::string& s : c.asPrivate) EXPECT_EQ(ModeOf(cDir / s), 0700u) << c.pszName << ": " << s;
    }
}

TEST(UserFolder, AFileInTheWayIsNotAFolder) {
    for (const char* pszFolder : {"file", "file/zelk"}) {
        CTempDir cDir;
        ASSERT_TRUE(cDir.Ok());
        WriteFile(cDir / "file", "x");
        EXPECT_EQ(MakeUserFolder(cDir / pszFolder), ENOTDIR) << pszFolder;
        EXPECT_EQ(ReadFile(cDir / "file"), "x") << pszFolder;
    }
}

}  // namespace
