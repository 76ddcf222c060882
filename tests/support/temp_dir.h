// A private directory for one test: created fresh under the system's
// temporary directory, removed with everything in it when the owner goes.
#ifndef ZELK_TESTS_SUPPORT_TEMP_DIR_H
#define ZELK_TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class CTempDir {
public:
    CTempDir() {
        std::error_code cError;
        std::string sTemplate = (std::filesystem::temp_directory_path(cError) / "zelk-test-XXXXXX").string();
        if (cError) sTemplate = "/tmp/zelk-test-XXXXXX";
        std::vector<char> acTemplate(sTemplate.begin(), sTemplate.end());
        acTemplate.push_back('\0');
        // Empty when no directory could be made; the owner checks Ok().
        if (mkdtemp(acTemplate.data())) m_sPath = acTemplate.data();
    }
    ~CTempDir() { Remove(); }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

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
