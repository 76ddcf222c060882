// The directory made from recovered chains, and the words for what was
// left out.
#include "zelk/recovery/recovered.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Turns chains read from the player into a directory image. The steps build on each other:
// NameRecoveredFile gives a chain the entry that FindProvenEntry matches to it,
// OrderRecoveredFiles sorts by the source and slot set there, ChooseRecoveredFiles cuts the sorted
// list to what fits, and BuildRecoveredDirectory fills the slots in that order. Files left unnamed
// get a made-up name, with an extension from GuessExtension. FormatLeftOut words the lines that
// ChooseRecoveredFiles and the chain assembly report.
struct CSignature {
    size_t uiOffset;
    const char* pszBytes;
    // Given apart because the bytes are compared with memcmp; the literal's closing zero is not
    // counted.
    size_t uiLength;
    const char* pszExtension;
};

const CSignature g_acSignature[] = {
    {0, "ID3", 3, ".mp3"},
    {0, "RIFF", 4, ".wav"},
    {0, "OggS", 4, ".ogg"},
    {0, "fLaC", 4, ".flac"},
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8, ".wma"},
    {4, "ftyp", 4, ".m4a"},
};

}  // namespace

const char* GuessExtension(const UCHAR* puc, size_t uiSize) {
    for (const CSignature& cSignature : g_acSignature) {
        // Tested before the compare so that no byte past uiSize is read: "ftyp" at offset 4 needs
        // 8 bytes.
        if (uiSize >= cSignature.uiOffset + cSignature.uiLength &&
            memcmp(puc + cSignature.uiOffset, cSignature.pszBytes, cSignature.uiLength) == 0)
            return cSignature.pszExtension;
    }
    // An MPEG audio frame starts with eleven bits set.
    if (uiSize >= 2 && puc[0] == 0xFF && (puc[1] & 0xE0) == 0xE0) return ".mp3";
    return ".bin";
}

// Bytes 41 00 42 00 00 give 3: inner zeros count, trailing ones do not. Zeros that a file really
// ended in are lost too, so the result is the least size the data can have.
size_t GetSizeToLastNonZero(const UCHAR* puc, size_t uiSize) {
    while (uiSize > 0 && puc[uiSize - 1] == 0) uiSize--;
    return uiSize;
}

