// The progress shown during the long operations (upload, download,
// bad-block scan): with -v the "blocks N" count on standard output; else,
// when standard error is a terminal, a one-line bar there; else nothing.
// In every case Ctrl-C stops the operation at the next block.
#ifndef ZELK_PROGRESS_H
#define ZELK_PROGRESS_H

#include <cstddef>
#include <cstdint>

#include "zelk/zelk.h"

#define PROGRESS_SIZELABEL 24

// One operation's progress, from construction to destruction; pass
// Callback() to the operation. The bar (blocks done of total, percent,
// estimated time left) is cleared when the object goes, so the run's next
// line starts on a clean line. One at a time.
class CProgress {
public:
    // pszWhat and pszName make the label ("upload", "song.mp3"); iFirst is
    // the position of the operation's first block (1 for the scan, which
    // never tests block 0).
    CProgress(BOOL bVerbose, const char* pszWhat, const char* pszName, int iFirst = 0);
    ~CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    PFPROGRESS Callback() const { return m_pfProgress; }
    // A new label for the bar from its next drawing on (a sync names the
    // file it is at); the counts and the pace go on.
    void SetLabel(const char* pszWhat, const char* pszName);

private:
    static BOOL BarCallback(int iPos, int iCount);
    void Draw(int iPos, int iCount);

    PFPROGRESS m_pfProgress;
    char m_szLabel[PROGRESS_SIZELABEL + 1];
    int m_iFirst;
    BOOL m_bStarted = FALSE;
    uint32_t m_ulStartMs = 0;
    size_t m_uiWidthDrawn = 0;
};

// The one call for a long operation: runs fnOperation(pfProgress) with the
// progress display that fits the run, which is gone (the bar cleared)
// when this returns, so the caller's next line starts on a clean line.
template <typename FOperation>
BOOL RunWithProgress(BOOL bVerbose, const char* pszWhat, const char* pszName, int iFirst, FOperation fnOperation) {
    CProgress cProgress(bVerbose, pszWhat, pszName, iFirst);
    return fnOperation(cProgress.Callback());
}

// A duration as m:ss, or h:mm:ss from an hour on.
void FormatDuration(char* szBuf, size_t uiSize, uint64_t ullSeconds);

// The bar's text for iDone of iTotal blocks after ulElapsedMs: label,
// bar, counts, percent and the time left (estimated from the pace so far;
// "--:--" before the first block is done).
void FormatProgressBar(char* szBuf, size_t uiSize, const char* pszLabel, int iDone, int iTotal, uint32_t ulElapsedMs);

#endif
