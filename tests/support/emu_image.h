// An emulated player's image file opened by a test, to look into it or to
// arm a fault for the next run of a program on it. Null, with a test
// failure that gives the reason, when it cannot be opened; the caller
// writes ASSERT_TRUE(p) to stop there.
#ifndef ZELK_TESTS_SUPPORT_EMU_IMAGE_H
#define ZELK_TESTS_SUPPORT_EMU_IMAGE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emu/emuport.h"

inline std::unique_ptr<CEmuPort> OpenImage(const std::string& sPath) {
    char szReason[256] = "";
    std::unique_ptr<CEmuPort> pPort = CEmuPort::Open(sPath.c_str(), szReason, sizeof(szReason));
    EXPECT_TRUE(pPort) << sPath << ": " << szReason;
    return pPort;
}

#endif
