// Control characters out of the names that texts show.
#include "zelk/fs/shownname.h"

#include <cstring>

namespace {

// The length of the UTF-8 character that starts at puc (at most uiLeft
// bytes), or 0 when no valid one starts there.
size_t Utf8Length(const unsigned char* puc, size_t uiLeft) {
    size_t uiLength;
    if (puc[0] >= 0xC2 && puc[0] <= 0xDF)
        uiLength = 2;
    else if (puc[0] >= 0xE0 && puc[0] <= 0xEF)
        uiLength = 3;
    else if (puc[0] >= 0xF0 && puc[0] <= 0xF4)
        uiLength = 4;
    else
        return 0;
    if (uiLength > uiLeft) return 0;
    for (size_t ui = 1; ui < uiLength; ui++)
        if ((puc[ui] & 0xC0) != 0x80) return 0;
    return uiLength;
}

}  // namespace

void MakeTerminalSafe(char* psz, size_t uiLength) {
    unsigned char* puc = reinterpret_cast<unsigned char*>(psz);
    size_t ui = 0;
    while (ui < uiLength) {
        unsigned char uc = puc[ui];
        if (uc < 0x80) {
            if (uc < 0x20 || uc == 0x7F) puc[ui] = '?';
            ui++;
            continue;
        }
        size_t uiChar = Utf8Length(puc + ui, uiLength - ui);
        if (uiChar == 0) {
            // Not UTF-8: the bytes that an 8-bit terminal takes for C1
            // controls go, the others (Latin-1 letters) stay.
            if (uc <= 0x9F) puc[ui] = '?';
            ui++;
            continue;
        }
        if (uiChar == 2 && uc == 0xC2 && puc[ui + 1] <= 0x9F) puc[ui] = puc[ui + 1] = '?';
        ui += uiChar;
    }
}

std::string ShownName(const std::string& sName) {
    std::string s(sName);
    MakeTerminalSafe(&s[0], s.size());
    return s;
}

std::string ShownName(const char* pszName, size_t uiMax) {
    return ShownName(std::string(pszName, strnlen(pszName, uiMax)));
}
