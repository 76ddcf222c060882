// The host copy of the player's directory: the last few directories that a
// run read with matching checksums or stored, one file per player memory
// under the user's state directory. When block 0 is lost (a run killed or a
// cable pulled while it was written), a copy whose files are still where it
// says on the player brings the directory back. The file also remembers
// every file those directories listed, long after their generations went:
// a file deleted since still lies on the blocks it freed, and the list
// tells it from one this host never saw.
#ifndef ZELK_HOSTCOPY_H
#define ZELK_HOSTCOPY_H

#include <memory>
#include <string>
#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/recovery/proof.h"
#include "zelk/std.h"

// Generations kept per memory, newest first.
#define HOSTCOPY_GENERATIONS 4

// Runs whose directory from before them is kept, per memory, at least
// while the bound allows: more while they fit, the oldest dropped first.
#define HOSTCOPY_RUNS 16
// Bytes of a run's switches kept at most.
#define HOSTCOPY_SWITCHESMAX 200

// Files listed at most, per memory.
#define HOSTCOPY_LISTED 1024
// Bytes of a memory's file at most: the oldest listed files go first to
// keep to it (the generations alone take less than half of it).
#define HOSTCOPY_SIZEMAX (1024 * 1024)

// One kept directory, and whether the player is known to have held it:
// read from it, or written to it to the end. A directory kept before its
// write and never confirmed belongs to a run that did not complete.
struct CHostCopyGeneration {
    std::unique_ptr<CDirBlock> pcDirBlock;
    BOOL bOnPlayer = FALSE;
    // The player held it when this host began a write of block 0 that it
    // has not confirmed: the one directory that may undo that write on its
    // own.
    BOOL bWritePending = FALSE;
    // Per slot of the directory's entries, the proof of the file it lists
    // as this host knew it when it kept the directory; one without proof
    // (IsProven FALSE) when it never knew that file's bytes.
    std::vector<CListedFile> acProof;
};

// The directory that block 0 held when a run began to write it, the
// run's time and switches, under a number that stays its own: one more
// than the highest ever given on the memory.
struct CHostCopyRun {
    UINT uiNumber = 0;
    SIGNED32 lTimeRun = 0;
    std::string sSwitches;
    std::unique_ptr<CDirBlock> pcDirBlock;
    // As a generation's: per slot, the proof of the file it lists.
    std::vector<CListedFile> acProof;
};

// What a run that writes block 0 says of itself.
struct CRunNote {
    SIGNED32 lTimeRun = 0;
    std::string sSwitches;
};

class CHostCopy {
public:
    // With no key set, nothing is kept and nothing is found.
    CHostCopy() = default;
    CHostCopy(const CHostCopy&) = delete;
    CHostCopy& operator=(const CHostCopy&) = delete;

    // The player on the hardware port at iPortBase.
    void SetKeyPort(int iPortBase);
    // The emulated player of the image file pszImage: its canonical path and
    // its device and inode, so that a copy of the image elsewhere, or a new
    // image under the same name, does not take this one's directory. FALSE
    // (with one warning line) when the image cannot be resolved.
    BOOL SetKeyImage(const char* pszImage);

    // Keeps cDirBlock as the newest generation of the memory (an older one
    // that is the same goes), unless it is the newest already; bOnPlayer
    // says that the player holds it (a kept generation is confirmed by a
    // second keep with bOnPlayer once its write completed). Written whole
    // under a temporary name, synced and renamed over the old file, so that
    // a run killed here leaves the old file or the new one. FALSE when it
    // could not be kept; the first such failure of the run prints one
    // warning line, and the run goes on.
    // A keep with bOnPlayer also clears the mark of an unfinished write
    // (below): block 0 is known to hold a directory again.
    // The proof of each file comes from pacFresh (may be null: what this run
    // learnt of the player's bytes) where one there is the entry's, else
    // from the same directory kept already, else from the newest proof this
    // file keeps of the same entry and chain; a file with none is kept
    // without proof.
    BOOL Keep(const CDirBlock& cDirBlock, BOOL bExternal, BOOL bOnPlayer,
              const std::vector<CListedFile>* pacFresh = nullptr);
    // Before this host writes block 0: marks pcHeld, the directory that the
    // player holds there as this run knows it (null: none known), as held
    // when the write began, and keeps pcNew (null: none), the directory
    // about to be written, as the newest generation. Any older mark goes.
    // On the disk before the write starts; a Keep with bOnPlayer ends it.
    // pacFresh proves the files of pcNew only: what was written since pcHeld
    // was read proves nothing of the files pcHeld lists. With pcRun (the
    // run's first write of block 0) pcHeld is also kept as the newest run.
    BOOL KeepBeforeWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew, BOOL bExternal,
                         const std::vector<CListedFile>* pacFresh = nullptr, const CRunNote* pcRun = nullptr);
    // The generations kept for the memory, newest first; none when there is
    // no file or it is not one of ours for this player.
    std::vector<CHostCopyGeneration> Load(BOOL bExternal) const;
    // Every file that a directory kept for the memory has listed (any
    // generation, also ones kept before an unfinished write, also ones that
    // have since left the generations), newest first, each once; at most
    // HOSTCOPY_LISTED, the oldest dropped. Empty when there is no file or it
    // is not one of ours; for a file of a version that kept no such list,
    // the files its generations list.
    std::vector<CListedFile> LoadListed(BOOL bExternal) const;
    // The runs kept for the memory, newest first; none for a file of a
    // version that kept no runs.
    std::vector<CHostCopyRun> LoadRuns(BOOL bExternal) const;

    // The file that holds the memory's copies ("" without a key or a state
    // directory).
    std::string GetPath(BOOL bExternal) const;

private:
    // The memory's file read whole into its generations, its list and its
    // runs (uiNumberLast: the highest number given); FALSE, all left empty,
    // when there is no file or it is not one of ours.
    BOOL Read(BOOL bExternal, std::vector<CHostCopyGeneration>& acGeneration, std::vector<CListedFile>& acListed,
              std::vector<CHostCopyRun>& acRun, UINT& uiNumberLast) const;
    // The same, whole, for the loads.
    struct CContent;
    CContent ReadContent(BOOL bExternal) const;
    // The generations of the memory, rewritten: pcNew (null: none) first,
    // then pcHeld with its mark (when bMark), then the others, the same
    // directory never twice; the files they list go to the front of the
    // list; with pcRun, pcHeld becomes the newest run.
    BOOL Store(const CDirBlock* pcNew, BOOL bOnPlayer, const CDirBlock* pcHeld, BOOL bMark, BOOL bExternal,
               const std::vector<CListedFile>* pacFresh, const CRunNote* pcRun = nullptr);
    void Warn(const std::string& sWhere, int iErrno);

    std::string m_sKey;   // what the file must name: the player and nothing else
    std::string m_sName;  // the file name without its memory
    BOOL m_bWarned = FALSE;
};

// $XDG_STATE_HOME/zelk, or ~/.local/state/zelk when that is unset, empty or
// not absolute; "" when no home is known.
std::string GetHostCopyDir();

#endif
