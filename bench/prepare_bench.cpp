// Figure 7: how fast files are prepared, and that a prepared upload costs
// the upload's time plus the first file's preparation, the rest being
// prepared while the port is busy.
#include "prepare_bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "zelk/audio/cache.h"
#include "zelk/audio/prepare.h"
#include "zelk/audio/prepqueue.h"
#include "zelk/cli/playlist.h"
#include "zelk/cli/sync.h"
#include "zelk/zelk.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A WAV of dSeconds, 44.1 kHz stereo: a sweep with noise on it, so that the
// encoder has music's work rather than a pure tone's.
std::string WriteWav(const std::string& sPath, double dSeconds, unsigned uiSeed) {
    const uint32_t ulRate = 44100, ulFrames = static_cast<uint32_t>(dSeconds * ulRate);
    const uint32_t ulData = ulFrames * 4;
    std::vector<UCHAR> auc(44 + ulData);
    auto Put32 = [&](size_t uiAt, uint32_t ul) {
        for (int i = 0; i < 4; i++) auc[uiAt + i] = static_cast<UCHAR>(ul >> (8 * i));
    };
    auto Put16 = [&](size_t uiAt, uint16_t us) {
        auc[uiAt] = static_cast<UCHAR>(us);
        auc[uiAt + 1] = static_cast<UCHAR>(us >> 8);
    };
    memcpy(&auc[0], "RIFF", 4);
    Put32(4, 36 + ulData);
    memcpy(&auc[8], "WAVEfmt ", 8);
    Put32(16, 16);
    Put16(20, 1);
    Put16(22, 2);
    Put32(24, ulRate);
    Put32(28, ulRate * 4);
    Put16(32, 4);
    Put16(34, 16);
    memcpy(&auc[36], "data", 4);
    Put32(40, ulData);
    uint32_t ulState = 0x9E3779B9u ^ uiSeed;
    for (uint32_t ul = 0; ul < ulFrames; ul++) {
        double dT = static_cast<double>(ul) / ulRate;
        for (int iCh = 0; iCh < 2; iCh++) {
            ulState ^= ulState << 13;
            ulState ^= ulState >> 17;
            ulState ^= ulState << 5;
            double d = 0.4 * std::sin(2 * M_PI * (200 + 300 * dT + 50 * iCh) * dT) +
                       0.1 * (static_cast<double>(ulState & 0xFFFF) / 32768.0 - 1.0);
            Put16(44 + ul * 4 + iCh * 2, static_cast<uint16_t>(static_cast<int16_t>(d * 32767)));
        }
    }
    FILE* fp = fopen(sPath.c_str(), "wb");
    if (!fp) return "";
    bool bDone = fwrite(auc.data(), 1, auc.size(), fp) == auc.size();
    if (fclose(fp) != 0 || !bDone) return "";
    return sPath;
}

// One file prepared on this thread, its output kept in memory.
BOOL PrepareFile(const std::string& sPath, std::string& sReason) {
    const int iFd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat cStat;
    if (iFd < 0 || fstat(iFd, &cStat) != 0) {
        if (iFd >= 0) close(iFd);
        sReason = "unable to read it";
        return FALSE;
    }
    CFdReader cSource(iFd, static_cast<size_t>(cStat.st_size), nullptr);
    CPrepareJob cJob;
    cJob.pcSource = &cSource;
    cJob.sName = sPath.substr(sPath.rfind('/') + 1);
    cJob.llOutputMax = LLONG_MAX;
    CMemorySink cOut;
    CPrepareReport cReport;
    const BOOL bDone = PrepareAudio(cJob, cOut, cReport, sReason);
    close(iFd);
    return bDone;
}

