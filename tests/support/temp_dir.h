// Temporary files of the tests, all under TMPDIR (as the suite sets it;
// /tmp when it is unset): a private directory for one test, created fresh
// and removed with everything in it when the owner goes, and files without
// a name. Nothing falls back to /tmp when TMPDIR names no usable folder:
// the test stops there instead of writing outside its sandbox.
#ifndef ZELK_TESTS_SUPPORT_TEMP_DIR_H
#define ZELK_TESTS_SUPPORT_TEMP_DIR_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The folder for temporary files; stops the test when TMPDIR names none.
inline std::string TempRoot() {
    std::error_code cError;
    std::filesystem::path cRoot = std::filesystem::temp_directory_path(cError);
    if (cError) {
        const char* psz = getenv("TMPDIR");
        fprintf(stderr, "no folder for temporary files: TMPDIR='%s': %s\n", psz ? psz : "", cError.message().c_str());
        abort();
    }
    return cRoot.string();
}

// A file without a name under TempRoot(), open for reading and writing and
// gone when closed; glibc's tmpfile() would put it in /tmp whatever TMPDIR
// says. Stops the test when none can be made.
inline int TempFile() {
    const std::string sRoot = TempRoot();
    int iFd = open(sRoot.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (iFd < 0) {
        // Not every file system has O_TMPFILE: a name for an instant.
        std::string sTemplate = sRoot + "/zelk-test-XXXXXX";
        iFd = mkostemp(&sTemplate[0], O_CLOEXEC);
        if (iFd >= 0) unlink(sTemplate.c_str());
    }
    if (iFd < 0) {
        fprintf(stderr, "no temporary file in '%s': %s\n", sRoot.c_str(), strerror(errno));
        abort();
    }
    return iFd;
}

class CTempDir {
public:
    CTempDir() {
        std::string sTemplate = TempRoot() + "/zelk-test-XXXXXX";
        std::vector<char> acTemplate(sTemplate.begin(), sTemplate.end());
        acTemplate.push_back('\0');
        if (!mkdtemp(acTemplate.data())) {
            fprintf(stderr, "no temporary folder '%s': %s\n", sTemplate.c_str(), strerror(errno));
            abort();
        }
        m_sPath = acTemplate.data();
    }
    ~CTempDir() { Remove(); }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    // False once the directory is removed.
    bool Ok() const { return !m_sPath.empty(); }
    const std::string& Path() const { return m_sPath; }
    std::string operator/(const std::string& sName) const { return m_sPath + "/" + sName; }

    // Removes the directory now; false when something in it stayed.
    bool Remove() {
        if (m_sPath.empty()) return true;
        std::error_code cError;
        std::filesystem::remove_all(m_sPath, cError);
        if (cError) return false;
        m_sPath.clear();
        return true;
    }

private:
    std::string m_sPath;
};

#endif
