// An emulated player's image file opened by a test, to look into it or to
// arm a fault for the next run of a program on it. Null, with a test
// failure that gives the reason, when it cannot be opened; the caller
// writes ASSERT_TRUE(p) to stop there.
#ifndef ZELK_TESTS_SUPPORT_EMU_IMAGE_H
#define ZELK_TESTS_SUPPORT_EMU_IMAGE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "emu/emuport.h"

inline std::unique_ptr<CEmuPort> OpenImage(const std::string& sPath) {
    char szReason[256] = "";
    std::unique_ptr<CEmuPort> pPort = CEmuPort::Open(sPath.c_str(), szReason, sizeof(szReason));
    EXPECT_TRUE(pPort) << sPath << ": " << szReason;
    return pPort;
}

// Flips the bits ucMask of one stored byte of a page in the image file,
// past the protocol: offsets 0 to 511 are the data, 512 to 527 the
// trailer. Pages count as in the image (internal: chip x 16384 + page).
// False when the file cannot be changed.
inline bool FlipImageBits(const std::string& sPath, BOOL bExternal, unsigned uiPage, unsigned uiOffset, UCHAR ucMask) {
    off_t lAt = static_cast<off_t>(sizeof(CEmuHeader)) +
                static_cast<off_t>((bExternal ? EMU_PAGES_INTERNAL : 0) + uiPage) * EMU_PAGE_BYTES + uiOffset;
    int iFd = open(sPath.c_str(), O_RDWR);
    if (iFd < 0) return false;
    UCHAR uc = 0;
    bool bDone = pread(iFd, &uc, 1, lAt) == 1;
    uc = static_cast<UCHAR>(uc ^ ucMask);
    bDone = bDone && pwrite(iFd, &uc, 1, lAt) == 1;
    close(iFd);
    return bDone;
}

#endif
