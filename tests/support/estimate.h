// The time a run says an operation takes ("about M:SS on this port")
// against the time the emulated player's clock shows it took.
#ifndef ZELK_TESTS_SUPPORT_ESTIMATE_H
#define ZELK_TESTS_SUPPORT_ESTIMATE_H

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "support/emu_image.h"

// The seconds fnRun takes on the clock of the emulated player in sImage.
inline double PlayerSeconds(const std::string& sImage, const std::function<void()>& fnRun) {
    auto Micros = [&]() { return OpenImage(sImage)->GetHeader().m_ulMicros; };
    const uint64_t ulStart = Micros();
    fnRun();
    return static_cast<double>(Micros() - ulStart) / 1e6;
}

// The seconds of the "about M:SS on this port" that follows sBefore (a
// regular expression) at the start of a line of sText; -1 when there is
// none.
inline double EstimatedSeconds(const std::string& sText, const std::string& sBefore) {
    std::smatch cMatch;
    if (!std::regex_search(sText, cMatch, std::regex("(^|\n)" + sBefore + "about (\\d+):(\\d\\d) on this port\n")))
        return -1;
    return std::stoi(cMatch[2]) * 60 + std::stoi(cMatch[3]);
}

// An estimate in whole seconds, rounded up, within 10 % of dTaken.
inline void ExpectEstimateOf(double dEstimate, double dTaken) {
    EXPECT_GE(dEstimate, dTaken * 0.9) << "taken " << dTaken << " s";
    EXPECT_LE(dEstimate, dTaken * 1.1 + 1) << "taken " << dTaken << " s";
}

#endif
