// The directory listing, the hex dump of the raw image, the rebuild and
// contents reports, and the time text.
#include "zelk/cli/listing.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "zelk/cli/terminal.h"
#include "zelk/fs/shownname.h"
#include "zelk/recovery/recovered.h"

namespace {

// Prints the directory image held by CZelk, and the results of a rebuild, a contents check and the
// kept directories, on standard output. The image is read through GetDirectoryBlock, so what is
// shown is whatever is loaded at the time of the call. Stored names pass through ListedName, which
// picks ShownName or the raw bytes by whether output is a terminal; times pass through TimeStr,
// whose one static buffer its callers share.
const char* const g_pszRule = "-----------------------------------------------------------------------------\n";

// The first uiWidth bytes of a stored name, as the listing shows them: on a
// terminal as every text shows it (a name from the player could retitle or
// clear it); piped, the bytes stay exactly as stored.
std::string ListedName(const CDirEntry& cDirEntry, size_t uiWidth, BOOL bTerminal) {
    if (bTerminal) return ShownName(cDirEntry.m_szName, uiWidth);
    // strnlen stops at uiWidth, so a name that fills its field without a terminator is not read
    // past the width asked for.
    return std::string(cDirEntry.m_szName, strnlen(cDirEntry.m_szName, uiWidth));
}

}  // namespace

// Day, month, year and time of day in local time. The result points into a static buffer that the
// next call overwrites: copy it before calling again, and never use two bare calls in one printf.
char* TimeStr(long lValue) {
    static char szBuf[64];
    time_t tValue = static_cast<time_t>(lValue);
    struct tm cTm;
    if (localtime_r(&tValue, &cTm) == nullptr) {
        snprintf(szBuf, sizeof(szBuf), "INVALID DATE/TIME");
        return szBuf;
    }
    snprintf(szBuf, sizeof(szBuf), "%02u/%02u/%02u %02u:%02u:%02u", static_cast<unsigned>(cTm.tm_mday) % 100,
             static_cast<unsigned>(cTm.tm_mon + 1), static_cast<unsigned>(cTm.tm_year + 1900) % 100,
             static_cast<unsigned>(cTm.tm_hour) % 100, static_cast<unsigned>(cTm.tm_min) % 100,
             static_cast<unsigned>(cTm.tm_sec) % 100);
    return szBuf;
}

void DisplayDirectory(CZelk& cZelk, BOOL bVerbose) {
    CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;

    printf("\n");
    printf("   entry count: %hu\n", static_cast<USHORT>(cDirHeader.m_usCountEntry));
    printf("  total memory: %ld KB\n", static_cast<long>(cDirHeader.m_usCount32KBlockAvailable) * 32);
    printf("   used memory: %ld KB\n", static_cast<long>(cDirHeader.m_usCount32KBlockUsed) * 32);
    printf(" unused memory: %ld KB\n", static_cast<long>(cDirHeader.m_usCount32KBlockRemaining) * 32);
    printf("flash ram type: %s\n", cZelk.GetUseExternalFlashStatus() ? "external" : "internal");
    if (bVerbose) {
        printf("bad 32K blocks: %hu\n", static_cast<USHORT>(cDirHeader.m_usCount32KBlockBad));
        printf("   last update: %s\n", TimeStr(static_cast<long>(cDirHeader.m_lTimeLastUpdate)));
        printf("     checksum1: 0x%04hx\n", static_cast<USHORT>(cDirHeader.m_usChecksum1));
        printf("     checksum2: 0x%04hx\n", static_cast<USHORT>(cDirHeader.m_usChecksum2));
        printf("  host version: 0x%04hx\n", static_cast<USHORT>(cDirHeader.m_usVersion));
    }

    // Rows are bounded by GetCountSlot, not by the entry count printed above, which is the
    // header's own value; the two need not agree.
    const UINT uiCountEntry = GetCountSlot(cDirBlock);
    if (uiCountEntry == 0) return;

    printf("\n");
    if (bVerbose)
        printf("No 32KPos 32KCount Mod32K Size     Upload Date/Time  Title\n");
    else
        printf("No  Size      Upload Date/Time   Title\n");
    printf("%s", g_pszRule);
    const BOOL bTerminal = IsTerminal(STDOUT_FILENO);
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        if (bVerbose) {
            // The width given to ListedName matches the precision of the title column, 24 here and
            // 40 in the short form; change them together.
            printf("%02u 0x%04hx %-4hu     0x%04hx %-8ld %s %-24.24s\n", ui + 1,
                   static_cast<USHORT>(cDirEntry.m_usPos32KBlock), static_cast<USHORT>(cDirEntry.m_usCount32KBlock),
                   static_cast<USHORT>(cDirEntry.m_usSize32KMod), static_cast<long>(cDirEntry.m_lSize),
                   TimeStr(static_cast<long>(cDirEntry.m_lTimeUpload)), ListedName(cDirEntry, 24, bTerminal).c_str());
        } else {
            printf("%02u  %-8ld  %s  %-40.40s\n", ui + 1, static_cast<long>(cDirEntry.m_lSize),
                   TimeStr(static_cast<long>(cDirEntry.m_lTimeUpload)), ListedName(cDirEntry, 40, bTerminal).c_str());
        }
    }
}

