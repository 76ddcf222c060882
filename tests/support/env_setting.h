// An environment variable set (or unset, for a null value) for one scope
// and put back as it was after.
#ifndef ZELK_TEST_ENV_SETTING_H
#define ZELK_TEST_ENV_SETTING_H

#include <cstdlib>
#include <string>

class CEnvSetting {
public:
    CEnvSetting(const char* pszName, const char* pszValue) : m_sName(pszName) {
        const char* psz = getenv(pszName);
        m_bHad = psz != nullptr;
        if (psz) m_sOld = psz;
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~CEnvSetting() {
        if (m_bHad)
            setenv(m_sName.c_str(), m_sOld.c_str(), 1);
        else
            unsetenv(m_sName.c_str());
    }
    CEnvSetting(const CEnvSetting&) = delete;
    CEnvSetting& operator=(const CEnvSetting&) = delete;

private:
    std::string m_sName, m_sOld;
    bool m_bHad;
};

#endif
