// Memory and start-up: peak resident memory of a preparation of twelve
// 300 s FLACs on every worker, cold and warm, against the codec libraries
// alone; and what -d and --version cost beside a build without audio.
#include "prepmem_bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/tone.h"
#ifdef ZELK_HAVE_AUDIO
#include "zelk/audio/audiomodule.h"
#endif
#include "zelk/audio/cache.h"
#include "zelk/audio/prepqueue.h"

#ifndef ZELK_HAVE_AUDIO
BOOL FigurePrepareMemory(const char*) {
    printf("\n7b. Preparation's memory: this build cannot prepare audio: skipped\n");
    return TRUE;
}
#else

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct CUse {
    BOOL bOk = FALSE;
    long lMaxRssKB = 0;
    double dSeconds = 0;
};

// The child's end: its status and its peak resident memory.
CUse WaitChild(pid_t iPid, double dStart) {
    CUse c;
    int iStatus = 0;
    struct rusage cUsage;
    if (wait4(iPid, &iStatus, 0, &cUsage) != iPid) return c;
    c.dSeconds = Now() - dStart;
    c.lMaxRssKB = cUsage.ru_maxrss;
    c.bOk = WIFEXITED(iStatus);
    return c;
}

// fn run in a child of its own, so that its peak is its own.
template <typename TFunction>
CUse InChild(TFunction fn) {
    const double dStart = Now();
    pid_t iPid = fork();
    if (iPid == 0) _exit(fn() ? 0 : 1);
    CUse c = WaitChild(iPid, dStart);
    return c;
}

// A program run with its output thrown away. Its peak is read by
// /usr/bin/time, which starts it from a small process: a child forked
// from the benchmark would count the benchmark's own pages in its peak.
CUse RunQuiet(const std::string& sProgram, const std::vector<std::string>& asArg) {
    char szReport[] = "/tmp/zelk-bench-time.XXXXXX";
    const int iReport = mkstemp(szReport);
    if (iReport < 0) return CUse();
    close(iReport);
    const double dStart = Now();
    pid_t iPid = fork();
    if (iPid == 0) {
        int iNull = open("/dev/null", O_RDWR);
        dup2(iNull, 0);
        dup2(iNull, 1);
        dup2(iNull, 2);
        std::vector<const char*> apsz = {"/usr/bin/time", "-f", "%M", "-o", szReport, sProgram.c_str()};
        for (const std::string& s : asArg) apsz.push_back(s.c_str());
        apsz.push_back(nullptr);
        execv(apsz[0], const_cast<char* const*>(apsz.data()));
        _exit(127);
    }
    CUse c = WaitChild(iPid, dStart);
    // The figure is the last line: a status other than 0 is told first.
    FILE* fp = fopen(szReport, "r");
    char sz[256];
    c.lMaxRssKB = -1;
    while (fp && fgets(sz, sizeof(sz), fp)) c.lMaxRssKB = strtol(sz, nullptr, 10);
    if (fp) fclose(fp);
    if (c.lMaxRssKB <= 0) c.bOk = FALSE;
    unlink(szReport);
    return c;
}

// Every file of the list through the queue, as a run prepares them.
BOOL PrepareList(const std::vector<std::string>& asPath) {
    CPrepareQueue cQueue(asPath, 0, LLONG_MAX, nullptr);
    for (size_t ui = 0; ui < asPath.size(); ui++) {
        CPreparedFile cFile;
        std::string sReason;
        if (!cQueue.Wait(ui, cFile, sReason)) {
            fprintf(stderr, "  %s: %s\n", asPath[ui].c_str(), sReason.c_str());
            return FALSE;
        }
    }
    return TRUE;
}

// The best (lowest) of iCount runs of a program: start time and memory.
CUse BestOf(int iCount, const std::string& sProgram, const std::vector<std::string>& asArg) {
    CUse cBest;
    for (int i = 0; i < iCount; i++) {
        CUse c = RunQuiet(sProgram, asArg);
        if (!c.bOk) return c;
        if (!cBest.bOk || c.dSeconds < cBest.dSeconds) cBest.dSeconds = c.dSeconds;
        if (!cBest.bOk || c.lMaxRssKB < cBest.lMaxRssKB) cBest.lMaxRssKB = c.lMaxRssKB;
        cBest.bOk = TRUE;
    }
    return cBest;
}

