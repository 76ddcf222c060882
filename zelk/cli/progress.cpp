// The progress bar on a terminal. Time comes from the port layer's clock,
// which is the player's own time on the emulator, so the estimate there is
// that of real hardware.
#include "zelk/cli/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/cio.h"
#include "zelk/cli/interrupt.h"
#include "zelk/cli/playlist.h"
#include "zelk/cli/terminal.h"
#include "zelk/fs/shownname.h"

namespace {

const int g_iWidthBar = 20;

// The one object whose bar the callback draws.
CProgress* g_pcProgressCurrent = nullptr;

}  // namespace

// The switch is at exactly 3600: 3599 gives "59:59", 3600 gives "1:00:00".
void FormatDuration(char* szBuf, size_t uiSize, uint64_t ullSeconds) {
    if (ullSeconds >= 3600)
        snprintf(szBuf, uiSize, "%llu:%02llu:%02llu", static_cast<unsigned long long>(ullSeconds / 3600),
                 static_cast<unsigned long long>(ullSeconds / 60 % 60),
                 static_cast<unsigned long long>(ullSeconds % 60));
    else
        snprintf(szBuf, uiSize, "%llu:%02llu", static_cast<unsigned long long>(ullSeconds / 60),
                 static_cast<unsigned long long>(ullSeconds % 60));
}

void FormatProgressBar(char* szBuf, size_t uiSize, const char* pszLabel, int iDone, int iTotal, uint32_t ulElapsedMs) {
    // The total is raised to 1 first, so that the divisions below never see zero and the upper
    // clamp of iDone has a valid limit.
    if (iTotal < 1) iTotal = 1;
    if (iDone < 0) iDone = 0;
    if (iDone > iTotal) iDone = iTotal;
    char szBar[g_iWidthBar + 1];
    // Rounded down, so the last cell fills only when all blocks are done: 7 of 30 gives 140 / 30 =
    // 4 cells. The product is 64-bit because a large count times the width could overflow an int.
    int iFilled = static_cast<int>(static_cast<int64_t>(iDone) * g_iWidthBar / iTotal);
    for (int i = 0; i < g_iWidthBar; i++) szBar[i] = i < iFilled ? '#' : '.';
    szBar[g_iWidthBar] = '\0';
    char szLeft[32] = "--:--";
    if (iDone > 0) {
        // Rounded up: a bar never promises less time than the pace gives.
        uint64_t ullLeftMs = (static_cast<uint64_t>(ulElapsedMs) * static_cast<uint64_t>(iTotal - iDone) + iDone - 1) /
                             static_cast<uint64_t>(iDone);
        // Rounded up again to whole seconds: 3 of 10 blocks after 1000 ms leave 2334 ms, shown as
        // "0:03".
        FormatDuration(szLeft, sizeof(szLeft), (ullLeftMs + 999) / 1000);
    }
    snprintf(szBuf, uiSize, "%-*.*s [%s] %d/%d blocks %3d%% %s left", PROGRESS_SIZELABEL, PROGRESS_SIZELABEL, pszLabel,
             szBar, iDone, iTotal, static_cast<int>(static_cast<int64_t>(iDone) * 100 / iTotal), szLeft);
}

CProgress::CProgress(BOOL bVerbose, const char* pszWhat, const char* pszName, int iFirst) : m_iFirst(iFirst) {
    if (bVerbose)
        m_pfProgress = ProgressCallback;
    else if (IsTerminal(STDERR_FILENO) && !g_pcProgressCurrent)
        m_pfProgress = BarCallback;
    else
        m_pfProgress = InterruptCallback;
    // The callback is a plain function without an object argument, so it finds its bar through
    // this pointer. An object made while another holds it gets InterruptCallback and draws
    // nothing.
    if (m_pfProgress == BarCallback) g_pcProgressCurrent = this;

    SetLabel(pszWhat, pszName);
}

void CProgress::SetLabel(const char* pszWhat, const char* pszName) {
    const char* pszBase = pszName ? strrchr(pszName, '/') : nullptr;
    pszBase = pszBase ? pszBase + 1 : pszName;
    snprintf(m_szLabel, sizeof(m_szLabel), "%s%s%s", pszWhat, pszBase ? " " : "", pszBase ? pszBase : "");
    MakeTerminalSafe(m_szLabel, strlen(m_szLabel));
}

CProgress::~CProgress() {
    // Only the object that registered itself may release the pointer and blank the line.
    if (g_pcProgressCurrent != this) return;
    g_pcProgressCurrent = nullptr;
    if (m_uiWidthDrawn == 0) return;
    fprintf(stderr, "\r%*s\r", static_cast<int>(m_uiWidthDrawn), "");
    fflush(stderr);
}

BOOL CProgress::BarCallback(int iPos, int iCount) {
    if (g_pcProgressCurrent) g_pcProgressCurrent->Draw(iPos, iCount);
    // The bar never decides whether to go on; that answer comes from InterruptCallback alone.
    return InterruptCallback(iPos, iCount);
}

void CProgress::Draw(int iPos, int iCount) {
    uint32_t ulNowMs = io_clock();
    // The pace counts from the first drawing, not from construction, so time spent before the
    // first callback does not inflate the estimate.
    if (!m_bStarted) {
        m_bStarted = TRUE;
        m_ulStartMs = ulNowMs;
    }
    char szLine[160];
    // Both counts are taken relative to the first block: with m_iFirst 1, position 1 of 100 shows
    // as 0/99.
    FormatProgressBar(szLine, sizeof(szLine), m_szLabel, iPos - m_iFirst, iCount - m_iFirst, ulNowMs - m_ulStartMs);
    size_t uiWidth = strlen(szLine);
    // A shorter line than the last one also blanks the rest of it.
    int iPad = m_uiWidthDrawn > uiWidth ? static_cast<int>(m_uiWidthDrawn - uiWidth) : 0;
    fprintf(stderr, "\r%s%*s", szLine, iPad, "");
    fflush(stderr);
    // Keeps the widest line so far, which is what the destructor must blank.
    if (uiWidth > m_uiWidthDrawn) m_uiWidthDrawn = uiWidth;
}