// Only the image is ever read: a negative position or size, or a position
// behind the image, prints nothing; a range running past the end of the
// image is cut there, and the bytes of a last line that lie behind the
// image are shown as blanks so that every line keeps its columns.
void DumpDirectory(CZelk& cZelk, int iPos, int iSize) {
    const int iSizeImage = static_cast<int>(sizeof(CDirBlock));
    if (iPos < 0 || iPos >= iSizeImage || iSize <= 0) return;
    // Compared with the room left rather than as iPos + iSize, which could overflow for a large
    // size. The check above keeps that room positive.
    if (iSize > iSizeImage - iPos) iSize = iSizeImage - iPos;
    const UCHAR* puc = reinterpret_cast<const UCHAR*>(&cZelk.GetDirectoryBlock()) + iPos;
    // Whole lines are printed: a size of 20 becomes 32, and the 12 extra bytes are shown too where
    // the image has them.
    if (iSize % 16 != 0) iSize = (iSize / 16) * 16 + 16;
    // The rounding can reach past the image again, so this is the count of bytes that may be read.
    // With 5 bytes left in the image, iSize is 16 and iSizeAvailable 5.
    const int iSizeAvailable = iSize < iSizeImage - iPos ? iSize : iSizeImage - iPos;

    for (int iLine = 0; iLine < iSize / 16; iLine++) {
        // The offset counts from iPos, so the first line reads 00000000 wherever the dump starts.
        printf("%08lx  ", static_cast<unsigned long>(16 * iLine));
        for (int i = 0; i < 16; i++) {
            int iOffset = 16 * iLine + i;
            if (iOffset < iSizeAvailable)
                printf("%02x ", puc[iOffset]);
            else
                printf("   ");
            if (i == 7 || i == 15) printf(" ");
        }
        for (int i = 0; i < 16; i++) {
            int iOffset = 16 * iLine + i;
            if (iOffset < iSizeAvailable)
                printf("%c", puc[iOffset] > 0x20 ? puc[iOffset] : '.');
            else
                printf(" ");
            if (i == 7 || i == 15) printf(" ");
        }
        printf("\n");
        if (iLine % 8 == 7) printf("\n");
    }
}

// Expects the rebuilt image to be in cZelk already: the files found are read from it, the others
// from acLeftOut.
void PrintRebuildReport(CZelk& cZelk, const std::vector<CChainLeftOut>& acLeftOut) {
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    UINT uiCountEntry = cDirBlock.m_cDirHeader.m_usCountEntry;
    for (UINT ui = 0; ui < GetCountSlot(cDirBlock); ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        UINT uiCount = cDirEntry.m_usCount32KBlock;
        printf("found %s: %u block%s from block %u, %ld bytes\n",
               ListedName(cDirEntry, CDIRBLOCK_NAMESIZE, IsTerminal(STDOUT_FILENO)).c_str(), uiCount,
               uiCount == 1 ? "" : "s", static_cast<UINT>(cDirEntry.m_usPos32KBlock),
               static_cast<long>(cDirEntry.m_lSize));
    }
    for (const CChainLeftOut& cLeftOut : acLeftOut) {
        char szLine[160];
        FormatLeftOut(cLeftOut, szLine, sizeof(szLine));
        printf("%s\n", szLine);
    }
    // acLeftOut mixes two kinds: chains with bListed set are counted apart from those left out.
    // Five chains, two of them listed, read "3 left out, 2 listed damaged".
    UINT uiCountDamaged = 0;
    for (const CChainLeftOut& cLeftOut : acLeftOut) uiCountDamaged += cLeftOut.bListed ? 1 : 0;
    printf("directory rebuilt from the trailers: %u file%s found, %u left out", uiCountEntry,
           uiCountEntry == 1 ? "" : "s", static_cast<UINT>(acLeftOut.size()) - uiCountDamaged);
    if (uiCountDamaged > 0) printf(", %u listed damaged", uiCountDamaged);
    printf("\n");
}

