// zelk_bench: what the link costs. Prints five figures:
//   1. port accesses per IOIntro, per 32 KB block read and block write,
//      counted through the port layer, next to the counts the protocol fixes;
//   2. host nanoseconds per port access on a null port and on the emulated
//      player, and the cost of one cheap system call (what ppdev adds);
//   3. upload and download of a 4 MB file and a full bad-block scan of the
//      internal memory on the emulated player: real time and the player's
//      estimated hardware time;
//   4. peak heap of uploads and downloads of 1 MB and 30 MB files;
//   5. a sync on a full internal memory that changes nothing, and one that
//      replaces one file, against the uploads they stand for; the writes of
//      block 0 in a sync of the same files from an empty player;
//   6. the port accesses of a backup of a full internal memory, and of its
//      repeat, which finds every file already there.
// Usage: zelk_bench [counts] [access] [e2e] [heap] [sync] [backup]   (no argument: all)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "api/cio.h"
#include "bench_ports.h"
#include "emu/emuport.h"
#include "heap_counter.h"
#include "prepare_bench.h"
#include "prepmem_bench.h"
#include "zelk/cli/backup.h"
#include "zelk/cli/sync.h"
#include "zelk/zelk.h"

namespace {

class CZelkBench : public CZelk {
public:
    using CZelk::IOIntro;
    using CZelk::MarkBadBlocks;
    using CZelk::Rx32KBlock;
    using CZelk::Tx32KBlock;
};

// ---- the counts the protocol fixes ----
//
// Written out from the link's register sequences; a wait that passes at its
// first read (the null port is always ready) costs one status read.
//   SendCommandByte, SendDataByte   data, control 0x0C or 0x00, control 0x04: 1 D + 2 C
//   GetDataByte                     C, 2 R, R, C, 2 R, R:                       2 C + 6 R
//   streamed byte                   data, control, 1 status read:                1 D + 1 C + 1 R
//   status clock-out                C, 100 R, C, 100 R:                          2 C + 200 R
//   WaitAck (ready at once)                                                      1 R
// IOIntro: 6 idioms (0xA8, 0xAD, 0x55, 0xAE, 0xAA, 0xA8), 5 bare control
//   writes (the rest value first, then low and high of both nInit pulses)
//   and 4 x 20000 delay reads:                        6 D + 17 C + 80000 R
// Block read, per page: 8 idioms of selection, read command and 3 address
//   bytes, WaitAck, 0xA0, 528 GetDataByte (512 data + 16 trailer), WaitAck:
//                                                      9 D + 1074 C + 3170 R
//   the 32 KB block: IOIntro + 64 pages              582 D + 68753 C + 282880 R
// Block write, per erase: 7 idioms of selection, 0x60 and 2 address bytes,
//   0xA1 0xD0, WaitAck, 0xA1 0x70 0xA0, clock-out:   12 D + 26 C + 201 R
//   per page: 8 idioms of selection, 0x80 and 3 address bytes, 0xA3,
//   528 streamed bytes, 0xA1 0x10, WaitAck, 0xA1 0x70 0xA0, clock-out:
//                                                      542 D + 558 C + 729 R
//   the 32 KB block: IOIntro + 4 erases (internal) or 2 (card) + 64 pages
//     internal                                         34742 D + 35833 C + 127460 R
//     card                                             34718 D + 35781 C + 127058 R
constexpr CAccessCount Plus(CAccessCount c1, CAccessCount c2) {
    return {c1.m_ulData + c2.m_ulData, c1.m_ulControl + c2.m_ulControl, c1.m_ulStatus + c2.m_ulStatus,
            c1.m_ulClock + c2.m_ulClock};
}
constexpr CAccessCount Times(uint64_t ul, CAccessCount c) {
    return {ul * c.m_ulData, ul * c.m_ulControl, ul * c.m_ulStatus, ul * c.m_ulClock};
}

constexpr CAccessCount IDIOM = {1, 2, 0, 0};
constexpr CAccessCount CONTROL = {0, 1, 0, 0};
constexpr CAccessCount READ = {0, 0, 1, 0};
constexpr CAccessCount GETBYTE = {0, 2, 6, 0};
constexpr CAccessCount STREAMED = {1, 1, 1, 0};
constexpr CAccessCount CLOCKOUT = {0, 2, 200, 0};
constexpr uint64_t PAGE_BYTES = 528;  // 512 data bytes and the 16-byte trailer
constexpr uint64_t PAGES = 64;

constexpr CAccessCount INTRO = Plus(Plus(Times(6, IDIOM), Times(5, CONTROL)), Times(4 * 20000, READ));
constexpr CAccessCount RX_PAGE = Plus(Plus(Times(9, IDIOM), Times(PAGE_BYTES, GETBYTE)), Times(2, READ));
constexpr CAccessCount RX_BLOCK = Plus(INTRO, Times(PAGES, RX_PAGE));
constexpr CAccessCount ERASE = Plus(Plus(Times(12, IDIOM), READ), CLOCKOUT);
constexpr CAccessCount PROGRAM = Plus(Plus(Plus(Times(14, IDIOM), Times(PAGE_BYTES, STREAMED)), READ), CLOCKOUT);
constexpr CAccessCount TX_BLOCK_INTERNAL = Plus(Plus(INTRO, Times(4, ERASE)), Times(PAGES, PROGRAM));
constexpr CAccessCount TX_BLOCK_CARD = Plus(Plus(INTRO, Times(2, ERASE)), Times(PAGES, PROGRAM));

static_assert(INTRO.Registers() == 80023, "IOIntro");
static_assert(RX_BLOCK.Registers() == 352215, "block read");
static_assert(TX_BLOCK_INTERNAL.Registers() == 198035, "block write");

const UINT BENCH_BLOCK = 5;  // any block past the directory
const uint64_t MB = 1024 * 1024;

double SecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuSecondsNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// ---- a device object on a backend of our choice ----

enum { PORT_NULL, PORT_EMULATOR };

class CSession {
public:
    ~CSession() { Stop(); }

