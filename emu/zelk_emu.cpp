// zelk-emu: creates emulated player images, sets and clears their link
// fault, and shows what they hold.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decode/tracedecoder.h"
#include "emu/emuport.h"
#include "zelk/geometry.h"

namespace {

// Each command of the tool is one function that takes the arguments after the command word, so its
// first argument is the file and options follow. main picks the function and returns its result as
// the exit status: 0 for success, 1 when the work fails, 2 for a command line that is refused.
// Options are parsed in full before an image is created or opened, so a refused command line
// changes nothing. Fault and Info reach the image through OpenExisting, while Decode reads a plain
// trace file and needs no image.
const char* const g_pszUsage =
    "usage: zelk-emu create FILE [--card none|2|4|8|16|32] [--bad N[,N...]] [--bad-external N[,N...]]\n"
    "       zelk-emu fault FILE --stop-acks-after N [--for K]\n"
    "       zelk-emu fault FILE --clear\n"
    "       zelk-emu info FILE\n"
    "       zelk-emu decode TRACE\n"
    "       zelk-emu --help\n";

const char* const g_pszHelp =
    "\n"
    "create        a fresh player image: internal memory erased, card of 16 MB unless --card says\n"
    "              otherwise; refuses an existing FILE\n"
    "  --card      the card's size in MB, or none\n"
    "  --bad       bad 32 KB blocks of the internal memory, by position; N fails the 0xAA fill\n"
    "              (a cell stuck at 1), N:0 passes 0xAA and fails 0x55 (a cell stuck at 0)\n"
    "  --bad-external  the same for the card\n"
    "fault         after N more acknowledgements the player leaves its ready line low at the\n"
    "              next K points where the host waits (every one, until cleared, without --for)\n"
    "  --clear     remove the fault\n"
    "info          card, bad blocks, fault and counters of FILE\n"
    "decode        a trace of zelk -t (emulator or real hardware) as exchanges in words, one\n"
    "              line each, then a summary\n";

// pszFormat is used as a printf format, so callers pass a literal with one %s and hand over user
// text only as pszArg.
int Usage(const char* pszFormat, const char* pszArg) {
    fprintf(stderr, "zelk-emu: ");
    fprintf(stderr, pszFormat, pszArg);
    fprintf(stderr, "\n%s", g_pszUsage);
    return 2;
}

int Fail(const char* pszText) {
    fprintf(stderr, "zelk-emu: %s\n", pszText);
    return 1;
}

BOOL ParseNumber(const char* psz, uint64_t ulMax, uint64_t* pul) {
    // strtoull would take leading blanks and a sign, and turn "-1" into a huge value, so the first
    // character must be a digit. This also refuses an empty string.
    if (*psz < '0' || *psz > '9') return FALSE;
    // strtoull reports overflow only through errno and never resets it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* pszEnd = nullptr;
    unsigned long long ull = strtoull(psz, &pszEnd, 10);
    if (errno != 0 || *pszEnd != '\0' || ull > ulMax) return FALSE;
    *pul = ull;
    return TRUE;
}

// "N[,N...]", each N optionally ":0" (stuck at 0) or ":1" (stuck at 1, the
// default).
BOOL ParseBadList(const char* pszList, std::vector<unsigned>* pauiStuck1, std::vector<unsigned>* pauiStuck0) {
    std::string sList(pszList);
    size_t uiStart = 0;
    // One item per turn: "5,7:0" puts 5 into the stuck-at-1 list and 7 into the stuck-at-0 list.
    // An empty item, as in "5," or "5,,7", is refused by ParseNumber. Items before a refused one
    // have already been added, so the lists are of use only after TRUE.
    for (;;) {
        size_t uiComma = sList.find(',', uiStart);
        std::string sItem = sList.substr(uiStart, uiComma == std::string::npos ? std::string::npos : uiComma - uiStart);
        std::vector<unsigned>* paui = pauiStuck1;
        size_t uiColon = sItem.find(':');
        if (uiColon != std::string::npos) {
            std::string sKind = sItem.substr(uiColon + 1);
            if (sKind == "0")
                paui = pauiStuck0;
            else if (sKind != "1")
                return FALSE;
            // Cuts the suffix off, since ParseNumber refuses anything behind the digits.
            sItem.resize(uiColon);
        }
        uint64_t ul;
        if (!ParseNumber(sItem.c_str(), EMU_32K_MAX - 1, &ul)) return FALSE;
        paui->push_back(static_cast<unsigned>(ul));
        if (uiComma == std::string::npos) return TRUE;
        uiStart = uiComma + 1;
    }
}

// The card of a size in MB: the first device code of that size in the
// table; 0 for a size no card has.
int CardCode(const char* psz) {
    if (strcmp(psz, "none") == 0) return EMU_NO_CARD;
    for (const CCardDevice& cCardDevice : g_acCardDevice) {
        char szSize[16];
        // Sizes are compared as text, so "16" matches but "016" does not. A device of 32768 blocks
        // of 512 bytes gives 16777216 >> 20 = 16.
        snprintf(szSize, sizeof(szSize), "%lu",
                 static_cast<unsigned long>(cCardDevice.ulCount512ByteBlock * SIZE512BYTEBLOCK >> 20));
        if (strcmp(psz, szSize) == 0) return cCardDevice.ucDevice;
    }
    return 0;
}

int Create(int iArgs, char** apszArg) {
    CEmuOptions cOptions;
    // Options come in pairs of name and value. A repeated --card replaces the earlier one, while
    // repeated bad lists add up.
    for (int i = 1; i < iArgs; i += 2) {
        if (i + 1 >= iArgs) return Usage("%s needs a value", apszArg[i]);
        const char* pszValue = apszArg[i + 1];
        if (strcmp(apszArg[i], "--card") == 0) {
            cOptions.iCardDeviceCode = CardCode(pszValue);
            if (cOptions.iCardDeviceCode == 0) return Usage("unknown card size '%s'", pszValue);
        } else if (strcmp(apszArg[i], "--bad") == 0) {
            if (!ParseBadList(pszValue, &cOptions.auiBadInternal, &cOptions.auiStuck0Internal))
                return Usage("bad block list '%s' is not N[,N...] with N from 0 to 1023", pszValue);
        } else if (strcmp(apszArg[i], "--bad-external") == 0) {
            if (!ParseBadList(pszValue, &cOptions.auiBadExternal, &cOptions.auiStuck0External))
                return Usage("bad block list '%s' is not N[,N...] with N from 0 to 1023", pszValue);
        } else {
            return Usage("unknown option '%s'", apszArg[i]);
        }
    }
    char szReason[256];
    if (!CEmuPort::CreateImage(apszArg[0], cOptions, szReason, sizeof(szReason))) return Fail(szReason);
    return 0;
}

// Opens an image that must exist: these commands never create one.
std::unique_ptr<CEmuPort> OpenExisting(const char* pszImage) {
    // CEmuPort::Open makes a fresh player when the file is missing, so a mistyped name has to be
    // caught before it.
    struct stat cStat;
    if (stat(pszImage, &cStat) != 0) {
        fprintf(stderr, "zelk-emu: cannot open emulator image '%s': %s\n", pszImage, strerror(errno));
        return nullptr;
    }
    char szReason[256];
    std::unique_ptr<CEmuPort> pPort = CEmuPort::Open(pszImage, szReason, sizeof(szReason));
    if (!pPort) Fail(szReason);
    return pPort;
}

int Fault(int iArgs, char** apszArg) {
    BOOL bClear = FALSE;
    BOOL bAfter = FALSE;
    uint64_t ulAfter = 0;
    // -1 stands for a fault without end, and also tells below that --for was not given.
    int64_t lFor = -1;
    for (int i = 1; i < iArgs; i++) {
        if (strcmp(apszArg[i], "--clear") == 0) {
            bClear = TRUE;
            continue;
        }
        BOOL bStop = strcmp(apszArg[i], "--stop-acks-after") == 0;
        if (!bStop && strcmp(apszArg[i], "--for") != 0) return Usage("unknown option '%s'", apszArg[i]);
        if (i + 1 >= iArgs) return Usage("%s needs a value", apszArg[i]);
        uint64_t ul;
        // The index moves on to the value here, so the message names the value and not the option.
        // The limit INT64_MAX keeps the cast to int64_t below from turning negative, which would
        // read as no end.
        if (!ParseNumber(apszArg[++i], INT64_MAX, &ul)) return Usage("'%s' is not a number", apszArg[i]);
        if (bStop) {
            bAfter = TRUE;
            ulAfter = ul;
        } else {
            if (ul == 0) return Usage("--for needs at least %s point", "one");
            lFor = static_cast<int64_t>(ul);
        }
    }
    // Equal flags mean that both were given or neither, and both cases are refused.
    if (bClear == bAfter) return Usage("fault needs either %s or --clear", "--stop-acks-after N");
    if (bClear && lFor != -1) return Usage("%s goes with --stop-acks-after", "--for");
    std::unique_ptr<CEmuPort> pPort = OpenExisting(apszArg[0]);
    if (!pPort) return 1;
    if (bClear)
        pPort->ClearFault();
    else
        pPort->SetFaultStopAcksAfter(ulAfter, lFor);
    return 0;
}

void PrintBad(const char* pszMemory, const uint8_t* pauc, unsigned uiCount) {
    printf("bad blocks, %s:", pszMemory);
    // The separator also records whether a block has been printed: it becomes a comma after the
    // first, and if it is still a blank at the end the line says "none". Blocks 3 and 7, the
    // second stuck at 0, give " 3, 7 (stuck at 0)".
    const char* pszSeparator = " ";
    for (unsigned ui = 0; ui < uiCount; ui++) {
        // Any other mark is a good block to the player.
        if (pauc[ui] != EMU_STUCK_AT_1 && pauc[ui] != EMU_STUCK_AT_0) continue;
        printf("%s%u%s", pszSeparator, ui, pauc[ui] == EMU_STUCK_AT_0 ? " (stuck at 0)" : "");
        pszSeparator = ", ";
    }
    printf("%s\n", *pszSeparator == ',' ? "" : " none");
}

int Info(int iArgs, char** apszArg) {
    if (iArgs != 1) return Usage("unexpected argument '%s'", apszArg[1]);
    std::unique_ptr<CEmuPort> pPort = OpenExisting(apszArg[0]);
    if (!pPort) return 1;
    const CEmuHeader& cHeader = pPort->GetHeader();
    // Zero pages means no card. Pages are 512 bytes, 2048 to the MB, so 32768 pages show as 16 MB.
    unsigned uiCardPages = EmuCardPages(cHeader.m_lCardDeviceCode);
    printf("image: %s\n", apszArg[0]);
    if (uiCardPages == 0)
        printf("card: none\n");
    else
        printf("card: %u MB (device code 0x%02X, %u blocks)\n", uiCardPages / 2048,
               static_cast<unsigned>(cHeader.m_lCardDeviceCode), uiCardPages / EMU_PAGES_PER_32K);
    PrintBad("internal", cHeader.m_aucBadInternal, EMU_32K_MAX);
    // Only the blocks the card has are looked at; without a card the count is 0 and the line says
    // "none".
    PrintBad("card", cHeader.m_aucBadExternal, uiCardPages / EMU_PAGES_PER_32K);
    if (!cHeader.m_ulFaultArmed)
        printf("fault: none\n");
    else if (cHeader.m_lFaultPoints < 0)
        printf("fault: after %" PRIu64 " more acknowledgements, no acknowledgement until cleared\n",
               cHeader.m_ulFaultAcksLeft);
    else
        printf("fault: after %" PRIu64 " more acknowledgements, none at the next %" PRId64 " points\n",
               cHeader.m_ulFaultAcksLeft, cHeader.m_lFaultPoints);
    if (cHeader.m_lSignal != 0)
        printf("signal: %s after %" PRIu64 " more acknowledgements\n", EmuSignalName(cHeader.m_lSignal),
               cHeader.m_ulSignalAcksLeft);
    printf("busy reads: %d\n", static_cast<int>(cHeader.m_lBusyReads));
    printf("protocol violations: %" PRIu64 "\n", cHeader.m_ulViolations);
    if (cHeader.m_ulViolations) printf("last violation: %s\n", cHeader.m_szLastViolation);
    printf("acknowledgements: %" PRIu64 "\n", cHeader.m_ulAcks);
    // The time is shown in seconds with milliseconds and again as hours, minutes and seconds:
    // 3725042000 microseconds give "3725.042 s (1:02:05)".
    uint64_t ulSeconds = cHeader.m_ulMicros / 1000000;
    printf("estimated hardware time: %" PRIu64 ".%03u s (%" PRIu64 ":%02u:%02u)\n", ulSeconds,
           static_cast<unsigned>(cHeader.m_ulMicros / 1000 % 1000), ulSeconds / 3600,
           static_cast<unsigned>(ulSeconds / 60 % 60), static_cast<unsigned>(ulSeconds % 60));
    return 0;
}

int Decode(int iArgs, char** apszArg) {
    if (iArgs != 1) return Usage("unexpected argument '%s'", apszArg[1]);
    FILE* fp = fopen(apszArg[0], "rb");
    struct stat cStat;
    if (!fp || fstat(fileno(fp), &cStat) != 0) {
        fprintf(stderr, "zelk-emu: cannot open trace '%s': %s\n", apszArg[0], strerror(errno));
        if (fp) fclose(fp);
        return 1;
    }
    size_t uiSize = static_cast<size_t>(cStat.st_size);
    // An empty trace still gets one byte, and nothrow makes a failed allocation a null pointer,
    // which the message below reports as lack of memory. Reading 0 of 0 bytes counts as success,
    // so an empty trace is decoded too.
    std::unique_ptr<uint8_t[]> pauc(new (std::nothrow) uint8_t[uiSize ? uiSize : 1]);
    BOOL bRead = pauc && fread(pauc.get(), 1, uiSize, fp) == uiSize;
    fclose(fp);
    if (!bRead) {
        fprintf(stderr, "zelk-emu: cannot read trace '%s'%s\n", apszArg[0], pauc ? "" : ": not enough memory");
        return 1;
    }
    CTraceDecoder cDecoder(pauc.get(), uiSize, stdout);
    cDecoder.Decode();
    // Output is buffered, so a full disk may show only at the flush; ferror catches a write that
    // failed earlier.
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int iArgs, char** apszArg) {
    if (iArgs == 2 && (strcmp(apszArg[1], "--help") == 0 || strcmp(apszArg[1], "-h") == 0)) {
        printf("%s%s", g_pszUsage, g_pszHelp);
        return 0;
    }
    // From here on each command has at least its file argument, so the functions read apszArg[0]
    // without a check.
    if (iArgs < 3) return Usage("%s", iArgs < 2 ? "no command" : "no image file");
    const char* pszCommand = apszArg[1];
    if (strcmp(pszCommand, "create") == 0) return Create(iArgs - 2, apszArg + 2);
    if (strcmp(pszCommand, "fault") == 0) return Fault(iArgs - 2, apszArg + 2);
    if (strcmp(pszCommand, "info") == 0) return Info(iArgs - 2, apszArg + 2);
    if (strcmp(pszCommand, "decode") == 0) return Decode(iArgs - 2, apszArg + 2);
    return Usage("unknown command '%s'", pszCommand);
}
