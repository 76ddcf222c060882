// The writer of host files that replace another whole.
#include "zelk/fs/hostwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Puts a complete file in place of another in one step, by way of a temporary file in the same
// folder, so that the rename stays within one directory. Open creates that file, Write and WriteAt
// fill it, and Commit flushes, closes and renames it. The descriptor and the temporary name are
// the shared state: Discard closes and unlinks whatever they still hold.
int (*g_pfSyncHostFile)(int iFd) = fsync;

namespace {

// "/a.mp3" gives "/", and "a.mp3" gives ".".
std::string FolderOf(const std::string& sPath) {
    size_t uiSlash = sPath.rfind('/');
    if (uiSlash == std::string::npos) return ".";
    return uiSlash == 0 ? "/" : sPath.substr(0, uiSlash);
}

}  // namespace

CHostWriter::~CHostWriter() { Discard(); }

void CHostWriter::Discard() {
    const int iErrno = errno;
    if (m_iFd >= 0) close(m_iFd);
    m_iFd = -1;
    if (!m_sTemp.empty()) unlink(m_sTemp.c_str());
    m_sTemp.clear();
    errno = iErrno;
}

BOOL CHostWriter::Open(const std::string& sPath, mode_t iMode) {
    Discard();
    m_sPath = sPath;
    const size_t uiSlash = sPath.rfind('/');
    const std::string sDir = uiSlash == std::string::npos ? std::string() : sPath.substr(0, uiSlash + 1);
    for (int iAttempt = 0; iAttempt < 100; iAttempt++) {
        char szName[32];
        snprintf(szName, sizeof(szName), ".zelk-%ld-%d.part", static_cast<long>(getpid()), iAttempt);
        std::string sTemp = sDir + szName;
        // O_EXCL fails with EEXIST on a taken name, even a dangling link, so the loop moves on to
        // the next number.
        m_iFd = open(sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, iMode);
        if (m_iFd >= 0) {
            m_sTemp = sTemp;
            return TRUE;
        }
        if (errno != EEXIST) return FALSE;
    }
    return FALSE;
}

BOOL CHostWriter::Write(const void* pv, size_t uiSize) {
    const UCHAR* puc = static_cast<const UCHAR*>(pv);
    while (uiSize > 0) {
        ssize_t lWritten = write(m_iFd, puc, uiSize);
        if (lWritten < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so the caller is given a reason here.
        if (lWritten == 0) errno = ENOSPC;
        if (lWritten <= 0) return FALSE;
        puc += lWritten;
        uiSize -= static_cast<size_t>(lWritten);
    }
    return TRUE;
}

BOOL CHostWriter::WriteAt(const void* pv, size_t uiSize, off_t lPos) {
    const UCHAR* puc = static_cast<const UCHAR*>(pv);
    for (size_t uiDone = 0; uiDone < uiSize;) {
        ssize_t lWritten = pwrite(m_iFd, puc + uiDone, uiSize - uiDone, lPos + static_cast<off_t>(uiDone));
        if (lWritten < 0 && errno == EINTR) continue;
        if (lWritten == 0) errno = ENOSPC;
        if (lWritten <= 0) return FALSE;
        uiDone += static_cast<size_t>(lWritten);
    }
    return TRUE;
}

BOOL IsHostWriterTemp(const char* pszName) {
    long lPid = 0;
    int iAttempt = 0, iEnd = 0;
    // %n is not counted in the result; iEnd stays 0 unless ".part" matched. ".zelk-12-0.partx"
    // sets it to 15, where 'x' fails the end test.
    return sscanf(pszName, ".zelk-%ld-%d.part%n", &lPid, &iAttempt, &iEnd) == 2 && iEnd > 0 && pszName[iEnd] == '\0'
               ? TRUE
               : FALSE;
}

BOOL CHostWriter::Commit() {
    BOOL bResult = g_pfSyncHostFile(m_iFd) == 0;
    int iErrno = errno;
    // Closed even after a failed flush, but the first error is the one kept.
    if (close(m_iFd) != 0 && bResult) {
        bResult = FALSE;
        iErrno = errno;
    }
    m_iFd = -1;
    if (bResult && rename(m_sTemp.c_str(), m_sPath.c_str()) != 0) {
        bResult = FALSE;
        iErrno = errno;
    }
    if (!bResult) {
        Discard();
        errno = iErrno;
        return FALSE;
    }
    // The name is free again and another writer may take it, so Discard must not unlink it.
    m_sTemp.clear();
    // The rename itself reaches the disk with the folder.
    int iFdDir = open(FolderOf(m_sPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFdDir >= 0) {
        g_pfSyncHostFile(iFdDir);
        close(iFdDir);
    }
    errno = 0;
    return TRUE;
}
