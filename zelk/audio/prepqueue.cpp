// The preparation queue: one worker per core takes the next file of the
// list; the caller waits for them in order.
#include "zelk/audio/prepqueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "zelk/audio/cache.h"
#include "zelk/audio/prepare.h"
#include "zelk/fs/hostfile.h"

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

BOOL ReadSource(int iFd, std::vector<UCHAR>& aucSource) {
    UCHAR auc[65536];
    for (;;) {
        ssize_t l = read(iFd, auc, sizeof(auc));
        if (l < 0 && errno == EINTR) continue;
        if (l < 0) return FALSE;
        if (l == 0) return TRUE;
        aucSource.insert(aucSource.end(), auc, auc + l);
    }
}

// The same file, not written since it was first looked at.
BOOL Unchanged(const struct stat& cBefore, int iFd) {
    struct stat cNow;
    return fstat(iFd, &cNow) == 0 && cNow.st_dev == cBefore.st_dev && cNow.st_ino == cBefore.st_ino &&
           cNow.st_size == cBefore.st_size && cNow.st_mtim.tv_sec == cBefore.st_mtim.tv_sec &&
           cNow.st_mtim.tv_nsec == cBefore.st_mtim.tv_nsec && cNow.st_ctim.tv_sec == cBefore.st_ctim.tv_sec &&
           cNow.st_ctim.tv_nsec == cBefore.st_ctim.tv_nsec;
}

}  // namespace

CPrepareQueue::CPrepareQueue(const std::vector<std::string>& asPathSource, UINT uiKbpsCap, UINT uiCountThread)
    : m_asPathSource(asPathSource), m_uiKbpsCap(uiKbpsCap), m_sFolder(CacheFolder()), m_acSlot(asPathSource.size()) {
    if (uiCountThread == 0) uiCountThread = std::max(1U, std::thread::hardware_concurrency());
    if (uiCountThread > asPathSource.size()) uiCountThread = static_cast<UINT>(asPathSource.size());
    for (UINT ui = 0; ui < uiCountThread; ui++) m_acThread.emplace_back([this] { Work(); });
}

CPrepareQueue::~CPrepareQueue() {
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
        size_t uiIndex = m_uiNext++;
        if (uiIndex >= m_acSlot.size()) return;
        CSlot cSlot;
        PrepareOne(uiIndex, cSlot);
        std::lock_guard<std::mutex> cLock(m_cLock);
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
    std::vector<UCHAR> aucSource;
    if (!ReadSource(cFd.iFd, aucSource)) {
        cSlot.sReason = "unable to read it";
        return;
    }
    if (m_sFolder.empty()) {
        cSlot.sReason = "no cache folder (neither XDG_CACHE_HOME nor HOME is set)";
        return;
    }
    const std::string sPathCache = CachePath(m_sFolder, Settings(m_uiKbpsCap), aucSource);
    if (!sPathCache.empty() && CacheLookUp(sPathCache)) {
        cSlot.cFile.sPathHost = sPathCache;
        cSlot.cFile.bFromCache = TRUE;
        cSlot.bPrepared = TRUE;
        return;
    }
    std::vector<UCHAR> aucPrepared;
    if (!PrepareAudio(sPath, cFd.iFd, aucSource, m_uiKbpsCap, aucPrepared, cSlot.sReason, &m_bStop)) return;
    if (!Unchanged(cStat, cFd.iFd)) {
        cSlot.sReason = "it changed while it was prepared";
        return;
    }
    if (aucPrepared == aucSource) {
        // Nothing to keep: the source is uploaded as it is.
        cSlot.cFile.sPathHost = sPath;
        cSlot.cFile.bUnchanged = TRUE;
    } else {
        if (!CacheStore(sPathCache, aucPrepared, cSlot.sReason)) return;
        cSlot.cFile.sPathHost = sPathCache;
    }
    cSlot.bPrepared = TRUE;
}

BOOL CPrepareQueue::Wait(size_t uiIndex, CPreparedFile& cFile, std::string& sReason) {
    std::unique_lock<std::mutex> cLock(m_cLock);
    m_cDone.wait(cLock, [&] { return m_acSlot[uiIndex].bDone; });
    const CSlot& cSlot = m_acSlot[uiIndex];
    cFile = cSlot.cFile;
    sReason = cSlot.sReason;
    return cSlot.bPrepared;
}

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