    BOOL Start(int iPort, BOOL bCounting, BOOL bExternal = FALSE) {
        Stop();
        std::unique_ptr<CPortBackend> pBackend;
        if (iPort == PORT_EMULATOR) {
            std::unique_ptr<CEmuPort> pEmu = CEmuPort::CreateInMemory(CEmuOptions());
            if (!pEmu) {
                printf("cannot create the emulated player\n");
                return FALSE;
            }
            m_pEmu = pEmu.get();
            pBackend = std::move(pEmu);
        } else {
            pBackend.reset(new CNullPort);
        }
        if (bCounting) {
            m_pCount = new CCountingPort(std::move(pBackend));
            pBackend.reset(m_pCount);
        }
        io_install(std::move(pBackend));
        m_pZelk.reset(new CZelkBench);
        if (!m_pZelk->Set(0x378)) {
            printf("set failed, %s\n", m_pZelk->GetErrorStr());
            return FALSE;
        }
        m_pZelk->UseExternalFlash(bExternal);
        return TRUE;
    }

    void Stop() {
        m_pZelk.reset();
        io_exit();
        m_pEmu = nullptr;
        m_pCount = nullptr;
    }

    // Accesses made by cOp, from the counting wrapper.
    template <typename TOp>
    CAccessCount Count(TOp cOp) {
        CAccessCount cBefore = m_pCount->m_cCount;
        cOp();
        CAccessCount cAfter = m_pCount->m_cCount;
        return {cAfter.m_ulData - cBefore.m_ulData, cAfter.m_ulControl - cBefore.m_ulControl,
                cAfter.m_ulStatus - cBefore.m_ulStatus, cAfter.m_ulClock - cBefore.m_ulClock};
    }

