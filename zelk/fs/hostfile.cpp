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

CHostTarget::~CHostTarget() {
    m_fpFile.reset();
    if (!m_sPathTemp.empty()) unlink(m_sPathTemp.c_str());
}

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
    m_sPathTarget = pszPathFile;
    size_t uiSlash = m_sPathTarget.rfind('/');
    std::string sDir = uiSlash == std::string::npos ? std::string() : m_sPathTarget.substr(0, uiSlash + 1);
    for (int iAttempt = 0; iAttempt < 100; iAttempt++) {
        char szName[32];
        snprintf(szName, sizeof(szName), ".zelk-%ld-%d.part", static_cast<long>(getpid()), iAttempt);
        std::string sPathTemp = sDir + szName;
        // Mode 0666 as a plain create, less the umask.
        int iFd = open(sPathTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (iFd < 0) {
            if (errno == EEXIST) continue;
            // A folder that takes no new file, around a file the user may
            // write: that file is written in place, as a plain create would
            // (a failure then leaves what was written). Opened as the file
            // checked: a link or a FIFO put there since is not taken.
            if (bExists && (errno == EACCES || errno == EPERM)) return OpenInPlace(pszPathFile);
            return FALSE;
        }
        m_sPathTemp = sPathTemp;
        // An existing file keeps its mode and, where allowed, its owner,
        // as it would when written in place.
        if (bExists) {
            if (fchmod(iFd, cStat.st_mode & 07777) != 0) {
                close(iFd);
                return FALSE;
            }
            if (fchown(iFd, cStat.st_uid, cStat.st_gid) != 0) {
                // not permitted to a user: the file becomes theirs, as a copy would
            }
        }
        m_fpFile.reset(fdopen(iFd, "wb"));
        if (!m_fpFile) close(iFd);
        return m_fpFile != nullptr;
    }
    return FALSE;
}

// All bytes handed to the system, so that a full device shows at the
// block that did not fit.
BOOL CHostTarget::Write(const void* pv, size_t uiSize) {
    return fwrite(pv, 1, uiSize, m_fpFile.get()) == uiSize && fflush(m_fpFile.get()) == 0;
}

BOOL CHostTarget::Commit() {
    FILE* fp = m_fpFile.release();
    if (m_sPathTemp.empty()) return fclose(fp) == 0;
    BOOL bResult = TRUE;
    if (m_bTimeModified) {
        // Set after the last write, which would move it again.
        struct timespec acTime[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(m_lTimeModified), 0}};
        bResult = futimens(fileno(fp), acTime) == 0;
    }
    if (fsync(fileno(fp)) != 0) bResult = FALSE;
    if (fclose(fp) != 0) bResult = FALSE;
    if (!bResult || rename(m_sPathTemp.c_str(), m_sPathTarget.c_str()) != 0) return FALSE;
    m_sPathTemp.clear();
    return TRUE;
}