void PrintStart(const char* pszWhat, const std::string& sProgram, const std::string& sImage) {
    const CUse cVersion = BestOf(30, sProgram, {"--version"});
    const CUse cList = BestOf(30, sProgram, {"-e", sImage, "-d"});
    printf("  %-26s --version %5.1f ms %6ld KB    -d %5.1f ms %6ld KB\n", pszWhat, cVersion.dSeconds * 1000,
           cVersion.lMaxRssKB, cList.dSeconds * 1000, cList.lMaxRssKB);
}

}  // namespace

BOOL FigurePrepareMemory(const char* pszDir) {
    printf("\n7b. Preparation's memory: twelve 300 s FLACs (44.1 kHz stereo), every worker.\n\n");
    const std::string sDir(pszDir);
    setenv("XDG_CACHE_HOME", (sDir + "/memcache").c_str(), 1);
    std::vector<std::string> asFlac;
    for (int i = 0; i < 12; i++) {
        asFlac.push_back(sDir + "/m" + std::to_string(i) + ".flac");
        const std::string sFailed = WriteTone(asFlac.back(), {"flac", "flac", 44100, 2, 300, 0});
        if (!sFailed.empty()) {
            printf("  writing %s: %s\n", asFlac.back().c_str(), sFailed.c_str());
            return FALSE;
        }
    }
    const UINT uiWorkers = CountPrepareWorkers(asFlac.size());
    const CUse cModule = InChild([] {
        std::string sReason;
        return GetAudioModule(sReason) != nullptr;
    });
    const CUse cCold = InChild([&] { return PrepareList(asFlac); });
    const CUse cWarm = InChild([&] { return PrepareList(asFlac); });
    if (!cModule.bOk || !cCold.bOk || !cWarm.bOk) return FALSE;
    printf("  workers: %u\n", uiWorkers);
    printf("  the codec module loaded, nothing prepared:   %7ld KB\n", cModule.lMaxRssKB);
    printf("  all twelve prepared (nothing in the cache):   %7ld KB, %.1f s, %ld KB per worker above the module\n",
           cCold.lMaxRssKB, cCold.dSeconds, (cCold.lMaxRssKB - cModule.lMaxRssKB) / static_cast<long>(uiWorkers));
    printf("  all twelve again (every file from the cache): %7ld KB, %.1f s\n", cWarm.lMaxRssKB, cWarm.dSeconds);

    // The whole program, this build's and (ZELK_BENCH_OTHER) another's,
    // on the same list and player.
    const std::string sList = sDir + "/twelve-flac.txt";
    FILE* fp = fopen(sList.c_str(), "w");
    if (!fp) return FALSE;
    for (const std::string& s : asFlac) fprintf(fp, "%s\n", s.c_str());
    if (fclose(fp) != 0) return FALSE;
    const std::string sImage = sDir + "/mem.img";
    printf(
        "\n  zelk -in --prepare -f (the twelve FLACs; all are prepared before the pre-check), peak resident memory:\n");
    std::vector<std::pair<std::string, std::string> > acProgram = {{"this build", ZELK_BENCH_ZELK}};
    if (const char* psz = getenv("ZELK_BENCH_OTHER")) acProgram.push_back({psz, psz});
    for (const auto& c : acProgram) {
        int iCount = 0;
        CacheClear(CacheFolder(), iCount);
        const CUse cRun = RunQuiet(c.second, {"-e", sImage, "-in", "--prepare", "-f", sList});
        const CUse cAgain = RunQuiet(c.second, {"-e", sImage, "-in", "--prepare", "-f", sList});
        printf("  %-40s cold %7ld KB, warm %7ld KB\n", c.first.c_str(), cRun.lMaxRssKB, cAgain.lMaxRssKB);
        unlink(sImage.c_str());
    }

    // Start-up: the best of 30 runs each.
    printf("\n  start-up, best of 30 runs (wall time through /usr/bin/time, peak resident memory):\n");
    if (RunQuiet(ZELK_BENCH_ZELK, {"-e", sImage, "-in"}).bOk) {
        PrintStart("this build", ZELK_BENCH_ZELK, sImage);
        if (const char* psz = getenv("ZELK_BENCH_NOAUDIO")) PrintStart(psz, psz, sImage);
        if (const char* psz = getenv("ZELK_BENCH_OTHER")) PrintStart(psz, psz, sImage);
    }
    return TRUE;
}
#endif
