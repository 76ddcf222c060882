// The stored name of a host file and the host name of a stored file.
#include "zelk/fs/storedname.h"

#include <cstdio>

#include "zelk/fs/dirblock.h"
#include "zelk/zelk.h"

namespace {

// The bytes a stored name may have: the field keeps its terminator.
const size_t STOREDNAME_MAX = CDIRBLOCK_NAMESIZE - 1;
// An extension longer than this is part of the stem ("a.very long title").
const size_t EXTENSION_MAX = 16;

BOOL IsContinuation(char c) { return (static_cast<UCHAR>(c) & 0xC0) == 0x80 ? TRUE : FALSE; }

std::string BaseName(const char* pszPathHost) {
    std::string s(pszPathHost);
    return GetFile(&s[0]);
}

// The first at most uiSize bytes of s, not ending inside a UTF-8
// character; bytes that are no UTF-8 are cut where the size says.
std::string CutAtCharacter(const std::string& s, size_t uiSize) {
    if (uiSize >= s.size()) return s;
    // s[uiSize] is the first byte left out: when it continues a character,
    // the character's first bytes go too.
    size_t uiCut = uiSize;
    while (uiCut > 0 && uiSize - uiCut < 3 && IsContinuation(s[uiCut])) uiCut--;
    if (uiCut < uiSize && !IsContinuation(s[uiCut]) && static_cast<UCHAR>(s[uiCut]) >= 0xC0) return s.substr(0, uiCut);
    return s.substr(0, uiSize);
}

// The length of the valid UTF-8 character at s[ui], 0 when none starts
// there (a stray continuation, an overlong form, a surrogate, beyond
// U+10FFFF, or cut short).
size_t CharacterLength(const std::string& s, size_t ui) {
    const UCHAR uc = static_cast<UCHAR>(s[ui]);
    if (uc < 0x80) return 1;
    size_t uiLength = 0;
    UCHAR ucLow = 0x80, ucHigh = 0xBF;
    if (uc >= 0xC2 && uc <= 0xDF) {
        uiLength = 2;
    } else if (uc >= 0xE0 && uc <= 0xEF) {
        uiLength = 3;
        if (uc == 0xE0) ucLow = 0xA0;
        if (uc == 0xED) ucHigh = 0x9F;
    } else if (uc >= 0xF0 && uc <= 0xF4) {
        uiLength = 4;
        if (uc == 0xF0) ucLow = 0x90;
        if (uc == 0xF4) ucHigh = 0x8F;
    } else {
        return 0;
    }
    if (ui + uiLength > s.size()) return 0;
    const UCHAR ucSecond = static_cast<UCHAR>(s[ui + 1]);
    if (ucSecond < ucLow || ucSecond > ucHigh) return 0;
    for (size_t uj = 2; uj < uiLength; uj++)
        if (!IsContinuation(s[ui + uj])) return 0;
    return uiLength;
}

}  // namespace

std::string NumberedName(const std::string& sName, UINT uiNumber, size_t uiLimit) {
    std::string sExtension;
    const size_t uiDot = sName.rfind('.');
    if (uiDot != std::string::npos && uiDot > 0 && sName.size() - uiDot <= EXTENSION_MAX)
        sExtension = sName.substr(uiDot);
    std::string sSuffix;
    if (uiNumber > 1) {
        char szSuffix[16];
        snprintf(szSuffix, sizeof(szSuffix), " (%u)", uiNumber);
        sSuffix = szSuffix;
    }
    if (sExtension.size() + sSuffix.size() >= uiLimit) {
        sExtension.clear();
        if (sSuffix.size() >= uiLimit) sSuffix.clear();
    }
    const std::string sStem = sName.substr(0, sName.size() - sExtension.size());
    return CutAtCharacter(sStem, uiLimit - sExtension.size() - sSuffix.size()) + sSuffix + sExtension;
}

std::string StoredName(const char* pszPathHost, int iRule, UINT uiNumber) {
    const std::string sBase = BaseName(pszPathHost);
    if (iRule == STOREDNAME_CUT) return sBase.substr(0, STOREDNAME_MAX);
    if (uiNumber <= 1 && sBase.size() <= STOREDNAME_MAX) return sBase;
    return NumberedName(sBase, uiNumber, STOREDNAME_MAX);
}

BOOL IsStoredNameShortened(const char* pszPathHost) {
    return BaseName(pszPathHost).size() > STOREDNAME_MAX ? TRUE : FALSE;
}

std::vector<std::string> FitStoredNames(const std::vector<std::string>& asPathHost,
                                        const std::vector<std::string>& asSource) {
    std::vector<std::string> asBase, asName;
    for (size_t ui = 0; ui < asPathHost.size(); ui++) {
        asBase.push_back(BaseName(asPathHost[ui].c_str()));
        const BOOL bShortened = asBase[ui].size() > STOREDNAME_MAX;
        // A clash: an earlier file of another base name under this name,
        // one of the two shortened (a number once one is given).
        auto Clashes = [&](const std::string& sName, UINT uiNumber) {
            for (size_t uj = 0; uj < ui; uj++)
                if (asName[uj] == sName &&
                    (asSource.empty() ? asBase[uj] != asBase[ui] : asSource[uj] != asSource[ui]) &&
                    (uiNumber > 1 || bShortened || asBase[uj].size() > STOREDNAME_MAX || !asSource.empty()))
                    return TRUE;
            return FALSE;
        };
        UINT uiNumber = 1;
        std::string sName = StoredName(asPathHost[ui].c_str(), STOREDNAME_FIT);
        while (Clashes(sName, uiNumber)) sName = StoredName(asPathHost[ui].c_str(), STOREDNAME_FIT, ++uiNumber);
        asName.push_back(sName);
    }
    return asName;
}

std::string HostName(const std::string& sStored) {
    std::string sHost;
    for (size_t ui = 0; ui < sStored.size();) {
        const size_t uiLength = CharacterLength(sStored, ui);
        if (uiLength == 0) {
            sHost += '_';
            ui++;
        } else {
            sHost.append(sStored, ui, uiLength);
            ui += uiLength;
        }
    }
    return sHost;
}
