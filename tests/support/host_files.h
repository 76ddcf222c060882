// Host files as the tests see them: whole contents read and written as
// strings, the names in a directory, and a copy of a player image that
// keeps its holes (images are mostly unwritten, and the fault tests copy
// one for every run).
#ifndef ZELK_TESTS_SUPPORT_HOST_FILES_H
#define ZELK_TESTS_SUPPORT_HOST_FILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Empty when the file cannot be read.
inline std::string ReadFile(const std::string& sPath) {
    std::ifstream cIn(sPath, std::ios::binary);
    std::stringstream cBuf;
    cBuf << cIn.rdbuf();
    return cBuf.str();
}

inline void WriteFile(const std::string& sPath, const std::string& sData) {
    std::ofstream cOut(sPath, std::ios::binary);
    cOut << sData;
}

// The names in a directory, sorted, without "." and ".."; empty when it
// cannot be read.
inline std::vector<std::string> ListNames(const std::string& sDir) {
    std::vector<std::string> asName;
    std::error_code cError;
    for (std::filesystem::directory_iterator it(sDir, cError), itEnd; !cError && it != itEnd; it.increment(cError))
        asName.push_back(it->path().filename().string());
    std::sort(asName.begin(), asName.end());
    return asName;
}

// Copies sFrom to a new or truncated sTo, writing only the data and leaving
// the holes as holes.
inline bool CopySparse(const std::string& sFrom, const std::string& sTo) {
    int iFrom = open(sFrom.c_str(), O_RDONLY);
    if (iFrom < 0) return false;
    int iTo = open(sTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat cStat;
    bool bOk = iTo >= 0 && fstat(iFrom, &cStat) == 0 && ftruncate(iTo, cStat.st_size) == 0;
    std::vector<char> ac(1 << 16);
    off_t lData = bOk ? lseek(iFrom, 0, SEEK_DATA) : -1;
    while (bOk && lData >= 0 && lData < cStat.st_size) {
        off_t lHole = lseek(iFrom, lData, SEEK_HOLE);
        if (lHole < 0) lHole = cStat.st_size;
        for (off_t l = lData; bOk && l < lHole;) {
            size_t uiWant = static_cast<size_t>(std::min<off_t>(lHole - l, static_cast<off_t>(ac.size())));
            ssize_t lRead = pread(iFrom, ac.data(), uiWant, l);
            bOk = lRead > 0 && pwrite(iTo, ac.data(), static_cast<size_t>(lRead), l) == lRead;
            l += lRead > 0 ? lRead : 0;
        }
        // Past the last data lseek fails (ENXIO), which ends the copy.
        lData = lseek(iFrom, lHole, SEEK_DATA);
    }
    close(iFrom);
    if (iTo >= 0 && close(iTo) != 0) bOk = false;
    return bOk;
}

#endif
