// Preparation of an upload's files on the CPUs the run may use, in the
// list's order, so that file k can be uploaded while the ones after it are
// prepared. The device object never leaves the caller's thread: the queue
// hands out prepared files (host path and stored name), nothing more.
#ifndef ZELK_AUDIO_PREPQUEUE_H
#define ZELK_AUDIO_PREPQUEUE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelk/std.h"

// Lowers the count of workers (a positive number; the CPUs the process may
// use, at most one per file, when unset).
#define PREPARE_WORKERS_ENV "ZELK_PREPARE_WORKERS"

// A file ready for the upload: the bytes to send are at sPathHost (the
// cache's copy, or the source itself when it needed nothing), the player
// lists it as sNameStored.
struct CPreparedFile {
    std::string sPathHost;
    std::string sNameStored;
    BOOL bFromCache = FALSE;  // prepared by an earlier run
    BOOL bUnchanged = FALSE;  // the source as it is
    std::string sDone;        // what was done, when it was prepared now
};

// The workers for uiCountFile files: the CPUs this process may run on,
// lowered by PREPARE_WORKERS_ENV, at most one per file, at least one.
UINT CountPrepareWorkers(size_t uiCountFile);

class CPrepareQueue {
public:
    // Starts on asPathSource at once; uiKbpsCap 0 is no cap. No prepared
    // file may take more than llOutputMax bytes. pfStopRequested (may be
    // null) is asked while the caller waits: TRUE stops every worker.
    // uiCountThread 0: CountPrepareWorkers.
    CPrepareQueue(const std::vector<std::string>& asPathSource, UINT uiKbpsCap, long long llOutputMax,
                  BOOL (*pfStopRequested)(), UINT uiCountThread = 0);
    // Stops what has not started, waits for the rest and trims the cache.
    ~CPrepareQueue();
    CPrepareQueue(const CPrepareQueue&) = delete;
    CPrepareQueue& operator=(const CPrepareQueue&) = delete;

    // Waits for file uiIndex. FALSE with the reason it cannot be prepared
    // ("stopped" once a stop was requested).
    BOOL Wait(size_t uiIndex, CPreparedFile& cFile, std::string& sReason);
    // The first file from uiFrom on that is known already to fail, without
    // waiting; FALSE when none is.
    BOOL FindFailed(size_t uiFrom, size_t& uiIndex, std::string& sReason);

private:
    struct CSlot {
        BOOL bDone = FALSE;
        BOOL bPrepared = FALSE;
        CPreparedFile cFile;
        std::string sReason;
    };
    void Work();
    void PrepareOne(size_t uiIndex, CSlot& cSlot);

    std::vector<std::string> m_asPathSource;
    UINT m_uiKbpsCap;
    long long m_llOutputMax;
    BOOL (*m_pfStopRequested)();
    std::string m_sFolder;
    std::vector<CSlot> m_acSlot;
    std::atomic<size_t> m_uiNext{0};
    std::atomic<bool> m_bStop{false};
    std::mutex m_cLock;
    std::condition_variable m_cDone;
    std::vector<std::thread> m_acThread;
};

#endif