    std::unique_ptr<CZelkBench> m_pZelk;
    CEmuPort* m_pEmu = nullptr;
    CCountingPort* m_pCount = nullptr;
};

// The shortest of iRounds runs of iOps calls, in seconds per call.
template <typename TOp>
double BestSecondsPerOp(TOp cOp, int iOps, int iRounds) {
    double dBest = 1e30;
    for (int iRound = 0; iRound < iRounds; iRound++) {
        double dStart = SecondsNow();
        for (int i = 0; i < iOps; i++) cOp();
        double dSeconds = (SecondsNow() - dStart) / iOps;
        if (dSeconds < dBest) dBest = dSeconds;
    }
    return dBest;
}

// ---- one operation of the link, as a measurable unit ----

enum { OP_INTRO, OP_RX, OP_TX };

struct CLinkOp {
    const char* m_pszName;
    int m_iOp;
    BOOL m_bExternal;
    int m_iOps;  // calls per timing round on the null port
    CAccessCount m_cProtocol;
};

const CLinkOp g_acLinkOp[] = {
    {"IOIntro", OP_INTRO, FALSE, 2000, INTRO},
    {"Rx32KBlock", OP_RX, FALSE, 400, RX_BLOCK},
    {"Tx32KBlock internal", OP_TX, FALSE, 600, TX_BLOCK_INTERNAL},
    {"Tx32KBlock card", OP_TX, TRUE, 600, TX_BLOCK_CARD},
};

// Runs the link operation cLinkOp once; FALSE when the player refused it.
BOOL RunLinkOp(CZelkBench& cZelk, const CLinkOp& cLinkOp, UCHAR* paucBlock) {
    if (cLinkOp.m_iOp == OP_INTRO) return cZelk.IOIntro();
    if (cLinkOp.m_iOp == OP_RX) return cZelk.Rx32KBlock(paucBlock, BENCH_BLOCK);
    return cZelk.Tx32KBlock(paucBlock, BENCH_BLOCK, BENCH_BLOCK - 1, BENCH_BLOCK + 1);
}

void PrintCount(const char* pszName, const CAccessCount& c) {
    printf("  %-22s %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %9" PRIu64 " %6" PRIu64, pszName, c.m_ulData, c.m_ulControl,
           c.m_ulStatus, c.Registers(), c.m_ulClock);
}

// ---- figure 1 ----

BOOL FigureCounts() {
    printf(
        "\n1. Port accesses per operation (D data writes, C control writes, R status reads;\n"
        "   clock = millisecond clock readings, no port access)\n\n");
    printf("  %-22s %8s %8s %8s %9s %6s   %s\n", "null port (ready)", "D", "C", "R", "total", "clock",
           "protocol total");
    BOOL bAllMatch = TRUE;
    std::vector<UCHAR> aucBlock(SIZE32KBLOCK, 0x5A);
    for (const CLinkOp& cLinkOp : g_acLinkOp) {
        CSession cSession;
        if (!cSession.Start(PORT_NULL, TRUE, cLinkOp.m_bExternal)) return FALSE;
        CAccessCount c = cSession.Count([&]() { RunLinkOp(*cSession.m_pZelk, cLinkOp, aucBlock.data()); });
        BOOL bMatch = c.m_ulData == cLinkOp.m_cProtocol.m_ulData && c.m_ulControl == cLinkOp.m_cProtocol.m_ulControl &&
                      c.m_ulStatus == cLinkOp.m_cProtocol.m_ulStatus;
        if (!bMatch) bAllMatch = FALSE;
        PrintCount(cLinkOp.m_pszName, c);
        printf("   %9" PRIu64 " %s\n", cLinkOp.m_cProtocol.Registers(), bMatch ? "exact" : "DIFFERENT (D, C, R)");
    }
    printf("\n  %-22s %8s %8s %8s %9s %6s   %s\n", "emulated player", "D", "C", "R", "total", "clock",
           "status reads beyond the protocol's minimum (waits for the ready line)");
    for (const CLinkOp& cLinkOp : g_acLinkOp) {
        CSession cSession;
        if (!cSession.Start(PORT_EMULATOR, TRUE, cLinkOp.m_bExternal)) return FALSE;
        BOOL bResult = TRUE;
        CAccessCount c = cSession.Count([&]() { bResult = RunLinkOp(*cSession.m_pZelk, cLinkOp, aucBlock.data()); });
        PrintCount(cLinkOp.m_pszName, c);
        printf("   %+" PRId64 "%s\n", static_cast<int64_t>(c.m_ulStatus - cLinkOp.m_cProtocol.m_ulStatus),
               bResult && cSession.m_pEmu->GetViolationCount() == 0 ? "" : "  (FAILED on the player)");
    }
    printf("\n  Counts on the null port %s the protocol's.\n", bAllMatch ? "equal" : "DIFFER FROM");
    return bAllMatch;
}

// ---- figure 2 ----

// A cheap system call: an ioctl that /dev/null refuses at once. A ppdev
// access is one such call plus the driver's work and the port itself.
double SyscallNs() {
    int iFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return -1;
    int iValue = 0;
    double dSeconds = BestSecondsPerOp([&]() { (void)!ioctl(iFd, FIONREAD, &iValue); }, 200000, 5);
    close(iFd);
    return dSeconds * 1e9;
}

double g_dSyscallNs = -1;

BOOL FigureAccess() {
    printf(
        "\n2. Host time per port access (best of 5 rounds; the link code, one virtual call\n"
        "   into the backend, and the backend's own work)\n\n");
    printf("  %-22s %10s %12s %12s\n", "operation", "accesses", "null port", "emulated");
    std::vector<UCHAR> aucBlock(SIZE32KBLOCK, 0x5A);
    double dNullNs = 0, dEmuNs = 0;
    uint64_t ulNullAccesses = 0, ulEmuAccesses = 0;
    for (const CLinkOp& cLinkOp : g_acLinkOp) {
        double adNs[2] = {0, 0};
        uint64_t aulAccesses[2] = {0, 0};
        for (int iPort : {PORT_NULL, PORT_EMULATOR}) {
            // Counted once through the wrapper, then timed without it.
            CSession cSession;
            if (!cSession.Start(iPort, TRUE, cLinkOp.m_bExternal)) return FALSE;
            CAccessCount c = cSession.Count([&]() { RunLinkOp(*cSession.m_pZelk, cLinkOp, aucBlock.data()); });
            if (!cSession.Start(iPort, FALSE, cLinkOp.m_bExternal)) return FALSE;
            CZelkBench& cZelk = *cSession.m_pZelk;
            int iOps = iPort == PORT_NULL ? cLinkOp.m_iOps : cLinkOp.m_iOps / 4;
            double dSeconds = BestSecondsPerOp([&]() { RunLinkOp(cZelk, cLinkOp, aucBlock.data()); }, iOps, 5);
            adNs[iPort] = dSeconds * 1e9 / static_cast<double>(c.Registers());
            aulAccesses[iPort] = c.Registers();
        }
        printf("  %-22s %10" PRIu64 " %9.2f ns %9.2f ns\n", cLinkOp.m_pszName, aulAccesses[PORT_NULL], adNs[PORT_NULL],
               adNs[PORT_EMULATOR]);
        dNullNs += adNs[PORT_NULL] * static_cast<double>(aulAccesses[PORT_NULL]);
        dEmuNs += adNs[PORT_EMULATOR] * static_cast<double>(aulAccesses[PORT_EMULATOR]);
        ulNullAccesses += aulAccesses[PORT_NULL];
        ulEmuAccesses += aulAccesses[PORT_EMULATOR];
    }
    double dNull = dNullNs / static_cast<double>(ulNullAccesses);
    double dEmu = dEmuNs / static_cast<double>(ulEmuAccesses);
    printf("  %-22s %10s %9.2f ns %9.2f ns   (targets: < 5 ns, < 10 ns: %s, %s)\n", "weighted", "", dNull, dEmu,
           dNull < 5 ? "met" : "MISSED", dEmu < 10 ? "met" : "MISSED");
    g_dSyscallNs = SyscallNs();
    printf("\n  One cheap system call (ioctl(FIONREAD) on /dev/null, refused): %.0f ns\n", g_dSyscallNs);
    return TRUE;
}

// ---- host files ----

std::string g_sDir;

BOOL MakeDir() {
    if (!g_sDir.empty()) return TRUE;
    const char* pszTmp = getenv("TMPDIR");
    std::string sTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/zelk-bench-XXXXXX";
    std::vector<char> aszTemplate(sTemplate.begin(), sTemplate.end());
    aszTemplate.push_back('\0');
    if (!mkdtemp(aszTemplate.data())) {
        perror("mkdtemp");
        return FALSE;
    }
    g_sDir = aszTemplate.data();
    std::string sOut = g_sDir + "/out";
    if (mkdir(sOut.c_str(), 0700) != 0) {
        perror("mkdir");
        return FALSE;
    }
    return TRUE;
}

// A file of ulSize bytes that no block fill can pass for (xorshift), and
// not a whole number of 32 KB blocks, so that the last block is padded.
std::string WriteHostFile(const char* pszName, uint64_t ulSize) {
    std::string sPath = g_sDir + "/" + pszName;
    FILE* fp = fopen(sPath.c_str(), "wb");
    if (!fp) return std::string();
    uint32_t ulState = 0x2545F491u;
    std::vector<UCHAR> auc(64 * 1024);
    BOOL bResult = TRUE;
    for (uint64_t ulDone = 0; ulDone < ulSize && bResult;) {
        size_t uiChunk = static_cast<size_t>(ulSize - ulDone < auc.size() ? ulSize - ulDone : auc.size());
        for (size_t ui = 0; ui < uiChunk; ui++) {
            ulState ^= ulState << 13;
            ulState ^= ulState >> 17;
            ulState ^= ulState << 5;
            auc[ui] = static_cast<UCHAR>(ulState);
        }
        bResult = fwrite(auc.data(), 1, uiChunk, fp) == uiChunk;
        ulDone += uiChunk;
    }
    if (fclose(fp) != 0 || !bResult) return std::string();
    return sPath;
}

BOOL SameFiles(const std::string& s1, const std::string& s2) {
    FILE* fp1 = fopen(s1.c_str(), "rb");
    FILE* fp2 = fopen(s2.c_str(), "rb");
    BOOL bSame = fp1 && fp2;
    std::vector<UCHAR> auc1(64 * 1024), auc2(64 * 1024);
    while (bSame) {
        size_t ui1 = fread(auc1.data(), 1, auc1.size(), fp1);
        size_t ui2 = fread(auc2.data(), 1, auc2.size(), fp2);
        if (ui1 != ui2 || memcmp(auc1.data(), auc2.data(), ui1) != 0) bSame = FALSE;
        if (ui1 == 0) break;
    }
    if (fp1) fclose(fp1);
    if (fp2) fclose(fp2);
    return bSame;
}

void RemoveDir() {
    if (g_sDir.empty()) return;
    std::string sCommand = "rm -rf '" + g_sDir + "'";
    if (system(sCommand.c_str()) != 0) printf("could not remove %s\n", g_sDir.c_str());
}

// ---- figure 3 ----

struct CRun {
    const char* m_pszName;
    double m_dReal;
    double m_dCpu;
    uint64_t m_ulVirtualMicros;
    uint64_t m_ulAccesses;
};

template <typename TOp>
BOOL Measure(CSession& cSession, const char* pszName, TOp cOp, CRun& cRun) {
    uint64_t ulMicros = cSession.m_pEmu->GetVirtualMicros();
    double dReal = SecondsNow();
    double dCpu = CpuSecondsNow();
    BOOL bResult = cOp();
    cRun.m_pszName = pszName;
    cRun.m_dReal = SecondsNow() - dReal;
    cRun.m_dCpu = CpuSecondsNow() - dCpu;
    cRun.m_ulVirtualMicros = cSession.m_pEmu->GetVirtualMicros() - ulMicros;
    if (!bResult) printf("  %s failed, %s\n", pszName, cSession.m_pZelk->GetErrorStr());
    if (cSession.m_pEmu->GetViolationCount() != 0)
        printf("  %s: the player saw a protocol violation: %s\n", pszName, cSession.m_pEmu->GetLastViolation());
    return bResult && cSession.m_pEmu->GetViolationCount() == 0;
}

BOOL FigureEndToEnd() {
    printf(
        "\n3. End to end on the emulated player (internal memory). Player time: the\n"
        "   emulator's estimate, 1 us per port access and per clock reading.\n\n");
    if (!MakeDir()) return FALSE;
    std::string sFile = WriteHostFile("song4m.bin", 4 * MB - 1000);
    std::string sOut = g_sDir + "/out/song4m.bin";
    if (sFile.empty()) return FALSE;
    CRun acRun[3];
    CSession cSession;
    if (!cSession.Start(PORT_EMULATOR, FALSE)) return FALSE;
    CZelkBench& cZelk = *cSession.m_pZelk;
    cZelk.Initialize(FALSE, nullptr);
    std::vector<char> aszFile(sFile.begin(), sFile.end()), aszOut(sOut.begin(), sOut.end());
    aszFile.push_back('\0');
    aszOut.push_back('\0');
    BOOL bResult = Measure(
        cSession, "upload 4 MB", [&]() { return cZelk.TxFile(aszFile.data(), nullptr); }, acRun[0]);
    bResult =
        bResult && Measure(
                       cSession, "download 4 MB", [&]() { return cZelk.RxFile(aszOut.data(), nullptr); }, acRun[1]);
    if (bResult && !SameFiles(sFile, sOut)) {
        printf("  the downloaded file differs from the uploaded one\n");
        bResult = FALSE;
    }
    // A fresh player: every block good, so every block costs its four transfers.
    if (!cSession.Start(PORT_EMULATOR, FALSE)) return FALSE;
    CZelkBench& cZelkScan = *cSession.m_pZelk;
    bResult =
        bResult && Measure(
                       cSession, "bad-block scan", [&]() { return cZelkScan.Initialize(TRUE, nullptr); }, acRun[2]);
    if (!bResult) return FALSE;
    printf("  %-16s %10s %10s %14s %14s\n", "", "real", "CPU", "player time", "host ns/us");
    for (const CRun& cRun : acRun) {
        printf("  %-16s %8.2f s %8.2f s %12.1f s %14.2f\n", cRun.m_pszName, cRun.m_dReal, cRun.m_dCpu,
               static_cast<double>(cRun.m_ulVirtualMicros) / 1e6,
               cRun.m_dReal * 1e9 / static_cast<double>(cRun.m_ulVirtualMicros));
    }
    printf("  (target for the scan: under 15 s real time on one core: %s)\n", acRun[2].m_dReal < 15 ? "met" : "MISSED");

    // What the same accesses cost on real ports.
    if (g_dSyscallNs < 0) g_dSyscallNs = SyscallNs();
    uint64_t ulFill = 1023 * TX_BLOCK_INTERNAL.Registers();
    uint64_t ulUp = 128 * TX_BLOCK_INTERNAL.Registers();
    uint64_t ulDown = 128 * RX_BLOCK.Registers();
    uint64_t ulScan = 1023 * 2 * (TX_BLOCK_INTERNAL.Registers() + RX_BLOCK.Registers());
    double dPpdevUs = 1.0 + (g_dSyscallNs > 0 ? g_dSyscallNs : 0) / 1000.0;
    printf(
        "\n  Port accesses (protocol minimum) and their time at 1 us per access (ISA port),\n"
        "  and at 1 us + one system call (%.0f ns, figure 2) through ppdev:\n\n",
        g_dSyscallNs > 0 ? g_dSyscallNs : 0);
    struct {
        const char* m_pszName;
        uint64_t m_ulAccesses;
    } acEstimate[] = {{"upload 4 MB", ulUp},
                      {"download 4 MB", ulDown},
                      {"fill 32 MB (1023 blocks)", ulFill},
                      {"bad-block scan, internal", ulScan}};
    for (const auto& c : acEstimate) {
        double dIsa = static_cast<double>(c.m_ulAccesses) / 1e6;
        printf("  %-26s %13" PRIu64 " accesses %8.1f s ISA %8.1f s ppdev\n", c.m_pszName, c.m_ulAccesses, dIsa,
               dIsa * dPpdevUs);
    }
    return TRUE;
}

// ---- figure 4 ----

struct CHeap {
    uint64_t m_ulPeak;
    uint64_t m_ulLeft;
    uint64_t m_ulAllocations;
};

template <typename TOp>
BOOL MeasureHeap(TOp cOp, CHeap& cHeap) {
    uint64_t ulBase = HeapBytesNow();
    uint64_t ulAllocations = HeapAllocations();
    HeapResetPeak();
    BOOL bResult = cOp();
    cHeap.m_ulPeak = HeapBytesPeak() - ulBase;
    cHeap.m_ulLeft = HeapBytesNow() - ulBase;
    cHeap.m_ulAllocations = HeapAllocations() - ulAllocations;
    return bResult;
}

BOOL FigureHeap() {
    printf(
        "\n4. Peak heap above the level before the call (every malloc of the process,\n"
        "   operator new and stdio buffers included; the emulator's memory is mapped,\n"
        "   not allocated)\n\n");
    if (!HeapCounterActive()) {
        printf("  not measured: a sanitizer owns the allocator in this build\n");
        return TRUE;
    }
    if (!MakeDir()) return FALSE;
    const uint64_t aulSize[] = {1 * MB, 30 * MB};
    CHeap acHeap[2][2];
    for (int iSize = 0; iSize < 2; iSize++) {
        char szName[32];
        snprintf(szName, sizeof(szName), "heap%dm.bin", static_cast<int>(aulSize[iSize] / MB));
        std::string sFile = WriteHostFile(szName, aulSize[iSize]);
        std::string sOut = g_sDir + "/out/" + szName;
        if (sFile.empty()) return FALSE;
        std::vector<char> aszFile(sFile.begin(), sFile.end()), aszOut(sOut.begin(), sOut.end());
        aszFile.push_back('\0');
        aszOut.push_back('\0');
        CSession cSession;
        if (!cSession.Start(PORT_EMULATOR, FALSE)) return FALSE;
        CZelkBench& cZelk = *cSession.m_pZelk;
        cZelk.Initialize(FALSE, nullptr);
        if (!MeasureHeap([&]() { return cZelk.TxFile(aszFile.data(), nullptr); }, acHeap[iSize][0]) ||
            !MeasureHeap([&]() { return cZelk.RxFile(aszOut.data(), nullptr); }, acHeap[iSize][1])) {
            printf("  transfer failed, %s\n", cZelk.GetErrorStr());
            return FALSE;
        }
    }
    printf("  %-10s %14s %14s %14s %14s\n", "", "upload 1 MB", "upload 30 MB", "download 1 MB", "download 30 MB");
    printf("  %-10s %14" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64 "\n", "peak bytes", acHeap[0][0].m_ulPeak,
           acHeap[1][0].m_ulPeak, acHeap[0][1].m_ulPeak, acHeap[1][1].m_ulPeak);
    printf("  %-10s %14" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64 "\n", "mallocs", acHeap[0][0].m_ulAllocations,
           acHeap[1][0].m_ulAllocations, acHeap[0][1].m_ulAllocations, acHeap[1][1].m_ulAllocations);
    printf("  %-10s %14" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64 "\n", "left after", acHeap[0][0].m_ulLeft,
           acHeap[1][0].m_ulLeft, acHeap[0][1].m_ulLeft, acHeap[1][1].m_ulLeft);
    BOOL bSame = TRUE;
    for (int iOp = 0; iOp < 2; iOp++) {
        uint64_t ulSmall = acHeap[0][iOp].m_ulPeak, ulLarge = acHeap[1][iOp].m_ulPeak;
        if ((ulLarge > ulSmall ? ulLarge - ulSmall : ulSmall - ulLarge) > 4096) bSame = FALSE;
    }
    printf("  1 MB and 30 MB peaks within 4 KB of each other: %s\n", bSame ? "yes" : "NO");
    return bSame;
}

// ---- figure 5 ----

// fnOp with standard output sent to /dev/null: a sync prints its plan.
template <typename TOp>
BOOL Quietly(TOp fnOp) {
    fflush(stdout);
    int iSaved = dup(STDOUT_FILENO);
    int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (iSaved < 0 || iNull < 0) return FALSE;
    dup2(iNull, STDOUT_FILENO);
    close(iNull);
    BOOL bResult = fnOp();
    fflush(stdout);
    dup2(iSaved, STDOUT_FILENO);
    close(iSaved);
    return bResult;
}

// What a run of "zelk -s LIST" asks of the device object: the probe, the
// directory read and the sync.
BOOL RunSync(CZelkBench& cZelk, const std::string& sList) {
    CSyncRequest cRequest;
    cRequest.pszList = sList.c_str();
    // The link is measured: the files are noise, nothing to prepare.
    cRequest.bRaw = TRUE;
    BOOL bStored = FALSE;
    return cZelk.CheckPresent() && cZelk.RxDirectory() &&
           Quietly([&]() { return ProcessSync(cZelk, cRequest, bStored); });
}

// A run of "zelk -u" with the files of asPath (an initialized player).
BOOL RunUpload(CZelkBench& cZelk, std::vector<std::string> asPath) {
    if (!cZelk.CheckPresent() || !cZelk.RxDirectory()) return FALSE;
    for (std::string& sPath : asPath)
        if (!cZelk.TxFile(&sPath[0], nullptr)) return FALSE;
    return cZelk.TxDirectory();
}

BOOL FigureSync() {
    printf(
        "\n5. Sync on a full internal memory (emulated player, accesses counted through\n"
        "   the port layer): 31 files of 33 blocks fill its 1023 blocks.\n\n");
    if (!MakeDir()) return FALSE;
    const std::string sFolder = g_sDir + "/sync";
    if (mkdir(sFolder.c_str(), 0700) != 0) {
        perror("mkdir");
        return FALSE;
    }
    std::vector<std::string> asPath;
    for (int i = 0; i < 31; i++) {
        char szName[32];
        snprintf(szName, sizeof(szName), "sync/%02d.mp3", i + 1);
        asPath.push_back(WriteHostFile(szName, 33 * SIZE32KBLOCK - 1000));
        if (asPath.back().empty()) return FALSE;
    }
    CSession cSession;
    if (!cSession.Start(PORT_EMULATOR, TRUE)) return FALSE;
    CZelkBench& cZelk = *cSession.m_pZelk;
    if (!cZelk.Initialize(FALSE, nullptr) || !cZelk.TxDirectory()) return FALSE;
    BOOL bResult = TRUE;
    const uint64_t ulUpload = cSession.Count([&]() { bResult = RunUpload(cZelk, asPath); }).Registers();
    double dCpu = CpuSecondsNow();
    const uint64_t ulKeep = cSession.Count([&]() { bResult = bResult && RunSync(cZelk, sFolder); }).Registers();
    dCpu = CpuSecondsNow() - dCpu;
    // One file replaced by another of the same name and size.
    const std::string sReplaced = asPath[7];
    FILE* fp = fopen(sReplaced.c_str(), "r+b");
    if (!fp || fputc(0xA5, fp) == EOF || fclose(fp) != 0) return FALSE;
    const uint64_t ulReplace = cSession.Count([&]() { bResult = bResult && RunSync(cZelk, sFolder); }).Registers();
    const BOOL bAll = cZelk.GetDirectoryBlock().m_cDirHeader.m_usCountEntry == 31;
    // That file's upload alone, as "zelk -u" makes it on a fresh player.
    if (!cSession.Start(PORT_EMULATOR, TRUE)) return FALSE;
    CZelkBench& cZelkOne = *cSession.m_pZelk;
    if (!cZelkOne.Initialize(FALSE, nullptr) || !cZelkOne.TxDirectory()) return FALSE;
    const uint64_t ulOne = cSession.Count([&]() { bResult = bResult && RunUpload(cZelkOne, {sReplaced}); }).Registers();
    if (!bResult || !bAll) {
        printf("  the sync failed: %s\n", bAll ? cZelk.GetErrorStr() : "files missing afterwards");
        return FALSE;
    }
    // The same 31 files synced onto an empty player: how often the run (its
    // probe's two writes included) writes block 0, the one block a real
    // player cannot remap. Each write erases each erase block of it once.
    if (!cSession.Start(PORT_EMULATOR, TRUE)) return FALSE;
    CZelkBench& cZelkEmpty = *cSession.m_pZelk;
    if (!cZelkEmpty.Initialize(FALSE, nullptr) || !cZelkEmpty.TxDirectory()) return FALSE;
    const uint64_t ulErasedBefore = cSession.m_pEmu->GetEraseCount(FALSE, 0);
    const uint64_t ulMicrosBefore = cSession.m_pEmu->GetVirtualMicros();
    if (!RunSync(cZelkEmpty, sFolder) || cZelkEmpty.GetDirectoryBlock().m_cDirHeader.m_usCountEntry != 31) {
        printf("  the sync from an empty player failed: %s\n", cZelkEmpty.GetErrorStr());
        return FALSE;
    }
    const uint64_t ulErasePerWrite = SIZE32KBLOCK / 512 / 16;  // 16 pages per erase block of the internal memory
    const uint64_t ulBlock0Writes = (cSession.m_pEmu->GetEraseCount(FALSE, 0) - ulErasedBefore) / ulErasePerWrite;
    const double dSyncSeconds = static_cast<double>(cSession.m_pEmu->GetVirtualMicros() - ulMicrosBefore) / 1e6;
    const double dKeep = 100.0 * static_cast<double>(ulKeep) / static_cast<double>(ulUpload);
    const double dExtra =
        100.0 * (static_cast<double>(ulReplace) - static_cast<double>(ulOne)) / static_cast<double>(ulUpload);
    printf("  %-34s %12" PRIu64 " accesses\n", "upload of all 31 files (-u)", ulUpload);
    printf("  %-34s %12" PRIu64 " accesses %6.2f %% of it (target <= 3 %%: %s)\n", "sync, nothing changed", ulKeep,
           dKeep, dKeep <= 3 ? "met" : "MISSED");
    printf("  %-34s %12" PRIu64 " accesses\n", "upload of the one file (-u)", ulOne);
    printf("  %-34s %12" PRIu64 " accesses, %+.2f %% of the full upload beyond it (target <= 3 %%: %s)\n",
           "sync, one file replaced", ulReplace, dExtra, dExtra <= 3 ? "met" : "MISSED");
    printf("  host CPU per access, the sync that changes nothing: %.2f ns (emulated player included)\n",
           dCpu * 1e9 / static_cast<double>(ulKeep));
    printf("  %-34s %12" PRIu64 " writes in %.0f s of player time, each an erase cycle of its %" PRIu64
           " erase blocks (target <= 12: %s)\n",
           "block 0, sync from an empty player", ulBlock0Writes, dSyncSeconds, ulErasePerWrite,
           ulBlock0Writes <= 12 ? "met" : "MISSED");
    return ulBlock0Writes <= 12;
}

// ---- figure 6 ----

// A full internal memory: 60 files in the 1,023 blocks past the directory.
BOOL FillMemory(CZelkBench& cZelk) {
    cZelk.Initialize(FALSE, nullptr);
    for (int iFile = 0; iFile < CDIRBLOCK_MAXENTRY; iFile++) {
        char szName[32];
        snprintf(szName, sizeof(szName), "full%02d.bin", iFile);
        // 57 files of 17 blocks and 3 of 18, each with a padded last block.
        uint64_t ulBlocks = iFile < 57 ? 17 : 18;
        std::string sFile = WriteHostFile(szName, ulBlocks * SIZE32KBLOCK - 1000 - static_cast<uint64_t>(iFile));
        if (sFile.empty()) return FALSE;
        std::vector<char> aszFile(sFile.begin(), sFile.end());
        aszFile.push_back('\0');
        if (!cZelk.TxFile(aszFile.data(), nullptr)) {
            printf("  upload failed, %s\n", cZelk.GetErrorStr());
            return FALSE;
        }
    }
    return cZelk.TxDirectory();
}

BOOL FigureBackup() {
    printf(
        "\n6. Backup of a full internal memory (60 files, 1,023 blocks) on the emulated\n"
        "   player: port accesses of the run (probe, directory read, backup) when\n"
        "   every file is copied, and of its repeat, which finds them all there.\n\n");
    if (!MakeDir()) return FALSE;
    CSession cSession;
    if (!cSession.Start(PORT_EMULATOR, TRUE)) return FALSE;
    CZelkBench& cZelk = *cSession.m_pZelk;
    if (!FillMemory(cZelk)) return FALSE;
    const std::string sFolder = g_sDir + "/backup";
    // A run as the program makes it, from the probe on; the backup prints
    // its summary.
    BOOL bResult = TRUE;
    auto fnRunBackup = [&]() {
        printf("  ");
        bResult = bResult && cZelk.CheckPresent() && cZelk.RxDirectory() &&
                  RunBackup(cZelk, sFolder.c_str(), FALSE, FALSE, 0, 0);
    };
    CAccessCount cFirst = cSession.Count(fnRunBackup);
    CAccessCount cRepeat = cSession.Count(fnRunBackup);
    if (!bResult) {
        printf("  backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    if (cSession.m_pEmu->GetViolationCount() != 0) {
        printf("  the player saw a protocol violation: %s\n", cSession.m_pEmu->GetLastViolation());
        return FALSE;
    }
    const uint64_t ulBlocks = 1023;
    double dShare = 100.0 * static_cast<double>(cRepeat.Registers()) / static_cast<double>(cFirst.Registers());
    printf("\n  %-34s %14s %10s\n", "", "accesses", "at 1 us");
    printf("  %-34s %14" PRIu64 " %8.1f s\n", "backup, every file copied", cFirst.Registers(),
           static_cast<double>(cFirst.Registers()) / 1e6);
    printf("  %-34s %14" PRIu64 " %8.1f s\n", "repeat, every file already there", cRepeat.Registers(),
           static_cast<double>(cRepeat.Registers()) / 1e6);
    printf("  %-34s %14" PRIu64 "\n", "  of which page 0 of each block", ulBlocks * RX_PAGE.Registers());
    printf("  %-34s %14" PRIu64 "\n", "  and the one IOIntro of the match", INTRO.Registers());
    printf("  repeat / backup: %.2f %% (target: at most 3 %%: %s)\n", dShare, dShare <= 3.0 ? "met" : "MISSED");
    return dShare <= 3.0;
}

}  // namespace

int main(int iArgc, char** apszArgv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    BOOL abFigure[7] = {iArgc < 2, iArgc < 2, iArgc < 2, iArgc < 2, iArgc < 2, iArgc < 2, iArgc < 2};
    const char* apszFigure[7] = {"counts", "access", "e2e", "heap", "sync", "backup", "prepare"};
    for (int iArg = 1; iArg < iArgc; iArg++) {
        BOOL bKnown = FALSE;
        for (int i = 0; i < 7; i++) {
            if (strcmp(apszArgv[iArg], apszFigure[i]) == 0) abFigure[i] = bKnown = TRUE;
        }
        if (!bKnown) {
            printf("usage: zelk_bench [counts] [access] [e2e] [heap] [sync] [backup] [prepare]\n");
            return 2;
        }
    }
    printf("zelk_bench: one core, %s build\n",
#if defined(__SANITIZE_ADDRESS__)
           "sanitized (timings are not representative)"
#elif defined(NDEBUG)
           "optimized"
#else
           "unoptimized (timings are not representative)"
#endif
    );
    BOOL bResult = TRUE;
    if (abFigure[0] && !FigureCounts()) bResult = FALSE;
    if (abFigure[1] && !FigureAccess()) bResult = FALSE;
    if (abFigure[2] && !FigureEndToEnd()) bResult = FALSE;
    if (abFigure[3] && !FigureHeap()) bResult = FALSE;
    if (abFigure[4] && !FigureSync()) bResult = FALSE;
    if (abFigure[5] && !FigureBackup()) bResult = FALSE;
    if (abFigure[6] && (!MakeDir() || !FigurePrepare(g_sDir.c_str()) || !FigurePrepareMemory(g_sDir.c_str())))
        bResult = FALSE;
    RemoveDir();
    return bResult ? 0 : 1;
}
