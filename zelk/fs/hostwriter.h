// A host file that appears whole or not at all: written under a new name
// beside its place, flushed to the disk, renamed over the name, and the
// rename flushed with the folder. Every host file that replaces another
// (a download's copy, a host copy of the directory, a prepared file in the
// cache) is written so.
#ifndef ZELK_HOSTWRITER_H
#define ZELK_HOSTWRITER_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "zelk/std.h"

// Flushes a file or a folder to the disk (fsync); tests replace it to see
// what is flushed or to make the flush fail.
extern int (*g_pfSyncHostFile)(int iFd);

// The new file is named .zelk-PID-N.part, hidden beside its place, so that
// a run stopped before Commit leaves no file that a listing of the folder
// takes for a song; without Commit it is removed when the writer goes.
class CHostWriter {
public:
    CHostWriter() = default;
    ~CHostWriter();
    CHostWriter(const CHostWriter&) = delete;
    CHostWriter& operator=(const CHostWriter&) = delete;

    // The new file for sPath, created with iMode less the umask. FALSE with
    // errno set.
    BOOL Open(const std::string& sPath, mode_t iMode);
    // The new file's descriptor, for its mode, owner and times.
    int GetFd() const { return m_iFd; }
    // Every byte written, at the end or at lPos. FALSE with errno set.
    BOOL Write(const void* pv, size_t uiSize);
    BOOL WriteAt(const void* pv, size_t uiSize, off_t lPos);
    // Flushed, closed and renamed into place, then the folder flushed (a
    // folder that cannot be flushed does not undo the rename). FALSE with
    // errno set, the new file removed and the old one, if any, untouched.
    BOOL Commit();

private:
    void Discard();

    std::string m_sPath;
    std::string m_sTemp;
    int m_iFd = -1;
};

// TRUE when pszName is the name of a writer's new file (.zelk-PID-N.part):
// what a folder of files made this way holds besides them.
BOOL IsHostWriterTemp(const char* pszName);

#endif
