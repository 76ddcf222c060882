// CZelk: the device object. It holds the image of the player's directory,
// the parallel-port registers, the memory selection and the last error.
//
// The error convention. A member that can fail returns BOOL (or a null
// pointer): TRUE when it did what it was asked. On failure it has recorded
// exactly one error, an id (CZELK_ERROR_*) and a text, with LogError, and
// does not print it; a caller passes the failure up without recording
// another. The step of the command line that asked for the operation prints
// the one line of the failure: its own prefix and GetErrorStr(). A member
// that tries alternatives after a failure keeps the first error with
// KeepError and puts it back with PutBackError when none works. With -v,
// LogDetail may print lines that say where the link failed, before that
// line. Members named *Retry are single attempts that record nothing; their
// callers do.
//
// The free functions of the services that work on a CZelk& (the rebuild,
// the contents check, the sync's match and engine, the backup's plan) keep
// the same rule: TRUE when done, or FALSE with one error recorded in that
// device object (LogError), never printed; the command line prints it. A
// service that finds something rather than fails (a plan, a report) returns
// TRUE and leaves the finding in its result.
//
// The members by group, and the file that implements each:
//   lifecycle, port binding, errors, buffers, progress   zelk/zelk.cpp
//   link idioms: bytes, waits, IOIntro / IOOutro         zelk/link/link.cpp
//   flash commands, block and page transfer, time-outs   zelk/link/block.cpp
//   the probe (CheckPresent), card identification        zelk/link/probe.cpp
//   the bad-block scan (MarkBadBlocks)                   zelk/link/scan.cpp
//   checksums and the free-block search                  zelk/fs/dirblock.cpp
//   directory read and write, image checks, Initialize,  zelk/fs/directory.cpp
//   the image adopted or stored (AdoptDirectory, StoreDirectory)
//   FindFile, RemoveFile, RemoveEntry, RemoveAllFiles,   zelk/fs/edits.cpp
//   SetFileOrder, CheckEditable
//   upload (TxFile and its steps)                        zelk/fs/upload.cpp
//   download (RxFile, RxEntry, CheckChain)               zelk/fs/download.cpp
// No other room defines a member. The services (zelk/recovery, zelk/sync,
// zelk/audio) and the command line use the public members only, and the
// device object names none of them: what the directory transfers must tell
// the host copy goes through CDirectoryWatch, below.
#ifndef ZELK_ZELK_H
#define ZELK_ZELK_H

#include <memory>
#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/geometry.h"
#include "zelk/std.h"

enum {
    CZELK_ERROR_ALLOC = 0,
    CZELK_ERROR_IOPRERM = 1,
    CZELK_ERROR_CREATEFILE = 2,
    CZELK_ERROR_DEVICENOTFOUND = 3,
    CZELK_ERROR_DRIVERVERSION = 4,
    CZELK_ERROR_TXBLOCKRETRY = 5,
    CZELK_ERROR_RXBLOCKRETRY = 6,
    CZELK_ERROR_CORRUPT = 7,
    CZELK_ERROR_FILENOTFOUND = 8,
    CZELK_ERROR_INVALIDFILEPOSITION = 9,
    CZELK_ERROR_MAXDIRENTRY = 10,
    CZELK_ERROR_MEMORY = 11,
    CZELK_ERROR_OPEN = 12,
    CZELK_ERROR_STAT = 13,
    CZELK_ERROR_READ = 14,
    CZELK_ERROR_WRITE = 15,
    CZELK_ERROR_INTERRUPTED = 16,
    // The ids above keep the meaning and texts the original gave them; the
    // failures of this system's own extensions have their own below.
    // A directory whose checksums match breaks a rule of the format (its
    // text names the rule); like a checksum failure, the read goes on.
    CZELK_ERROR_RULES = 17,
    // A page still fails its checksum after its re-reads.
    CZELK_ERROR_DAMAGED = 18,
    // A kept directory cannot be written back (none such, another memory,
    // a file it lists or would hide).
    CZELK_ERROR_KEPT = 19,
    // A stored name cannot be a host file's name (a backup).
    CZELK_ERROR_HOSTNAME = 20
};

#define CZELK_SIZEERROR 128
#define CZELK_NOBLOCK 0xFFFF

// A recorded error, kept while a step tries alternatives (KeepError).
struct CZelkError {
    int iIDError;
    char szError[CZELK_SIZEERROR];
};

// Base name of a host path: a pointer into the same string behind its last
// '\\', '/' or ':'.
char* GetFile(char* pszPathFile);

// The host file of an upload (upload.cpp).
struct CTxSource;
class CZelk;

