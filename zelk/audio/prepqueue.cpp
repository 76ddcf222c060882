// The preparation queue: each worker takes the next file of the list; the
// caller waits for them in order. A source is opened once and read in
// pieces: for its digest, then (when the cache lacks it) by the decoder.
#include "zelk/audio/prepqueue.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "zelk/audio/cache.h"
#include "zelk/audio/prepare.h"
#include "zelk/audio/sha256.h"

namespace {

// What the preparation depends on besides the source; a change here (or in
// the preparation's output) must name other cache files.
std::string Settings(UINT uiKbpsCap) { return "zelk prepare 1 cap " + std::to_string(uiKbpsCap); }

// A descriptor closed by scope.
struct CSourceFd {
    int iFd;
    explicit CSourceFd(int i) : iFd(i) {}
    ~CSourceFd() {
        if (iFd >= 0) close(iFd);
    }
};

// The same file, not written since it was first looked at.
BOOL Unchanged(const struct stat& cBefore, int iFd) {
    struct stat cNow;
    return fstat(iFd, &cNow) == 0 && cNow.st_dev == cBefore.st_dev && cNow.st_ino == cBefore.st_ino &&
           cNow.st_size == cBefore.st_size && cNow.st_mtim.tv_sec == cBefore.st_mtim.tv_sec &&
           cNow.st_mtim.tv_nsec == cBefore.st_mtim.tv_nsec && cNow.st_ctim.tv_sec == cBefore.st_ctim.tv_sec &&
           cNow.st_ctim.tv_nsec == cBefore.st_ctim.tv_nsec;
}

// The digest of the settings and every byte of the source, read a piece at
// a time. FALSE when fewer bytes than its size could be read.
BOOL DigestOf(CByteReader& cSource, const std::string& sSettings, std::string& sDigest) {
    CSha256 cSha;
    cSha.Update(sSettings.data(), sSettings.size() + 1);
    std::vector<UCHAR> auc(65536);
    for (size_t uiAt = 0; uiAt < cSource.Size();) {
        const size_t uiRead = cSource.ReadAt(uiAt, auc.data(), auc.size());
        if (uiRead == 0) return FALSE;
        cSha.Update(auc.data(), uiRead);
        uiAt += uiRead;
    }
    sDigest = cSha.FinalHex();
    return TRUE;
}

}  // namespace

UINT CountPrepareWorkers(size_t uiCountFile) {
    cpu_set_t cSet;
    CPU_ZERO(&cSet);
    UINT uiCount = sched_getaffinity(0, sizeof(cSet), &cSet) == 0 ? static_cast<UINT>(CPU_COUNT(&cSet)) : 1;
    if (const char* psz = getenv(PREPARE_WORKERS_ENV)) {
        char* pszEnd = nullptr;
        const unsigned long ul = strtoul(psz, &pszEnd, 10);
        if (*psz >= '1' && *psz <= '9' && *pszEnd == '\0' && ul < uiCount) uiCount = static_cast<UINT>(ul);
    }
    if (uiCount > uiCountFile) uiCount = static_cast<UINT>(uiCountFile);
    return std::max(1U, uiCount);
}

CPrepareQueue::CPrepareQueue(const std::vector<std::string>& asPathSource, UINT uiKbpsCap, long long llOutputMax,
                             BOOL (*pfStopRequested)(), UINT uiCountThread)
    : m_asPathSource(asPathSource),
      m_uiKbpsCap(uiKbpsCap),
      m_llOutputMax(llOutputMax),
      m_pfStopRequested(pfStopRequested),
      m_sFolder(CacheFolder()),
      m_acSlot(asPathSource.size()) {
    if (uiCountThread == 0) uiCountThread = CountPrepareWorkers(asPathSource.size());
    if (uiCountThread > asPathSource.size()) uiCountThread = static_cast<UINT>(asPathSource.size());
    for (UINT ui = 0; ui < uiCountThread; ui++) m_acThread.emplace_back([this] { Work(); });
}

CPrepareQueue::~CPrepareQueue() {
    // Set before the joins: workers test it before claiming a file, and PrepareAudio gets its
    // address. After the joins no worker is left, so the slots are read below without the lock.
    m_bStop = true;
    for (std::thread& cThread : m_acThread) cThread.join();
    if (m_sFolder.empty()) return;
    // This run's files stay, whatever their age: they may be uploaded again
    // by the next sync of the same list.
    std::set<std::string> asKeep;
    for (const CSlot& cSlot : m_acSlot)
        if (cSlot.bPrepared) asKeep.insert(cSlot.cFile.sPathHost);
    CacheTrim(m_sFolder, CACHE_SIZEMAX, asKeep);
}

