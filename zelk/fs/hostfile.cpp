// The host side of a download: where its copy is written and how it
// replaces the file the user named. A regular file (or a missing one, or a
// symbolic link) is replaced only by a complete copy: the blocks go to a
// new file beside it, renamed over the name when the last one has arrived.
// Where the folder takes no new file, a regular file the user may write is
// written in place.
#include "zelk/fs/hostfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// pszPathFile, a regular file, truncated and opened for writing; never
// through a link, never waiting for a FIFO's reader.
FILE* OpenRegularInPlace(const char* pszPathFile) {
    int iFd = open(pszPathFile, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat cStat;
    if (iFd < 0) return nullptr;
    if (fstat(iFd, &cStat) != 0 || !S_ISREG(cStat.st_mode) || ftruncate(iFd, 0) != 0) {
        close(iFd);
        return nullptr;
    }
    FILE* fp = fdopen(iFd, "wb");
    if (!fp) close(iFd);
    return fp;
}

}  // namespace

BOOL CHostTarget::OpenInPlace(const char* pszPathFile) {
    m_fpFile.reset(OpenRegularInPlace(pszPathFile));
    return m_fpFile != nullptr;
}

CHostTarget::~CHostTarget() = default;

BOOL CHostTarget::Open(const char* pszPathFile) {
    struct stat cStat;
    BOOL bExists = stat(pszPathFile, &cStat) == 0;
    if (bExists && !S_ISREG(cStat.st_mode)) {
        // A device or a FIFO is written in place.
        m_fpFile.reset(fopen(pszPathFile, "wb"));
        return m_fpFile != nullptr;
    }
    // The name itself is replaced, as install(1) does: a symbolic link there
    // (one planted in a folder that others can write, say) is replaced by
    // the copy, never followed to a file elsewhere.
    struct stat cStatName;
    const BOOL bLink = lstat(pszPathFile, &cStatName) == 0 && S_ISLNK(cStatName.st_mode);
    if (bLink) bExists = FALSE;
    // A file that a plain create could not write is not replaced either.
    if (bExists && access(pszPathFile, W_OK) != 0) return FALSE;
    // Mode 0666 as a plain create, less the umask.
    if (!m_cWriter.Open(pszPathFile, 0666)) {
        // A folder that takes no new file, around a file the user may
        // write: that file is written in place, as a plain create would (a
        // failure then leaves what was written). Opened as the file
        // checked: a link or a FIFO put there since is not taken.
        if (bExists && (errno == EACCES || errno == EPERM)) return OpenInPlace(pszPathFile);
        return FALSE;
    }
    // An existing file keeps its mode and, where allowed, its owner, as it
    // would when written in place.
    if (bExists) {
        if (fchmod(m_cWriter.GetFd(), cStat.st_mode & 07777) != 0) return FALSE;
        if (fchown(m_cWriter.GetFd(), cStat.st_uid, cStat.st_gid) != 0) {
            // not permitted to a user: the file becomes theirs, as a copy would
        }
    }
    return TRUE;
}

// All bytes handed to the system, so that a full device shows at the
// block that did not fit.
BOOL CHostTarget::Write(const void* pv, size_t uiSize) {
    if (m_cWriter.GetFd() >= 0) return m_cWriter.Write(pv, uiSize);
    return fwrite(pv, 1, uiSize, m_fpFile.get()) == uiSize && fflush(m_fpFile.get()) == 0;
}

BOOL CHostTarget::Commit() {
    if (m_fpFile) return fclose(m_fpFile.release()) == 0;
    if (m_cWriter.GetFd() < 0) return FALSE;
    if (m_bTimeModified) {
        // Set after the last write, which would move it again.
        struct timespec acTime[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(m_lTimeModified), 0}};
        if (futimens(m_cWriter.GetFd(), acTime) != 0) return FALSE;
    }
    return m_cWriter.Commit();
}