// What the directory transfers tell the one who keeps the player's
// directories on the host. The application installs one at the start of a
// run (CZelk::SetWatch); without one nothing is told. The contract:
// - OnWrite comes before the first access of a write of block 0: pcHeld is
//   what block 0 holds as this run knows it (null when unknown: not read
//   sound, or a write of it failed), pcNew what is written (for the probe's
//   test pattern, the directory it puts back).
// - OnConfirmed comes when cDirBlock is what block 0 holds: read with every
//   check passed, or written to the end (the probe puts back whatever block
//   0 held, sound or not).
// - OnDamaged comes after a directory read failed its checksums, with the
//   block as read in the image and that error recorded. The watch may bring
//   a directory back through the public members (StoreDirectory), which
//   tells it OnWrite and OnConfirmed in turn; TRUE when it did, the read
//   then counts as sound. FALSE leaves the image as read with the read's
//   error, or the error of the link that failed.
// - OnBlockWritten comes after an upload wrote a block of a file to the end:
//   its position and the 32 KB written there (zeros behind the file's end),
//   valid for the call only. What a block held before is not told.
// - OnReadSound comes after OnConfirmed of a directory read from block 0
//   with every check passed (not after a write, nor in the probe). The
//   watch may read pages of the selected memory (RxPage, RxPageRetry) and
//   closes the link after; whatever it does, the device object's error
//   record is as before the call, and the run goes on as without it.
// bExternal names the memory. A watch prints nothing and never ends the run.
class CDirectoryWatch {
public:
    virtual ~CDirectoryWatch() = default;
    virtual void OnWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew, BOOL bExternal) = 0;
    virtual void OnConfirmed(const CDirBlock& cDirBlock, BOOL bExternal) = 0;
    virtual BOOL OnDamaged(CZelk& cZelk) = 0;
    virtual void OnBlockWritten(UINT uiPos32KBlock, const UCHAR* pauc32KBlock, BOOL bExternal) = 0;
    virtual void OnReadSound(CZelk& cZelk) = 0;
};

class CZelk {
protected:
    CDirBlock m_cDirBlock;
    char m_szError[CZELK_SIZEERROR];
    UINT m_uiCount32KBlockAvailableExternal;
    int m_iPortBase;
    int m_iPortData;
    int m_iPortStatus;
    int m_iPortControl;
    int m_iIDError;
    BOOL m_bUseExternalFlash;
    // An initialized directory that reaches the player just before the next
    // upload writes its first block (SetWriteAhead).
    BOOL m_bWriteAhead;
    // The image came from a block whose checksums failed and has not been
    // initialized since: nothing derived from it may be stored.
    BOOL m_bChecksumFailed;
    // The image came from a block whose checksums matched but whose table
    // breaks the limits CheckImage holds it to, and it has not been
    // initialized or rebuilt since: no edit of it may be stored either.
    BOOL m_bRulesBroken;
    // Every block an upload writes is read back; one that differs is marked
    // bad and the block goes to the next free one (SetVerifyUpload).
    BOOL m_bVerifyUpload;
    // A download keeps a page that still fails its checksum after its
    // re-reads, as read, instead of failing (SetKeepDamaged).
    BOOL m_bKeepDamaged;
    // The page that failed the last download: its block and its page within
    // the block; -1 when none did. With m_bKeepDamaged, the count of pages
    // kept as read and the first of them.
    int m_iPos32KBlockDamaged;
    int m_iPageDamaged;
    UINT m_uiCountDamagedKept;
    // A directory store has begun in this run: the player may hold it.
    BOOL m_bStored;
    // Told of every directory read and write (not owned; null: nobody).
    CDirectoryWatch* m_pWatch;
    // The directory read in this run passed its checks: its bad-block marks
    // are known and outlive an initialize without a scan.
    BOOL m_bDirectorySound;
    // Block 0 as this run last read it sound or wrote it (SetHeld).
    std::unique_ptr<CDirBlock> m_pcDirBlockHeld;
    // -v: lines that name where the link failed are printed (LogDetail).
    BOOL m_bVerbose;
    // Set while the probe tests block 0: it names the stage itself, so the
    // block transfers print no line of their own.
    BOOL m_bQuietTransfer;
    // Where the last failed block-transfer attempt timed out: the page within
    // the block and the step it waited after; -1 when none did.
    int m_iPageTimeout;
    const char* m_pszWaitTimeout;

