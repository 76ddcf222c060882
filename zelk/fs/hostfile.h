// Host files of the transfers: a stream closed by scope, and the target of
// a download, which replaces the named file only with a complete copy.
#ifndef ZELK_HOSTFILE_H
#define ZELK_HOSTFILE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "zelk/fs/hostwriter.h"
#include "zelk/std.h"

struct CFileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};
typedef std::unique_ptr<FILE, CFileCloser> PFILE;

// The host side of a download. A regular file, or one that does not exist
// yet, is written by a CHostWriter and renamed into place by Commit; a
// symbolic link there is itself replaced, never followed. A
// device or a FIFO (also through a link) is written in place, and so is a
// regular file that the user may write in a folder that takes no new file.
// Without Commit the new file is removed when the target goes out of scope.
class CHostTarget {
public:
    CHostTarget() = default;
    ~CHostTarget();
    CHostTarget(const CHostTarget&) = delete;
    CHostTarget& operator=(const CHostTarget&) = delete;

    // FALSE when the copy cannot be made where a plain create would write;
    // an existing file that a plain create could not write is refused too.
    BOOL Open(const char* pszPathFile);
    BOOL Write(const void* pv, size_t uiSize);
    // The copy put in place by Commit gets lTime (seconds since 1970) as its
    // time of last modification; a file written in place keeps its own.
    void SetTimeModified(long lTime) {
        m_lTimeModified = lTime;
        m_bTimeModified = TRUE;
    }
    // Flushes the copy to disk and moves it into place.
    BOOL Commit();

private:
    // The regular file itself written, truncated first.
    BOOL OpenInPlace(const char* pszPathFile);

    PFILE m_fpFile;         // a file written in place
    CHostWriter m_cWriter;  // else the copy that replaces it
    long m_lTimeModified = 0;
    BOOL m_bTimeModified = FALSE;
};

#endif