void CPrepareQueue::Work() {
    for (;;) {
        if (m_bStop) return;
        // The atomic increment gives each index to one worker. With 3 files the claims 0, 1 and 2
        // are work; a claim of 3 or more ends the thread.
        size_t uiIndex = m_uiNext++;
        if (uiIndex >= m_acSlot.size()) return;
        // Filled without the lock, so a long preparation holds up neither Wait nor the other
        // workers; only the move into m_acSlot is locked.
        CSlot cSlot;
        PrepareOne(uiIndex, cSlot);
        std::lock_guard<std::mutex> cLock(m_cLock);
        // Set for a failed file too, or Wait on it would never return.
        cSlot.bDone = TRUE;
        m_acSlot[uiIndex] = std::move(cSlot);
        m_cDone.notify_all();
    }
}

void CPrepareQueue::PrepareOne(size_t uiIndex, CSlot& cSlot) {
    const std::string& sPath = m_asPathSource[uiIndex];
    cSlot.cFile.sNameStored = PreparedName(sPath);
    // One descriptor for everything: the bytes hashed are the bytes the
    // decoder reads, and the name is never looked up again.
    CSourceFd cFd(open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat cStat;
    if (cFd.iFd < 0 || fstat(cFd.iFd, &cStat) != 0) {
        cSlot.sReason = "unable to read it";
        return;
    }
    if (!S_ISREG(cStat.st_mode)) {
        cSlot.sReason = "not a regular file";
        return;
    }
    if (m_sFolder.empty()) {
        cSlot.sReason = "no cache folder (neither XDG_CACHE_HOME nor HOME is set)";
        return;
    }
    CFdReader cSource(cFd.iFd, static_cast<size_t>(cStat.st_size), &m_bStop);
    std::string sDigest;
    if (!DigestOf(cSource, Settings(m_uiKbpsCap), sDigest)) {
        cSlot.sReason = m_bStop ? "stopped" : "it changed while it was prepared";
        return;
    }
    const std::string sPathCache = CachePath(m_sFolder, sDigest);
    if (CacheLookUp(sPathCache)) {
        cSlot.cFile.sPathHost = sPathCache;
        cSlot.cFile.bFromCache = TRUE;
        cSlot.bPrepared = TRUE;
        return;
    }
    CCacheWriter cWriter;
    if (!cWriter.Open(sPathCache, cSlot.sReason)) return;
    CPrepareJob cJob;
    cJob.pcSource = &cSource;
    cJob.sName = sPath.substr(sPath.find_last_of('/') + 1);
    cJob.uiKbpsCap = m_uiKbpsCap;
    cJob.llOutputMax = m_llOutputMax;
    cJob.pbStop = &m_bStop;
    CPrepareReport cReport;
    if (!PrepareAudio(cJob, cWriter, cReport, cSlot.sReason)) return;
    if (!Unchanged(cStat, cFd.iFd)) {
        cSlot.sReason = "it changed while it was prepared";
        return;
    }
    cSlot.cFile.sDone = cReport.sDone;
    if (cReport.bUnchanged) {
        // Nothing to keep: the source is uploaded as it is.
        cSlot.cFile.sPathHost = sPath;
        cSlot.cFile.bUnchanged = TRUE;
    } else {
        if (!cWriter.Commit(cSlot.sReason)) return;
        cSlot.cFile.sPathHost = sPathCache;
    }
    cSlot.bPrepared = TRUE;
}

BOOL CPrepareQueue::Wait(size_t uiIndex, CPreparedFile& cFile, std::string& sReason) {
    std::unique_lock<std::mutex> cLock(m_cLock);
    // A stop is looked for between short waits: a signal does not wake a
    // condition variable.
    while (!m_acSlot[uiIndex].bDone) {
        if (m_pfStopRequested && m_pfStopRequested()) {
            m_bStop = true;
            sReason = "stopped";
            return FALSE;
        }
        m_cDone.wait_for(cLock, std::chrono::milliseconds(20));
    }
    const CSlot& cSlot = m_acSlot[uiIndex];
    cFile = cSlot.cFile;
    sReason = cSlot.sReason;
    return cSlot.bPrepared;
}

// Files still in work are passed over: with 1 running and 2 failed, a search from 1 gives 2,
// though 1 may fail later. On FALSE uiIndex and sReason are left as they were.
BOOL CPrepareQueue::FindFailed(size_t uiFrom, size_t& uiIndex, std::string& sReason) {
    std::lock_guard<std::mutex> cLock(m_cLock);
    for (size_t ui = uiFrom; ui < m_acSlot.size(); ui++) {
        if (m_acSlot[ui].bDone && !m_acSlot[ui].bPrepared) {
            uiIndex = ui;
            sReason = m_acSlot[ui].sReason;
            return TRUE;
        }
    }
    return FALSE;
}