namespace {

// At most this many blocks are named on a damaged file's line.
const size_t COUNT_BLOCK_NAMED = 8;

// The noun takes its s in the plural, the verb in the singular. Block 12 with one failing page, 3,
// and two trailers from page 5 on gives "block 12: 1 page fails the checksum (first 3), 2 trailers
// name other blocks (first page 5)".
std::string DescribeBlock(UINT uiPos, const CBlockCheck& cCheck) {
    char szLine[160];
    // snprintf returns the length it needed, not what fitted, so szLine must hold the longest
    // text: 134 characters with ten-digit numbers. With a longer text, the size left for the next
    // call could wrap around.
    int iLength = snprintf(szLine, sizeof(szLine), "block %u:", uiPos);
    if (cCheck.uiCountChecksum > 0)
        iLength += snprintf(szLine + iLength, sizeof(szLine) - iLength, " %u page%s fail%s the checksum (first %u)",
                            cCheck.uiCountChecksum, cCheck.uiCountChecksum == 1 ? "" : "s",
                            cCheck.uiCountChecksum == 1 ? "s" : "", cCheck.uiPageChecksum);
    if (cCheck.uiCountNeighbours > 0)
        snprintf(szLine + iLength, sizeof(szLine) - iLength, "%s %u trailer%s name%s other blocks (first page %u)",
                 cCheck.uiCountChecksum > 0 ? "," : "", cCheck.uiCountNeighbours,
                 cCheck.uiCountNeighbours == 1 ? "" : "s", cCheck.uiCountNeighbours == 1 ? "s" : "",
                 cCheck.uiPageNeighbours);
    return szLine;
}

}  // namespace

// cReport must belong to the directory now in cZelk: uiEntry indexes its entries with no range
// check here.
void PrintContentsReport(CZelk& cZelk, const CContentsReport& cReport) {
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    for (const std::string& s : cReport.asDirectory) printf("directory: %s\n", s.c_str());
    for (const CFileDamage& cDamage : cReport.acDamaged) {
        std::string sLine =
            "damaged '" +
            ListedName(cDirBlock.m_acDirEntry[cDamage.uiEntry], CDIRBLOCK_NAMESIZE, IsTerminal(STDOUT_FILENO)) + "': ";
        if (cDamage.bChainUnusable) sLine += "its chain in the directory cannot be followed";
        for (size_t ui = 0; ui < cDamage.acBlock.size() && ui < COUNT_BLOCK_NAMED; ui++)
            sLine += (ui ? "; " : "") + DescribeBlock(cDamage.acBlock[ui].first, cDamage.acBlock[ui].second);
        if (cDamage.acBlock.size() > COUNT_BLOCK_NAMED)
            sLine += "; " + std::to_string(cDamage.acBlock.size() - COUNT_BLOCK_NAMED) + " more blocks";
        printf("%s\n", sLine.c_str());
    }
    printf("contents check: %u file%s, %u block%s read, ", cReport.uiCountFile, cReport.uiCountFile == 1 ? "" : "s",
           cReport.uiCountBlock, cReport.uiCountBlock == 1 ? "" : "s");
    // The damaged count covers files only. When IsSound is FALSE through directory faults alone,
    // the line ends "0 damaged, directory damaged".
    if (cReport.IsSound())
        printf("all sound\n");
    else
        printf("%u damaged%s\n", static_cast<UINT>(cReport.acDamaged.size()),
               cReport.asDirectory.empty() ? "" : ", directory damaged");
}

// The number shown is the directory's own uiNumber, not its place in acKept, so the order of the
// vector does not change it.
void PrintKept(const std::vector<CKeptDirectory>& acKept) {
    if (acKept.empty()) printf("no directories kept on this host\n");
    for (size_t ui = 0; ui < acKept.size(); ui++) {
        const CKeptDirectory& c = acKept[ui];
        const char* pszHeld = !c.bThisMemory   ? "of another memory"
                              : c.bAllOnPlayer ? "all on the player"
                                               : "not all on the player";
        // The command line as kept: its control bytes were escaped then.
        std::string sSwitches = c.sSwitches;
        MakeTerminalSafe(&sSwitches[0], sSwitches.size());
        // Copied out of TimeStr's buffer because the printf below calls TimeStr again; without the
        // copy both times would show the same value.
        const std::string sTime = TimeStr(c.lTime);
        printf("kept %u: %s, %u blocks, %u file%s, %s, replaced %s by '%s'\n", c.uiNumber, sTime.c_str(),
               c.uiCount32KBlock, c.uiCountFile, c.uiCountFile == 1 ? "" : "s", pszHeld, TimeStr(c.lTimeRun),
               sSwitches.c_str());
    }
}
