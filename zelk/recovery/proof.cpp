// The proof of a file's content: the pages hashed, and held against a
// directory entry and the player's pages.
#include "zelk/recovery/proof.h"

#include <cstring>

#include "zelk/geometry.h"

// Makes records that tie a directory entry to the bytes of its blocks through the hashes of a few
// pages, and checks such records. GetListedFields and GetEntryChain take the fields and the chain
// from a directory image, and ProveEntry adds page hashes that a callback supplies. IsProofOf
// later holds a record against an image, HoldsProof against pages, and IsChainProof against a
// chain already read, by answering HoldsProof from hashes in memory. Proving and checking both
// find the file's end through GetPageEnd, so they look at the same pages.
uint64_t HashPage(const UCHAR* pauc512) {
    uint64_t ul = 0xCBF29CE484222325ULL;
    for (size_t ui = 0; ui < SIZE512BYTEBLOCK; ui++) {
        // Unsigned arithmetic wraps modulo 2^64. Kept proofs are compared for equality, so
        // changing a step or constant makes them all fail.
        ul ^= pauc512[ui];
        ul *= 0x100000001B3ULL;
    }
    // The mix spreads the last bytes over every bit.
    ul ^= ul >> 33;
    // Odd multipliers and these shifts can be undone, so the mix never merges two different
    // values.
    ul *= 0xFF51AFD7ED558CCDULL;
    ul ^= ul >> 33;
    ul *= 0xC4CEB9FE1A85EC53ULL;
    ul ^= ul >> 33;
    return ul;
}

UINT GetPageEnd(SIGNED32 lSize) {
    const long long llSize = static_cast<int32_t>(lSize);
    if (llSize <= 0) return 0;
    // Size 32768 ends in page 63 of its block; 32769 ends in page 0 of the next, as 32768 % 32768
    // is 0.
    return static_cast<UINT>(((llSize - 1) % SIZE32KBLOCK) / SIZE512BYTEBLOCK);
}

CListedFile GetListedFields(const CDirEntry& cDirEntry) {
    CListedFile c;
    c.uiPos32KBlock = cDirEntry.m_usPos32KBlock;
    c.uiCount32KBlock = cDirEntry.m_usCount32KBlock;
    c.lSize = cDirEntry.m_lSize;
    memcpy(c.aucProperty, cDirEntry.m_aucProperty, sizeof(c.aucProperty));
    return c;
}

std::vector<UINT> GetEntryChain(const CDirBlock& cDirBlock, UINT uiSlot) {
    std::vector<UINT> auiChain;
    if (uiSlot >= CDIRBLOCK_MAXENTRY) return auiChain;
    const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[uiSlot];
    const UINT uiCount = cDirEntry.m_usCount32KBlock;
    std::vector<bool> abSeen(CDIRBLOCK_MAX32KBLOCK, false);
    UINT uiPos = cDirEntry.m_usPos32KBlock;
    for (UINT ui = 0; ui < uiCount; ui++) {
        // The range test comes first because uiPos indexes both abSeen and the table.
        if (uiPos == 0 || uiPos >= CDIRBLOCK_MAX32KBLOCK || abSeen[uiPos]) return std::vector<UINT>();
        abSeen[uiPos] = true;
        auiChain.push_back(uiPos);
        // The entry's count ends the walk, not the table: the link read after the last block is
        // dropped unjudged.
        uiPos = cDirBlock.m_ausFAT[uiPos];
    }
    return auiChain;
}

BOOL IsSameFields(const CListedFile& c1, const CListedFile& c2) {
    return c1.uiPos32KBlock == c2.uiPos32KBlock && c1.uiCount32KBlock == c2.uiCount32KBlock &&
           static_cast<int32_t>(c1.lSize) == static_cast<int32_t>(c2.lSize) &&
           memcmp(c1.aucProperty, c2.aucProperty, sizeof(c1.aucProperty)) == 0;
}

BOOL IsSameRecord(const CListedFile& c1, const CListedFile& c2) {
    return IsSameFields(c1, c2) && c1.auiChain == c2.auiChain && c1.aulPage0 == c2.aulPage0 &&
           c1.ulPageEnd == c2.ulPageEnd && c1.ulPageAfter == c2.ulPageAfter;
}

