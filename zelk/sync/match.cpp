// The first page of every block of a stored chain against the host file's
// bytes at the same offsets. All pages are read under one opening of the
// link: an IOIntro costs some twenty page reads.
#include "zelk/sync/match.h"

#include <cstring>
#include <memory>
#include <new>

#include "zelk/fs/hostfile.h"
#include "zelk/link/pagetrailer.h"

namespace {

// Bytes lOffset .. lOffset + 511 of the host file, zeros behind its end as
// the upload pads its last block; FALSE when the file cannot be read there.
BOOL ReadHostPage(FILE* fp, long lOffset, UCHAR* pauc512) {
    memset(pauc512, 0, 512);
    if (fseek(fp, lOffset, SEEK_SET) != 0) return FALSE;
    // A short read is the end of the file; zeros stand behind it.
    size_t uiRead = fread(pauc512, 1, 512, fp);
    return uiRead == 512 || !ferror(fp) ? TRUE : FALSE;
}

}  // namespace

BOOL MatchFirstPages(CZelk& cZelk, std::vector<CPageMatch>& acMatch, PFPROGRESS pfProgress) {
    if (acMatch.empty()) return TRUE;
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    // The chains are walked through the table: it must keep its limits.
    if (!cZelk.CheckImage()) return FALSE;
    UCHAR aucStored[512];
    UCHAR aucHost[512];
    BOOL bLinkOpen = FALSE;
    // A full memory is a thousand page reads: Ctrl-C stops between two.
    int iCountPage = 0;
    for (const CPageMatch& cMatch : acMatch) iCountPage += cDirBlock.m_acDirEntry[cMatch.uiSlot].m_usCount32KBlock;
    int iPage = 0;
    for (CPageMatch& cMatch : acMatch) {
        cMatch.bSame = FALSE;
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[cMatch.uiSlot];
        PFILE fp(fopen(cMatch.sPathHost.c_str(), "rb"));
        if (!fp) {
            cZelk.LogError(CZELK_ERROR_OPEN, "unable to open '%s' for read", cMatch.sPathHost.c_str());
            return FALSE;
        }
        BOOL bSame = TRUE;
        UINT uiPos = cDirEntry.m_usPos32KBlock;
        for (UINT ui = 0; bSame && ui < cDirEntry.m_usCount32KBlock; ui++) {
            if (!ReadHostPage(fp.get(), static_cast<long>(ui) * SIZE32KBLOCK, aucHost)) {
                cZelk.LogError(CZELK_ERROR_READ, "error reading from file '%s'", cMatch.sPathHost.c_str());
                return FALSE;
            }
            if (!cZelk.CheckProgress(pfProgress, iPage++, iCountPage)) return FALSE;
            CEnd512ByteBlock cEnd;
            if (!cZelk.RxPage(aucStored, cEnd, uiPos, 0, bLinkOpen)) return FALSE;
            bLinkOpen = TRUE;
            bSame = memcmp(aucStored, aucHost, sizeof(aucStored)) == 0 ? TRUE : FALSE;
            uiPos = cDirBlock.m_ausFAT[uiPos];
        }
        cMatch.bSame = bSame;
    }
    if (bLinkOpen) cZelk.IOOutro();
    return TRUE;
}