// The emulated player at its own pace: each access returns only once the
// real time has caught up with the player's clock (1 us per access) since
// the access before it. Time in which no access is made is not banked, as
// on a real port: a host that keeps the port waiting loses that time.
class CPacedPort : public CPortBackend {
public:
    explicit CPacedPort(std::unique_ptr<CEmuPort> pEmu)
        : m_pEmu(std::move(pEmu)), m_dDue(Now()), m_ulLast(m_pEmu->GetVirtualMicros()) {}
    void WriteData(uint8_t uc) override {
        m_pEmu->WriteData(uc);
        Pace();
    }
    void WriteControl(uint8_t uc) override {
        m_pEmu->WriteControl(uc);
        Pace();
    }
    uint8_t ReadStatus() override {
        uint8_t uc = m_pEmu->ReadStatus();
        Pace();
        return uc;
    }
    uint32_t ClockMs() override { return m_pEmu->ClockMs(); }

private:
    void Pace() {
        const double dNow = Now();
        if (dNow > m_dDue) m_dDue = dNow;
        const uint64_t ulNow = m_pEmu->GetVirtualMicros();
        m_dDue += static_cast<double>(ulNow - m_ulLast) / 1e6;
        m_ulLast = ulNow;
        while (Now() < m_dDue) {
        }
    }
    std::unique_ptr<CEmuPort> m_pEmu;
    double m_dDue;
    uint64_t m_ulLast;
};

// The list uploaded with --prepare onto a fresh paced player; the real
// seconds it took, or a negative number on failure.
double PreparedUpload(const std::string& sList) {
    std::unique_ptr<CEmuPort> pEmu = CEmuPort::CreateInMemory(CEmuOptions());
    if (!pEmu) return -1;
    io_install(std::unique_ptr<CPortBackend>(new CPacedPort(std::move(pEmu))));
    std::unique_ptr<CZelk> pZelk(new CZelk);
    double dSeconds = -1;
    if (pZelk->Set(0x378)) {
        pZelk->Initialize(FALSE, nullptr);
        std::string sPath = sList;
        double dStart = Now();
        if (ProcessPlaylist(*pZelk, &sPath[0], FALSE, TRUE, 0)) dSeconds = Now() - dStart;
    }
    pZelk.reset();
    io_exit();
    return dSeconds;
}

