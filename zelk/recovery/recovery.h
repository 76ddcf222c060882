// The recovery service: keeps the player's directories on the host as the
// device object reads and writes them (it is the run's CDirectoryWatch),
// brings back a directory that this host's own cut write lost, and lists
// and writes back the kept directories (the undo). It uses the device
// object through its public members only.
#ifndef ZELK_RECOVERY_H
#define ZELK_RECOVERY_H

#include <array>
#include <map>
#include <string>
#include <vector>

#include "zelk/recovery/hostcopy.h"
#include "zelk/zelk.h"

// A directory kept on this host, as the undo lists it: the one block 0
// held before run uiNumber.
struct CKeptDirectory {
    UINT uiNumber;          // the run's own number
    SIGNED32 lTimeRun;      // when the run began to write block 0
    std::string sSwitches;  // the run's command line
    SIGNED32 lTime;         // its last update
    UINT uiCount32KBlock;   // the memory it describes
    UINT uiCountFile;
    BOOL bThisMemory;   // of the memory's size: it can be written back
    BOOL bAllOnPlayer;  // the trailers and the proofs kept prove every file it lists still there
};

// A file of a kept directory that its write-back does not bring back.
struct CNotBroughtBack {
    char szName[CDIRBLOCK_NAMESIZE];
    BOOL bUnproven;  // this host keeps no proof of its bytes; else they were overwritten since
};

class CRecovery : public CDirectoryWatch {
public:
    // cHostCopy is where the directories are kept; it must outlive this.
    // sSwitches: the run's command line (GetRunLine), kept with the
    // directory its first write of block 0 replaces.
    explicit CRecovery(CHostCopy& cHostCopy, const std::string& sSwitches = std::string())
        : m_cHostCopy(cHostCopy), m_sSwitches(sSwitches) {}
    CRecovery(const CRecovery&) = delete;
    CRecovery& operator=(const CRecovery&) = delete;

    const CHostCopy& GetHostCopy() const { return m_cHostCopy; }

    // Before a write of block 0: the host copy marks pcHeld as held when
    // this host began the write, and keeps pcNew, each only when sound.
    // With neither, an older mark stays: the block was damaged before.
    // The run's first write that changes the directory also keeps pcHeld
    // as the directory from before the run.
    void OnWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew, BOOL bExternal) override;
    // Keeps a copy of cDirBlock when its checksums match and it keeps the
    // format's limits.
    void OnConfirmed(const CDirBlock& cDirBlock, BOOL bExternal) override;
    // After a directory read that failed its checksums: when the newest host
    // copy carries this host's mark of an unfinished write of block 0 and
    // the player still holds every file it lists (MatchFiles), it replaces
    // the image and is written to block 0. No other copy is taken on its
    // own: a damaged block that this host did not leave is another host's
    // or the player's, and only the user can say which directory it held.
    // FALSE when it does not fit, with the read's error kept and the image
    // as received, or when the player could not be read or written (that
    // error recorded).
    BOOL OnDamaged(CZelk& cZelk) override;
    // Keeps the hashes of the block's pages: the proof of the files the
    // directory about to be written lists.
    void OnBlockWritten(UINT uiPos32KBlock, const UCHAR* pauc32KBlock, BOOL bExternal) override;
    // When the host copy keeps the directory just read and has no proof of
    // some file it lists, reads that file's pages (page 0 of each block and
    // those where it ends) and keeps them as its proof.
    void OnReadSound(CZelk& cZelk) override;

    // TRUE when the last OnDamaged restored block 0 from the host copy;
    // lTime is that copy's time of last update.
    BOOL GetRestored(long& lTime) const {
        lTime = m_lTimeRestored;
        return m_bRestored;
    }
    // Why the last OnDamaged did not restore the host copy of lTime that
    // would have undone this host's cut write, as "would hide ..."; null
    // when no such copy was refused.
    const char* GetNotRestored(long& lTime) const {
        lTime = m_lTimeRestored;
        return m_szNotRestored[0] ? m_szNotRestored : nullptr;
    }

    // The directories kept on this host from before each run, for the
    // selected memory, newest first, each held against the player's bytes.
    // FALSE when the player could not be read.
    BOOL ListKept(CZelk& cZelk, std::vector<CKeptDirectory>& acKept);
    // The undo: the kept directory of run uiNumber made the image, to
    // be stored, with every file of it that the player still proves, and
    // the files the sound directory read in this run lists that share no
    // block with those (MergeKept); GetNotBroughtBack names the others.
    // Refused (CZELK_ERROR_KEPT) when there is no such one, it is of
    // another memory, none of its files is left, a file it brings back
    // disagrees with the sound directory read in this run about a file
    // that one lists (FindDisagreement), they take more than 60 entries, or
    // it would hide a file on the blocks it leaves free (as the restore).
    BOOL WriteKeptBack(CZelk& cZelk, UINT uiNumber);
    // The files of the kept directory that the last WriteKeptBack did not
    // bring back, in its order.
    const std::vector<CNotBroughtBack>& GetNotBroughtBack() const { return m_acNotBack; }

private:
    // The proofs of the files of cDirBlock whose every page this run wrote.
    std::vector<CListedFile> ProveWritten(const CDirBlock& cDirBlock, BOOL bExternal) const;

    CHostCopy& m_cHostCopy;
    std::string m_sSwitches;
    BOOL m_bWritten = FALSE;  // this run has changed block 0
    std::vector<CNotBroughtBack> m_acNotBack;
    // Per memory, the hashes of the pages of each block this run wrote.
    std::map<UINT, std::array<uint64_t, COUNT512BYTEBLOCK>> m_amapWritten[2];
    BOOL m_bRestored = FALSE;
    SIGNED32 m_lTimeRestored = 0;
    // Why the host copy of m_lTimeRestored that would undo this host's cut
    // write was not restored ("": it was, or none was tried).
    char m_szNotRestored[CZELK_SIZEERROR + CDIRBLOCK_NAMESIZE] = "";
};

// The command line of a run, as kept with its directory: "zelk" and the
// arguments after the program's name, joined by spaces, control bytes
// written as \xNN, cut to HOSTCOPY_SWITCHESMAX bytes.
std::string GetRunLine(int iCountArg, const char* const* paszArg);

#endif