// Reads no page: a match ties the proof to the entry, and only HoldsProof tells whether the bytes
// are still there.
BOOL IsProofOf(const CListedFile& cProof, const CDirBlock& cDirBlock, UINT uiSlot) {
    if (!cProof.IsProven() || uiSlot >= CDIRBLOCK_MAXENTRY) return FALSE;
    if (!IsSameFields(cProof, GetListedFields(cDirBlock.m_acDirEntry[uiSlot]))) return FALSE;
    // A proven record has a page hash, so the count is above 0 here and the empty chain of a
    // failed walk cannot match.
    return cProof.auiChain.size() == cProof.uiCount32KBlock && cProof.aulPage0.size() == cProof.uiCount32KBlock &&
           cProof.auiChain == GetEntryChain(cDirBlock, uiSlot);
}

BOOL ProveEntry(const CDirBlock& cDirBlock, UINT uiSlot, const FNPAGEHASH& fnHash, CListedFile& cProof) {
    if (uiSlot >= CDIRBLOCK_MAXENTRY) return FALSE;
    const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[uiSlot];
    CListedFile c = GetListedFields(cDirEntry);
    c.auiChain = GetEntryChain(cDirBlock, uiSlot);
    if (c.auiChain.empty() || static_cast<int32_t>(c.lSize) <= 0) return FALSE;
    for (UINT uiPos : c.auiChain) {
        uint64_t ul = 0;
        if (!fnHash(uiPos, 0, ul)) return FALSE;
        c.aulPage0.push_back(ul);
    }
    const UINT uiLast = c.auiChain.back();
    const UINT uiPageEnd = GetPageEnd(c.lSize);
    if (!fnHash(uiLast, uiPageEnd, c.ulPageEnd)) return FALSE;
    // When the file ends in the block's last page, nothing is asked and ulPageAfter stays 0.
    if (uiPageEnd + 1 < COUNT512BYTEBLOCK && !fnHash(uiLast, uiPageEnd + 1, c.ulPageAfter)) return FALSE;
    // Written only now, so a failure leaves the caller's record as it was.
    cProof = c;
    return TRUE;
}

BOOL HoldsProof(const CListedFile& cProof, const FNPAGEHASH& fnHash, BOOL& bUnread) {
    bUnread = FALSE;
    // Equal, non-empty lists keep aulPage0[ui] and back() below within bounds.
    if (!cProof.IsProven() || cProof.auiChain.size() != cProof.aulPage0.size()) return FALSE;
    auto Holds = [&](UINT uiPos, UINT uiPage, uint64_t ulExpected) {
        uint64_t ul = 0;
        if (!fnHash(uiPos, uiPage, ul)) {
            bUnread = TRUE;
            return FALSE;
        }
        return ul == ulExpected ? TRUE : FALSE;
    };
    for (size_t ui = 0; ui < cProof.auiChain.size(); ui++) {
        if (!Holds(cProof.auiChain[ui], 0, cProof.aulPage0[ui])) return FALSE;
    }
    const UINT uiLast = cProof.auiChain.back();
    const UINT uiPageEnd = GetPageEnd(cProof.lSize);
    if (!Holds(uiLast, uiPageEnd, cProof.ulPageEnd)) return FALSE;
    return uiPageEnd + 1 >= COUNT512BYTEBLOCK || Holds(uiLast, uiPageEnd + 1, cProof.ulPageAfter);
}

BOOL IsChainProof(const CListedFile& cProof, const std::vector<UINT>& auiChain, const std::vector<uint64_t>& aulPage0,
                  const std::map<UINT, uint64_t>& mapLastPage) {
    if (!cProof.IsProven() || cProof.uiCount32KBlock != auiChain.size() || cProof.auiChain != auiChain ||
        cProof.aulPage0 != aulPage0)
        return FALSE;
    // Not passed on: a page missing from mapLastPage simply means not proven.
    BOOL bUnread = FALSE;
    auto fnHash = [&](UINT uiPos, UINT uiPage, uint64_t& ul) {
        if (uiPos != auiChain.back()) return FALSE;
        if (uiPage == 0 && !aulPage0.empty()) {
            ul = aulPage0.back();
            return TRUE;
        }
        auto it = mapLastPage.find(uiPage);
        if (it == mapLastPage.end()) return FALSE;
        ul = it->second;
        return TRUE;
    };
    // Page 0 of every block is proven above; HoldsProof asks for each again.
    auto fnLast = [&](UINT uiPos, UINT uiPage, uint64_t& ul) {
        // A file of 300 bytes ends in page 0, so that hash comes from aulPage0 and only page 1
        // from the map.
        if (uiPage == 0) {
            for (size_t ui = 0; ui < auiChain.size(); ui++) {
                if (auiChain[ui] != uiPos) continue;
                ul = aulPage0[ui];
                return TRUE;
            }
            return FALSE;
        }
        return fnHash(uiPos, uiPage, ul);
    };
    return HoldsProof(cProof, fnLast, bUnread);
}
