// Standard output watched: the bytes a failed write could not deliver are
// kept for standard error.
#include "zelk/cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Routes stdout through a stdio cookie whose writer goes straight to the descriptor and, from the
// first failed write on, gathers the undelivered bytes in one shared record.
struct COutput {
    BOOL bLost = FALSE;
    std::string sLost;
};
COutput g_cOutput;

ssize_t WriteOutput(void*, const char* pc, size_t uiSize) {
    size_t uiDone = 0;
    while (!g_cOutput.bLost && uiDone < uiSize) {
        ssize_t lWritten = write(STDOUT_FILENO, pc + uiDone, uiSize - uiDone);
        if (lWritten < 0 && errno == EINTR) continue;
        if (lWritten <= 0) g_cOutput.bLost = TRUE;
        uiDone += lWritten > 0 ? static_cast<size_t>(lWritten) : 0;
    }
    g_cOutput.sLost.append(pc + uiDone, uiSize - uiDone);
    // The full size is reported even after a failure, so stdio sees no error and keeps handing
    // over later output.
    return static_cast<ssize_t>(uiSize);
}

}  // namespace

void WatchOutput() {
    cookie_io_functions_t cFunctions = {nullptr, WriteOutput, nullptr, nullptr};
    FILE* fp = fopencookie(nullptr, "w", cFunctions);
    if (!fp) return;
    setvbuf(fp, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = fp;
}

BOOL OutputArrived() {
    // Bytes still buffered have not reached WriteOutput; the flush settles both this answer and
    // LostOutput.
    fflush(stdout);
    return !g_cOutput.bLost;
}

const std::string& LostOutput() { return g_cOutput.sLost; }