const CDirEntry* FindProvenEntry(const CDirBlock& cDirBlock, const CRecoveredFile& cFile,
                                 const std::vector<CListedFile>* pacProof) {
    const size_t uiCountBlock = cFile.auiPos32KBlock.size();
    // The tests below read the chain's first block, so an empty chain must leave here.
    if (uiCountBlock == 0) return nullptr;
    for (UINT uiSlot = 0; uiSlot < CDIRBLOCK_MAXENTRY; uiSlot++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[uiSlot];
        // IsChainProof sees only the proof, never the entry. Comparing the fields first makes sure
        // that the proof in this slot belongs to the entry that stands there now; a slot without a
        // proof is passed over.
        if (pacProof && (uiSlot >= pacProof->size() || !IsSameFields((*pacProof)[uiSlot], GetListedFields(cDirEntry)) ||
                         !IsChainProof((*pacProof)[uiSlot], cFile.auiPos32KBlock, cFile.aulPage0, cFile.mapLastPage)))
            continue;
        long long llSize = static_cast<int32_t>(cDirEntry.m_lSize);
        // The size must round up to the chain's block count: 40000 bytes need 2 blocks and leave
        // 7232 in the last, while 65536 also need 2 but leave 0. BuildRecoveredDirectory copies a
        // matching entry whole, so an entry that disagreed with its chain would be stored that
        // way.
        if (cDirEntry.m_usPos32KBlock != cFile.auiPos32KBlock[0] || cDirEntry.m_usCount32KBlock != uiCountBlock ||
            llSize <= 0 || static_cast<size_t>((llSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK) != uiCountBlock ||
            cDirEntry.m_usSize32KMod != llSize % SIZE32KBLOCK || cDirEntry.m_szName[0] == '\0' ||
            !memchr(cDirEntry.m_szName, '\0', sizeof(cDirEntry.m_szName)))
            continue;
        UCHAR aucProperty[sizeof(cDirEntry.m_aucProperty)];
        PropertyFromFirst(cFile.aucFirst, aucProperty);
        // Without pacProof these four bytes are the only file content compared.
        if (memcmp(cDirEntry.m_aucProperty, aucProperty, sizeof(aucProperty)) == 0) return &cDirEntry;
    }
    return nullptr;
}

BOOL NameRecoveredFile(CRecoveredFile& cFile, const CDirBlock& cDirBlock, UINT uiSource,
                       const std::vector<CListedFile>* pacProof) {
    const CDirEntry* pcEntry = FindProvenEntry(cDirBlock, cFile, pacProof);
    if (!pcEntry) return FALSE;
    cFile.bNamed = TRUE;
    // Copied rather than pointed to, since the directory it comes from may be the one
    // BuildRecoveredDirectory clears.
    cFile.cEntry = *pcEntry;
    cFile.uiSource = uiSource;
    cFile.uiSlot = static_cast<UINT>(pcEntry - cDirBlock.m_acDirEntry);
    return TRUE;
}

void OrderRecoveredFiles(std::vector<CRecoveredFile>& acFile) {
    std::stable_sort(acFile.begin(), acFile.end(), [](const CRecoveredFile& cA, const CRecoveredFile& cB) {
        if (cA.bNamed != cB.bNamed) return cA.bNamed > cB.bNamed;
        // Two unnamed files must compare as equal, so that the stable sort leaves them in the
        // order they came.
        if (!cA.bNamed) return false;
        if (cA.uiSource != cB.uiSource) return cA.uiSource < cB.uiSource;
        // Source 0 slot 7, source 1 slot 2 and source 0 slot 3 come out as slot 3, slot 7, then
        // source 1's file.
        return cA.uiSlot < cB.uiSlot;
    });
}

void ChooseRecoveredFiles(std::vector<CRecoveredFile>& acFile, std::vector<CChainLeftOut>& acLeftOut) {
    std::vector<CChainLeftOut> acLine;
    for (size_t ui = 0; ui < acFile.size(); ui++) {
        const CRecoveredFile& cFile = acFile[ui];
        // The place in the list alone decides, so the files must have been ordered before. With 62
        // files, those at 60 and 61 are dropped.
        const BOOL bKept = ui < CDIRBLOCK_MAXENTRY;
        if (cFile.bDamaged) {
            acLine.push_back(cFile.cDamage);
            // Set here because whether a damaged file is listed is known only once its place is.
            acLine.back().bListed = bKept;
        } else if (!bKept) {
            UINT uiPos = cFile.auiPos32KBlock[0];
            acLine.push_back({CHAIN_NOROOM, uiPos, uiPos, static_cast<UINT>(cFile.auiPos32KBlock.size())});
        }
    }
    // Chains hold blocks of their own: no two lines share a first block.
    std::sort(acLine.begin(), acLine.end(), [](const CChainLeftOut& cA, const CChainLeftOut& cB) {
        return cA.uiPos32KBlockFirst < cB.uiPos32KBlockFirst;
    });
    // Only the new lines are sorted; those already in acLeftOut stay ahead of them.
    acLeftOut.insert(acLeftOut.end(), acLine.begin(), acLine.end());
    if (acFile.size() > CDIRBLOCK_MAXENTRY) acFile.resize(CDIRBLOCK_MAXENTRY);
}

// One unknown state rejects the whole table, because a damaged table could otherwise mark good
// blocks as bad.
BOOL IsBlockStateTableReadable(const CDirBlock& cDirBlock, UINT uiCount32KBlock) {
    for (UINT ui = 0; ui < uiCount32KBlock && ui < CDIRBLOCK_MAX32KBLOCK; ui++) {
        UCHAR ucState = cDirBlock.m_auc32KBlockUsed[ui];
        if (ucState != BLOCKSTATE_FREE && ucState != BLOCKSTATE_USED && ucState != BLOCKSTATE_BAD) return FALSE;
    }
    return TRUE;
}

void SetBlockCounts(CDirBlock& cDirBlock, const std::vector<bool>& abBad, UINT uiCountFile, UINT uiCountUsed,
                    UINT uiCount32KBlock) {
    UINT uiCountBad = 0;
    // Runs after the files' blocks are marked and overwrites their state, so abBad must no longer
    // name a block that a file holds.
    for (UINT ui = 1; ui < uiCount32KBlock && ui < abBad.size(); ui++) {
        if (!abBad[ui]) continue;
        cDirBlock.m_auc32KBlockUsed[ui] = BLOCKSTATE_BAD;
        uiCountBad++;
    }
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    cDirHeader.m_usCountEntry = static_cast<USHORT>(uiCountFile);
    cDirHeader.m_usCount32KBlockBad = static_cast<USHORT>(uiCountBad);
    // Bad blocks count as used too: of 1000 blocks with 20 used and 3 bad, 23 are stored as used
    // and 977 as remaining.
    cDirHeader.m_usCount32KBlockUsed = static_cast<USHORT>(uiCountUsed + uiCountBad);
    cDirHeader.m_usCount32KBlockRemaining = static_cast<USHORT>(uiCount32KBlock - uiCountUsed - uiCountBad);
}

void BuildRecoveredDirectory(CDirBlock& cDirBlock, const std::vector<CRecoveredFile>& acFile,
                             const CDirBlock& cDirBlockOld, UINT uiCount32KBlock, time_t lTime) {
    if (uiCount32KBlock > CDIRBLOCK_MAX32KBLOCK) uiCount32KBlock = CDIRBLOCK_MAX32KBLOCK;
    // The old table is read before cDirBlock, which may be the same image,
    // is cleared.
    std::vector<bool> abBad(uiCount32KBlock, false);
    if (IsBlockStateTableReadable(cDirBlockOld, uiCount32KBlock)) {
        for (UINT ui = 1; ui < uiCount32KBlock; ui++) abBad[ui] = cDirBlockOld.m_auc32KBlockUsed[ui] == BLOCKSTATE_BAD;
    }
    // Zeroes the unused slots and every table link, so only what the files need is written below.
    memset(&cDirBlock, 0, sizeof(cDirBlock));
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    cDirHeader.m_usVersion = 0x0100;
    cDirHeader.m_usCount32KBlockAvailable = static_cast<USHORT>(uiCount32KBlock);
    memset(cDirBlock.m_auc32KBlockUsed, BLOCKSTATE_FREE, sizeof(cDirBlock.m_auc32KBlockUsed));
    UINT uiCountUsed = 0;
    UINT uiCountFile = 0;
    for (const CRecoveredFile& cFile : acFile) {
        if (uiCountFile == CDIRBLOCK_MAXENTRY) break;
        size_t uiCountBlock = cFile.auiPos32KBlock.size();
        if (uiCountBlock == 0) continue;
        // The slot is the count before the increment, and the name below uses the count after it:
        // slot 4 becomes recovered-05, even when named files fill the slots before it.
        CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[uiCountFile++];
        if (cFile.bNamed) {
            // Proven the chain's: its name, size and time as uploaded.
            cDirEntry = cFile.cEntry;
        } else {
            // A last block of zeros only is kept whole: the file ends
            // somewhere in it, and its blocks must agree with its size.
            size_t uiSizeLast = cFile.uiSizeLastBlock ? cFile.uiSizeLastBlock : SIZE32KBLOCK;
            // Three blocks with 100 bytes in the last give 2 * 32768 + 100 = 65636, with 100 as
            // the remainder. A last block taken whole gives 98304 and a remainder of 0.
            long long llSize = static_cast<long long>(uiCountBlock - 1) * SIZE32KBLOCK + uiSizeLast;
            cDirEntry.m_usPos32KBlock = static_cast<USHORT>(cFile.auiPos32KBlock[0]);
            cDirEntry.m_usCount32KBlock = static_cast<USHORT>(uiCountBlock);
            cDirEntry.m_usSize32KMod = static_cast<USHORT>(llSize % SIZE32KBLOCK);
            cDirEntry.m_lSize = static_cast<int32_t>(llSize);
            cDirEntry.m_lTimeUpload = static_cast<int32_t>(lTime);
            // As an upload stores them: the first four bytes, last first.
            PropertyFromFirst(cFile.aucFirst, cDirEntry.m_aucProperty);
            snprintf(cDirEntry.m_szName, sizeof(cDirEntry.m_szName), "recovered-%02u%s", uiCountFile,
                     GuessExtension(cFile.aucFirst, sizeof(cFile.aucFirst)));
        }
        for (size_t ui = 0; ui < uiCountBlock; ui++) {
            UINT uiPos = cFile.auiPos32KBlock[ui];
            cDirBlock.m_auc32KBlockUsed[uiPos] = BLOCKSTATE_USED;
            // The last block links to 0, which GetEntryChain refuses as a file block.
            cDirBlock.m_ausFAT[uiPos] = static_cast<USHORT>(ui + 1 < uiCountBlock ? cFile.auiPos32KBlock[ui + 1] : 0);
            // A block that a file holds loses its old bad mark; otherwise SetBlockCounts would
            // turn it from used to bad and count it twice.
            abBad[uiPos] = false;
        }
        uiCountUsed += static_cast<UINT>(uiCountBlock);
    }
    // Block 0 is reserved with the first file, as an upload reserves it.
    if (uiCountFile > 0) {
        cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
        // Two files on 5 blocks therefore give 6 used blocks.
        uiCountUsed++;
    }
    SetBlockCounts(cDirBlock, abBad, uiCountFile, uiCountUsed, uiCount32KBlock);
    cDirHeader.m_lTimeLastUpdate = static_cast<int32_t>(lTime);
}

void FormatLeftOut(const CChainLeftOut& c, char* psz, size_t uiSize) {
    const char* pszS = c.uiCount32KBlock == 1 ? "" : "s";
    switch (c.iReason) {
        case CHAIN_BROKEN:
            snprintf(psz, uiSize, "left out: chain from block %u (%u block%s), its next block %u does not follow it",
                     c.uiPos32KBlockFirst, c.uiCount32KBlock, pszS, c.uiPos32KBlockAt);
            break;
        case CHAIN_CLAIMED:
            snprintf(psz, uiSize, "left out: chain from block %u (%u block%s), its next block %u is another chain's",
                     c.uiPos32KBlockFirst, c.uiCount32KBlock, pszS, c.uiPos32KBlockAt);
            break;
        case CHAIN_ORPHAN:
            snprintf(psz, uiSize, "left out: %u block%s from block %u, whose chain has lost its start",
                     c.uiCount32KBlock, pszS, c.uiPos32KBlockFirst);
            break;
        // Both reasons name a page and share one line; bListed tells whether the file was kept
        // despite the damage.
        case CHAIN_CHECKSUM:
        case CHAIN_NEIGHBOURS:
            snprintf(psz, uiSize, "%s: chain from block %u (%u block%s), page %u of block %u %s",
                     c.bListed ? "listed damaged" : "left out", c.uiPos32KBlockFirst, c.uiCount32KBlock, pszS, c.uiPage,
                     c.uiPos32KBlockAt, c.iReason == CHAIN_CHECKSUM ? "fails its checksum" : "names other neighbours");
            break;
        // CHAIN_NOROOM ends up here, as would a reason without a case of its own.
        default:
            snprintf(psz, uiSize, "left out: chain from block %u (%u block%s), no room for more than %d files",
                     c.uiPos32KBlockFirst, c.uiCount32KBlock, pszS, CDIRBLOCK_MAXENTRY);
            break;
    }
}