    // The one place the device object prints: a line (newline added) that
    // says more about a failure, shown only with -v, before the caller
    // prints the failure itself.
    void LogDetail(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    // Notes that the wait after pszWait timed out at page ulPos512ByteBlock.
    void NoteTimeout(ULONG ulPos512ByteBlock, const char* pszWait);
    // After a block transfer gave up: where its last attempt timed out.
    void LogTransferTimeout(const char* pszTransfer, UINT uiPos32KBlock);
    // The card's identification: its maker code into ucMaker, the device
    // code as the result.
    UCHAR ReadCardIdentification(UCHAR& ucMaker);
    UINT FindFirstFree32KBlock();
    BOOL WaitInput(int iValue);
    BOOL WaitAck();
    UINT GetDataByte();
    BOOL IOIntro();
    // One attempt, despite the name: IOIntro, the erases and the 64 pages
    // with their trailers; FALSE at the first step the player did not
    // confirm, nothing recorded. Tx32KBlock makes the attempts.
    BOOL Tx32KBlockRetry(void* pv, UINT uiPos32KBlock, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext);
    // Writes the block: up to three attempts of Tx32KBlockRetry, a pause
    // after each failed one; FALSE: CZELK_ERROR_TXBLOCKRETRY.
    BOOL Tx32KBlock(void* pv, UINT uiPos32KBlock, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext);
    // One attempt, despite the name: IOIntro and the 64 page reads; FALSE at
    // the first page the player did not answer, nothing recorded. With
    // pacEnd, the 64 trailers of the block are kept there.
    BOOL Rx32KBlockRetry(void* pv, UINT uiPos32KBlock, CEnd512ByteBlock* pacEnd = nullptr);
    // Reads one page into pauc (512 bytes) and its trailer into pcEnd when
    // not null; FALSE when the player did not answer.
    BOOL Rx512ByteBlock(UCHAR* pauc, ULONG ulPos512ByteBlock, CEnd512ByteBlock* pcEnd);
    // Checks the first uiCountPage pages of a block that Rx32KBlock read into
    // pauc with its trailers pacEnd; a page that fails its checksum is read
    // again, up to the block read's attempts. FALSE when the link failed or
    // a page still fails (unless kept, m_bKeepDamaged): CZELK_ERROR_DAMAGED
    // and the page noted.
    BOOL VerifyRxPages(UCHAR* pauc, CEnd512ByteBlock* pacEnd, UINT uiPos32KBlock, UINT uiCountPage);
    BOOL MarkBadBlocks(PFPROGRESS pfProgress);
    // Block 0 of the selected memory in a new buffer, the link closed after
    // it; null when it cannot be read (the error recorded).
    std::unique_ptr<UCHAR[]> RxBlock0();
    // Stamps cDirBlock with the time and its checksums and writes it to block 0.
    BOOL TxDirBlock(CDirBlock& cDirBlock);
    // What block 0 holds as this run knows it (read sound, restored or
    // written to the end); null when unknown.
    void SetHeld(const CDirBlock* pcDirBlock);

    // The steps of an upload (TxFile), in their order. Each records its
    // failure; the image is put back by TxFile on any failure.
    // Opens and checks the host file: entry limit, size, room, first bytes.
    BOOL OpenTxSource(char* pszPathFile, CTxSource& cSource);
    // Counts the file in the header and fills its entry with the first free
    // block; null when there is none.
    CDirEntry* ReserveEntry(const CTxSource& cSource);
    // Marks and chains the rest of the entry's blocks, lowest free first.
    BOOL AllocateChain(const CDirEntry& cDirEntry);
    // Writes the host file into the chain, block by block, with progress.
    BOOL TxChain(CTxSource& cSource, CDirEntry& cDirEntry, UCHAR* paucBlock, CDirBlock& cDirBlockSaved,
                 PFPROGRESS pfProgress);
    // The verified upload's read-back of block uiIndex of the chain
    // ausPos32KBlock (blocks 0 .. uiCountWritten - 1 written): while a block
    // reads back other than it was sent, it is marked bad and written to the
    // next free block, and the written neighbours that named it are written
    // again (and checked). FALSE when the link fails or no free block is left.
    BOOL VerifyChainBlock(CTxSource& cSource, CDirEntry& cDirEntry, std::vector<USHORT>& ausPos32KBlock,
                          size_t uiCountWritten, size_t uiIndex, UCHAR* paucBlock);
    // TRUE when the chain of cDirEntry, an entry of the image, stays in the
    // selected memory; otherwise CZELK_ERROR_RULES naming the file.
    BOOL CheckChain(const CDirEntry& cDirEntry);
    // FindFirstFree32KBlock within the selected memory, else CZELK_NOBLOCK.
    UINT FindFirstFree32KBlockSelected();

    // Link idioms: exactly these register accesses, nothing between them.
    void SendCommandByte(UCHAR ucValue);
    void SendDataByte(UCHAR ucValue);
    void StatusReadDelay(int iCount);
    // Selects the memory of ulPos512ByteBlock, sends ucFlashCommand and the
    // page address (with a column byte 0 first when bColumn is set).
    void SendFlashCommand(UCHAR ucFlashCommand, ULONG ulPos512ByteBlock, BOOL bColumn);
    // Confirms an erase or a program (ucConfirm), waits for the player and
    // clocks the flash status out; FALSE when the player did not finish.
    BOOL ConfirmFlashCommand(UCHAR ucConfirm, ULONG ulPos512ByteBlock);
    // Programs one page from pauc with its trailer; FALSE when not confirmed.
    BOOL Tx512ByteBlock(const UCHAR* pauc, ULONG ulPos512ByteBlock, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext);

public:
    // The primitives the services build on (recovery, sync, backup): the
    // error record, the selected memory's size, work buffers, progress, the
    // block and page reads, the image's own checks.
    void LogError(int iIDError, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    // The error recorded now, and that error recorded again: a step that
    // tries alternatives after a failure reports the failure it started
    // from when none of them works, not the last alternative's.
    CZelkError KeepError() const;
    void PutBackError(const CZelkError& cError);
    // Count of 32 KB blocks of the selected memory.
    UINT GetCount32KBlockSelected() const;
    // A zero-filled 32 KB work buffer, owned by the caller's scope; null
    // with "new failed" recorded when it cannot be had.
    std::unique_ptr<UCHAR[]> New32KBlock();
    // The 64 trailers of one block, zero-filled and owned by the caller's
    // scope; null with "new failed" recorded when they cannot be had.
    std::unique_ptr<CEnd512ByteBlock[]> New32KBlockEnds();
    // Calls pfProgress, when there is one, before block iPos of iCount;
    // FALSE with "operation interrupted" recorded when it asks to stop.
    BOOL CheckProgress(PFPROGRESS pfProgress, int iPos, int iCount);
    // Closes the link after the transfers the caller left it open for.
    BOOL IOOutro();
    // Reads the block: up to three attempts of Rx32KBlockRetry, a pause
    // after each failed one; FALSE: CZELK_ERROR_RXBLOCKRETRY.
    BOOL Rx32KBlock(void* pv, UINT uiPos32KBlock, CEnd512ByteBlock* pacEnd = nullptr);
    // Reads page uiPage (0 to 63) of block uiPos32KBlock as block receive
    // reads it, but keeps its trailer: 512 bytes into pvData, the trailer
    // into cEnd. Up to three attempts, each opened with IOIntro (but see
    // bLinkOpen); the link is left open. FALSE: CZELK_ERROR_RXBLOCKRETRY,
    // pvData and cEnd unusable. bLinkOpen: the caller's last transfer left
    // the link open and sound, so the first attempt sends no IOIntro (a scan
    // of many pages pays for one instead of one per page).
    BOOL RxPage(void* pvData, CEnd512ByteBlock& cEnd, UINT uiPos32KBlock, UINT uiPage, BOOL bLinkOpen = FALSE);
    // One attempt of RxPage, despite the name: IOIntro unless bLinkOpen,
    // then the page; FALSE (nothing recorded, no access) for a page the
    // addresses do not reach, or when the player did not answer.
    BOOL RxPageRetry(void* pvData, CEnd512ByteBlock& cEnd, UINT uiPos32KBlock, UINT uiPage, BOOL bLinkOpen = FALSE);
    // The directory checksums of the image as it is now.
    UINT CalculateChecksum1();
    UINT CalculateChecksum2();
    // TRUE when the image keeps the limits the operations rely on; otherwise
    // CZELK_ERROR_RULES with the first breach.
    BOOL CheckImage();

    void Unset();
    BOOL Set(int iPortBase);
    CZelk();
    ~CZelk();
    CZelk(const CZelk&) = delete;
    CZelk& operator=(const CZelk&) = delete;

    CDirBlock& GetDirectoryBlock() { return m_cDirBlock; }
    int GetErrorID() { return m_iIDError; }
    char* GetErrorStr() { return m_szError; }
    BOOL GetUseExternalFlashStatus() { return m_bUseExternalFlash; }

    void UseExternalFlash(BOOL bUseExternalFlash);
    // Who is told of the directory reads and writes (see CDirectoryWatch);
    // it must outlive the calls. Null: nobody.
    void SetWatch(CDirectoryWatch* pWatch) { m_pWatch = pWatch; }
    // TRUE: a failing probe or block transfer first prints the stage or
    // page where the link failed (-v).
    void SetVerbose(BOOL bVerbose) { m_bVerbose = bVerbose; }
    BOOL CheckPresent();
    // FALSE (CZELK_ERROR_CORRUPT, the checksum text) while the image is one
    // whose checksums failed, or (CZELK_ERROR_RULES, the first breach) while it breaks the
    // limits CheckImage holds it to: an edit of it would store impossible
    // counts or free another file's blocks, and hide the need to
    // initialize. Initialize and the rebuild make it editable.
    BOOL CheckEditable();
    // The entry of a name, compared as the upload stores it (its first 99
    // bytes).
    CDirEntry* FindFile(char* pszFile);
    BOOL Initialize(BOOL bMarkBadBlock, PFPROGRESS pfProgress);
    BOOL RemoveFile(char* pszFile);
    // Deletes the entry in slot uiSlot and frees its chain; the slots
    // behind it move up by one. A name may be stored twice: a sync deletes
    // the copy it does not keep by its slot.
    BOOL RemoveEntry(UINT uiSlot);
    BOOL RemoveAllFiles();
    BOOL SetFileOrder(UINT* pauiPosOrder, UINT uiCount);
    BOOL TxDirectory();
    // TRUE: the next TxFile first stores the directory as it was before the
    // call, so that no stored directory lists a block that the upload
    // overwrites (after an initialize).
    void SetWriteAhead(BOOL bWriteAhead) { m_bWriteAhead = bWriteAhead; }
    BOOL IsWriteAhead() const { return m_bWriteAhead; }
    // TRUE: uploads read every block back (see m_bVerifyUpload).
    void SetVerifyUpload(BOOL bVerifyUpload) { m_bVerifyUpload = bVerifyUpload; }
    // TRUE: a download keeps damaged pages as read (see m_bKeepDamaged).
    void SetKeepDamaged(BOOL bKeepDamaged) { m_bKeepDamaged = bKeepDamaged; }
    // TRUE when the last download failed on a page that fails its checksum:
    // its block and its page within the block.
    BOOL GetDamagedPage(UINT& uiPos32KBlock, UINT& uiPage) const {
        uiPos32KBlock = static_cast<UINT>(m_iPos32KBlockDamaged);
        uiPage = static_cast<UINT>(m_iPageDamaged);
        return m_iPos32KBlockDamaged >= 0;
    }
    // The pages the last download kept as read although they fail their
    // checksum; the first of them as GetDamagedPage gives it.
    UINT GetCountDamagedKept() const { return m_uiCountDamagedKept; }
    // TRUE once a directory store has begun in this run.
    BOOL HasStored() const { return m_bStored; }
    BOOL RxDirectory();
    // TRUE when the image came from a block 0 whose checksums failed and
    // has not been initialized, rebuilt or brought back since.
    BOOL IsChecksumFailed() const { return m_bChecksumFailed; }
    // TRUE when the directory read in this run passed its checks (or was
    // brought back or written back in its place).
    BOOL IsDirectorySound() const { return m_bDirectorySound; }
    // cDirBlock, a directory of the selected memory that keeps the format's
    // limits, becomes the image in place of the one read (a kept directory
    // written back, a rebuilt one): editable, stored when the run stores.
    // bSound: it counts as a sound directory read (its bad-block marks
    // outlive an initialize without a scan).
    void AdoptDirectory(const CDirBlock& cDirBlock, BOOL bSound);
    // The same, and written to block 0 at once: a directory brought back in
    // place of a damaged block 0, which stands for it from the start of the
    // write (a cut write of it leaves the same mark as of one read sound).
    BOOL StoreDirectory(const CDirBlock& cDirBlock);
    BOOL TxFile(char* pszPathFile, PFPROGRESS pfProgress);
    // The same, the entry named pszNameStored (its base name) in place of the
    // host file's: a prepared file is stored under its source's name.
    BOOL TxFile(char* pszPathFile, const char* pszNameStored, PFPROGRESS pfProgress);
    BOOL RxFile(char* pszPathFile, PFPROGRESS pfProgress);
    // The file of cDirEntry, an entry of the image, copied to pszPathFile as
    // RxFile copies it; bStampTime: the copy's time of last modification is
    // the entry's upload time.
    BOOL RxEntry(const CDirEntry& cDirEntry, const char* pszPathFile, BOOL bStampTime, PFPROGRESS pfProgress);
};

#endif