// A 256 kbps MP3 of the WAV at sWav, written at sPath; "" on failure.
std::string WriteMp3(const std::string& sWav, const std::string& sPath) {
    const int iFd = open(sWav.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat cStat;
    if (iFd < 0 || fstat(iFd, &cStat) != 0) {
        if (iFd >= 0) close(iFd);
        return "";
    }
    CFdReader cSource(iFd, static_cast<size_t>(cStat.st_size), nullptr);
    CPrepareJob cJob;
    cJob.pcSource = &cSource;
    cJob.sName = sWav.substr(sWav.rfind('/') + 1);
    cJob.uiKbpsCap = 256;
    cJob.llOutputMax = LLONG_MAX;
    CMemorySink cOut;
    CPrepareReport cReport;
    std::string sReason;
    const BOOL bDone = PrepareAudio(cJob, cOut, cReport, sReason);
    close(iFd);
    FILE* fp = bDone ? fopen(sPath.c_str(), "wb") : nullptr;
    if (!fp) return "";
    const bool bWritten = fwrite(cOut.m_auc.data(), 1, cOut.m_auc.size(), fp) == cOut.m_auc.size();
    if (fclose(fp) != 0 || !bWritten) return "";
    return sPath;
}

// The files in a folder (0 when it cannot be read).
size_t CountFiles(const std::string& sFolder) {
    size_t uiCount = 0;
    DIR* pDir = opendir(sFolder.c_str());
    while (pDir) {
        struct dirent* pcEntry = readdir(pDir);
        if (!pcEntry) break;
        if (pcEntry->d_name[0] != '.') uiCount++;
    }
    if (pDir) closedir(pDir);
    return uiCount;
}

// The lines of a text file that begin with pszStart.
std::vector<std::string> LinesStarting(const std::string& sPath, const char* pszStart) {
    std::vector<std::string> asLine;
    FILE* fp = fopen(sPath.c_str(), "r");
    char sz[512];
    while (fp && fgets(sz, sizeof(sz), fp))
        if (strncmp(sz, pszStart, strlen(pszStart)) == 0) asLine.push_back(sz);
    if (fp) fclose(fp);
    return asLine;
}

// One "zelk -x --fit -s FOLDER" run on the card of the emulated player: the
// probe, the directory read and the sync, its plan printed into sOut. The
// host seconds it took, negative on failure.
double FitSync(CZelk& cZelk, const std::string& sFolder, const std::string& sOut) {
    CSyncRequest cRequest;
    cRequest.pszList = sFolder.c_str();
    cRequest.bFit = TRUE;
    BOOL bStored = FALSE;
    fflush(stdout);
    const int iSaved = dup(STDOUT_FILENO);
    const int iOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (iSaved < 0 || iOut < 0) return -1;
    dup2(iOut, STDOUT_FILENO);
    close(iOut);
    const double dStart = Now();
    const BOOL bDone = cZelk.CheckPresent() && cZelk.RxDirectory() && ProcessSync(cZelk, cRequest, bStored);
    const double dSeconds = Now() - dStart;
    fflush(stdout);
    dup2(iSaved, STDOUT_FILENO);
    close(iSaved);
    return bDone ? dSeconds : -1;
}

// --fit of a list 1.5 times an 8 MB card: how many files are encoded, how
// often, and what a rerun costs.
BOOL FigureFit(const std::string& sDir) {
    const UINT uiCount = 12;
    const double dSeconds = 32;
    printf(
        "\n  --fit: %u MP3 files of %.0f s at 256 kbps (32 blocks each, 1.5 times the 255\n"
        "  blocks of an 8 MB card) synced onto the card of an emulated player:\n\n",
        uiCount, dSeconds);
    const std::string sFolder = sDir + "/fit";
    if (mkdir(sFolder.c_str(), 0700) != 0) return FALSE;
    for (UINT ui = 0; ui < uiCount; ui++) {
        const std::string sWav = WriteWav(sDir + "/fit" + std::to_string(ui) + ".wav", dSeconds, 200 + ui);
        char szName[32];
        snprintf(szName, sizeof(szName), "/%02u.mp3", ui + 1);
        if (sWav.empty() || WriteMp3(sWav, sFolder + szName).empty()) return FALSE;
        remove(sWav.c_str());
    }
    int iCount = 0;
    CacheClear(CacheFolder(), iCount);
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xE6;
    std::unique_ptr<CEmuPort> pEmu = CEmuPort::CreateInMemory(cOptions);
    if (!pEmu) return FALSE;
    io_install(std::move(pEmu));
    std::unique_ptr<CZelk> pZelk(new CZelk);
    BOOL bResult = pZelk->Set(0x378);
    pZelk->UseExternalFlash(TRUE);
    bResult = bResult && pZelk->CheckPresent() && pZelk->Initialize(FALSE, nullptr) && pZelk->TxDirectory();
    const std::string sOut = sDir + "/fit.out";
    const double dFirst = bResult ? FitSync(*pZelk, sFolder, sOut) : -1;
    std::vector<std::string> asFit = LinesStarting(sOut, "fit:");
    std::vector<std::string> asSync = LinesStarting(sOut, "sync:");
    const UINT uiStored = pZelk->GetDirectoryBlock().m_cDirHeader.m_usCountEntry;
    // What the cache holds is what was encoded: the sources are frames from
    // their first byte, which the preparation keeps as they are.
    const size_t uiEncoded = CountFiles(CacheFolder());
    std::string sOutAgain = sDir + "/fit2.out";
    const double dAgain = dFirst >= 0 ? FitSync(*pZelk, sFolder, sOutAgain) : -1;
    const size_t uiEncodedAgain = CountFiles(CacheFolder()) - uiEncoded;
    std::vector<std::string> asSyncAgain = LinesStarting(sOutAgain, "sync:");
    CacheClear(CacheFolder(), iCount);
    pZelk.reset();
    io_exit();
    if (dFirst < 0 || dAgain < 0 || asFit.size() != 1 || asSync.size() != 1 || asSyncAgain.size() != 1) {
        printf("  the sync with --fit failed\n");
        return FALSE;
    }
    printf("  %s", asFit[0].c_str());
    printf("  %s", asSync[0].c_str());
    printf("  files on the card: %u of %u; encodings: %zu, %.2f per file (target: at most 1)\n", uiStored, uiCount,
           uiEncoded, static_cast<double>(uiEncoded) / uiCount);
    printf("  host time of the sync (the emulator unpaced):  %7.2f s\n", dFirst);
    printf("  rerun: %s", asSyncAgain[0].c_str());
    printf("  rerun: %zu encodings, %.2f s host time\n", uiEncodedAgain, dAgain);
    return uiStored == uiCount && uiEncoded <= uiCount && uiEncodedAgain == 0;
}

}  // namespace

