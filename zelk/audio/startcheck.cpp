// The start of an upload's file read once, described, and warned about.
#include "zelk/audio/startcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "zelk/audio/mpegframe.h"

BOOL CheckAudioStart(const char* pszPathFile, std::string& sFound) {
    sFound.clear();
    // Not waiting on a FIFO: only a regular file is uploaded.
    int iFd = open(pszPathFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0) return TRUE;
    struct stat cStat;
    std::vector<UCHAR> auc(STARTCHECK_SIZEREAD);
    size_t uiSize = 0;
    // Asked of the open descriptor, so the file tested is the one read. Anything but a regular
    // file leaves uiSize at 0.
    if (fstat(iFd, &cStat) == 0 && S_ISREG(cStat.st_mode)) {
        // read may return fewer bytes than asked for, so it is repeated until the buffer is full,
        // the file ends or an error comes.
        while (uiSize < auc.size()) {
            ssize_t iRead = read(iFd, auc.data() + uiSize, auc.size() - uiSize);
            if (iRead <= 0) break;
            uiSize += static_cast<size_t>(iRead);
        }
    }
    close(iFd);
    // Past this line cStat is filled in, since bytes are read only after fstat succeeded. An empty
    // file also leaves here, without a warning.
    if (uiSize == 0) return TRUE;
    BOOL bFrame = FALSE;
    sFound = DescribeStart(auc.data(), uiSize, static_cast<long long>(cStat.st_size), bFrame);
    return bFrame;
}

void WarnIfNotPlayable(const char* pszPathFile) {
    std::string sFound;
    if (CheckAudioStart(pszPathFile, sFound)) return;
    fprintf(stderr, "zelk: warning: '%s' %s; the player may not play it (see --prepare)\n", pszPathFile,
            sFound.c_str());
}
