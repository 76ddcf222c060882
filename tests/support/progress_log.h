// A progress callback for the long operations (scan, upload, download) that
// records each call and can answer FALSE at a chosen one, as a user's
// interrupt would. Reset it in SetUp; pass CProgressLog::Record.
#ifndef ZELK_TESTS_SUPPORT_PROGRESS_LOG_H
#define ZELK_TESTS_SUPPORT_PROGRESS_LOG_H

#include <cstddef>
#include <utility>
#include <vector>

#include "zelk/std.h"

// Progress calls as seen, and the call (1-based) that answers FALSE.
struct CProgressLog {
    static std::vector<std::pair<int, int>>& Calls() {
        static std::vector<std::pair<int, int>> s_aiCall;
        return s_aiCall;
    }
    static size_t& StopAt() {
        static size_t s_uiStopAt = 0;
        return s_uiStopAt;
    }
    static void Reset(size_t uiStopAt = 0) {
        Calls().clear();
        StopAt() = uiStopAt;
    }
    static BOOL Record(int iPos, int iCount) {
        Calls().push_back({iPos, iCount});
        return Calls().size() != StopAt();
    }
};

#endif