BOOL FigurePrepare(const char* pszDir) {
    printf("\n7. Preparation (--prepare): WAV sources, 44.1 kHz stereo, encoded at 128 kbps.\n\n");
    if (!CanPrepareAudio()) {
        printf("  this build cannot prepare audio: skipped\n");
        return TRUE;
    }
    const std::string sDir(pszDir);
    setenv("XDG_CACHE_HOME", (sDir + "/cache").c_str(), 1);
    const UINT uiCores = std::max(1U, std::thread::hardware_concurrency());

    // One core: files one after another.
    const double dSecondsEach = 30;
    std::vector<std::string> asPath;
    for (unsigned ui = 0; ui < 2 * uiCores; ui++) {
        asPath.push_back(WriteWav(sDir + "/t" + std::to_string(ui) + ".wav", dSecondsEach, ui));
        if (asPath.back().empty()) return FALSE;
    }
    double dStart = Now();
    for (size_t ui = 0; ui < 2; ui++) {
        std::string sReason;
        if (!PrepareFile(asPath[ui], sReason)) {
            printf("  %s: %s\n", asPath[ui].c_str(), sReason.c_str());
            return FALSE;
        }
    }
    double dOne = 2 * dSecondsEach / (Now() - dStart);
    printf("  one core:    %7.1f s of audio per second\n", dOne);
    // Every core: the queue over twice as many files as cores.
    dStart = Now();
    {
        CPrepareQueue cQueue(asPath, 0, LLONG_MAX, nullptr);
        for (size_t ui = 0; ui < asPath.size(); ui++) {
            CPreparedFile cFile;
            std::string sReason;
            if (!cQueue.Wait(ui, cFile, sReason)) {
                printf("  %s: %s\n", asPath[ui].c_str(), sReason.c_str());
                return FALSE;
            }
        }
    }
    double dAll = static_cast<double>(asPath.size()) * dSecondsEach / (Now() - dStart);
    printf("  %2u cores:    %7.1f s of audio per second, %.1f per core\n", uiCores, dAll, dAll / uiCores);

    // Twelve files onto a player paced at 1 us per access.
    const double dSecondsUpload = 8;
    std::string sList = sDir + "/twelve.txt";
    FILE* fp = fopen(sList.c_str(), "w");
    if (!fp) return FALSE;
    std::vector<std::string> asTwelve;
    for (unsigned ui = 0; ui < 12; ui++) {
        asTwelve.push_back(WriteWav(sDir + "/u" + std::to_string(ui) + ".wav", dSecondsUpload, 100 + ui));
        fprintf(fp, "%s\n", asTwelve.back().c_str());
    }
    if (fclose(fp) != 0) return FALSE;
    // The best of three of each, on a machine that others use too.
    double dFirst = 1e30, dCold = 1e30, dWarm = 1e30;
    for (int iRound = 0; iRound < 3; iRound++) {
        dStart = Now();
        std::string sReason;
        if (!PrepareFile(asTwelve[0], sReason)) return FALSE;
        dFirst = std::min(dFirst, Now() - dStart);
        int iCount = 0;
        CacheClear(CacheFolder(), iCount);
        const double dColdNow = PreparedUpload(sList);  // nothing in the cache: prepared alongside
        const double dWarmNow = PreparedUpload(sList);  // all from the cache: the upload alone
        if (dColdNow < 0 || dWarmNow < 0) {
            printf("  the prepared upload failed\n");
            return FALSE;
        }
        dCold = std::min(dCold, dColdNow);
        dWarm = std::min(dWarm, dWarmNow);
    }
    printf(
        "\n  Twelve files of %.0f s (4 blocks each at 128 kbps) uploaded with --prepare onto\n"
        "  an emulated player held to 1 us per access in real time:\n\n",
        dSecondsUpload);
    printf("  best of three runs each\n");
    printf("  upload alone (every file from the cache):      %7.2f s\n", dWarm);
    printf("  first file's preparation alone:                %7.2f s\n", dFirst);
    printf("  sum:                                            %7.2f s\n", dWarm + dFirst);
    printf("  prepared upload, nothing in the cache:          %7.2f s (%+.2f s against the sum)\n", dCold,
           dCold - dWarm - dFirst);
    return FigureFit(sDir);
}
