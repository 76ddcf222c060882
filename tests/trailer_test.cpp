// The trailer's chain fields read back into block positions, the page
// checksum, and the chains assembled from per-block trailers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/pattern.h"
#include "zelk/fs/chains.h"
#include "zelk/link/pagetrailer.h"

// Found by argument lookup from the comparisons of the test macros.
inline bool operator==(const CChainLeftOut& c1, const CChainLeftOut& c2) {
    return c1.iReason == c2.iReason && c1.uiPos32KBlockFirst == c2.uiPos32KBlockFirst &&
           c1.uiPos32KBlockAt == c2.uiPos32KBlockAt && c1.uiCount32KBlock == c2.uiCount32KBlock;
}

inline std::ostream& operator<<(std::ostream& cOut, const CChainLeftOut& c) {
    return cOut << "{" << c.iReason << ", " << c.uiPos32KBlockFirst << ", " << c.uiPos32KBlockAt << ", "
                << c.uiCount32KBlock << "}";
}

namespace {

CEnd512ByteBlock FromHex(const char* psz) {
    CEnd512ByteBlock cEnd;
    UCHAR* puc = reinterpret_cast<UCHAR*>(&cEnd);
    for (size_t ui = 0; ui < sizeof(cEnd); ui++) {
        char* pszEnd = nullptr;
        puc[ui] = static_cast<UCHAR>(strtoul(psz, &pszEnd, 16));
        psz = pszEnd;
    }
    return cEnd;
}

TEST(Trailer, EveryPositionReadsBackInEitherMemory) {
    std::vector<UINT> auiPos = {1, 2, 63, 64, 255, 256, 300, 511, 512, 767, 768, 1023, CZELK_NOBLOCK};
    for (BOOL bExternal : {FALSE, TRUE}) {
        for (UINT uiPrev : auiPos) {
            for (UINT uiNext : auiPos) {
                CEnd512ByteBlock cEnd;
                BuildEnd512ByteBlock(cEnd, 0x1234, uiPrev, uiNext, bExternal);
                UINT uiPrevRead = 7, uiNextRead = 7;
                ASSERT_TRUE(DecodeEnd512ByteBlock(cEnd, bExternal, uiPrevRead, uiNextRead))
                    << uiPrev << " " << uiNext << " " << bExternal;
                EXPECT_EQ(uiPrevRead, uiPrev);
                EXPECT_EQ(uiNextRead, uiNext);
            }
        }
    }
}

// Trailers as the player holds them, offset 0 first, each read as a trailer
// of either memory: what it names there, or that it is refused.
TEST(Trailer, StoredFieldsDecodeOrAreRefused) {
    struct CVerdict {
        BOOL bValid;
        UINT uiPrev;
        UINT uiNext;
    };
    const CVerdict REFUSED = {FALSE, 0, 0};
    struct CCase {
        const char* pszTrailer;
        CVerdict cInternal;
        CVerdict cExternal;
    };
    const CCase acCase[] = {
        // Blocks 300 and 302 of one memory are nothing in the other.
        {"00 80 4B 00 01 01 00 00 4B 00 01 01 00 01 00 2C", {TRUE, 300, 302}, REFUSED},
        {"00 80 4B 01 00 00 00 00 4B 01 00 00 00 01 00 2C", REFUSED, {TRUE, 300, 302}},
        // Directory, probe and scan writes name block 0 both ways; read in
        // the internal memory, the card's selector names block 1024, which
        // no address reaches.
        {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {TRUE, 0, 0}, REFUSED},
        {"00 00 00 01 00 00 00 00 00 01 00 00 00 00 00 00", REFUSED, {TRUE, 0, 0}},
        // A single-block file.
        {"FF FF FF FF FF FF FF FF FF FF FF FF 00 00 FF FF",
         {TRUE, CZELK_NOBLOCK, CZELK_NOBLOCK},
         {TRUE, CZELK_NOBLOCK, CZELK_NOBLOCK}},
        // Erased flash reads as no neighbours; its checksum fails instead.
        {"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
         {TRUE, CZELK_NOBLOCK, CZELK_NOBLOCK},
         {TRUE, CZELK_NOBLOCK, CZELK_NOBLOCK}},
        // A page number that is not a block's first page.
        {"00 81 4B 00 01 01 00 00 4B 00 01 01 00 01 00 2C", REFUSED, REFUSED},
        // The two copies of the 8192 KB index disagree, or do not fit the page.
        {"00 80 4B 00 01 00 00 00 4B 00 01 01 00 01 00 2C", REFUSED, REFUSED},
        {"00 80 4B 00 01 01 00 00 4B 00 00 00 00 01 00 2C", REFUSED, REFUSED},
        // The short copy of the previous block disagrees.
        {"00 80 4B 00 01 01 00 00 4B 00 01 01 00 01 00 2D", REFUSED, REFUSED},
        // No next block but a next index; a position beyond the addresses.
        {"FF FF FF FF 00 00 FF FF FF FF FF FF 00 00 FF FF", REFUSED, REFUSED},
        {"00 00 00 02 00 00 FF FF FF FF FF FF 00 00 FF FF", REFUSED, REFUSED},
    };
    for (const CCase& cCase : acCase) {
        for (BOOL bExternal : {FALSE, TRUE}) {
            const CVerdict& cExpected = bExternal ? cCase.cExternal : cCase.cInternal;
            UINT uiPrev = 7, uiNext = 7;
            BOOL bValid = DecodeEnd512ByteBlock(FromHex(cCase.pszTrailer), bExternal, uiPrev, uiNext);
            EXPECT_EQ(bValid, cExpected.bValid) << cCase.pszTrailer << " external " << bExternal;
            if (bValid && cExpected.bValid) {
                EXPECT_EQ(uiPrev, cExpected.uiPrev) << cCase.pszTrailer << " external " << bExternal;
                EXPECT_EQ(uiNext, cExpected.uiNext) << cCase.pszTrailer << " external " << bExternal;
            }
        }
    }
}

TEST(Trailer, PageChecksumMatchesOnlyItsOwnData) {
    std::vector<UCHAR> auc = MakeBytes(512);
    CEnd512ByteBlock cEnd;
    BuildEnd512ByteBlock(cEnd, ChecksumWords(auc.data(), 256, 0), 3, 5, FALSE);
    EXPECT_TRUE(IsPageChecksumValid(auc.data(), cEnd));
    for (size_t ui : {0u, 1u, 300u, 511u}) {
        std::vector<UCHAR> aucFlipped = auc;
        aucFlipped[ui] ^= 0x10;
        EXPECT_FALSE(IsPageChecksumValid(aucFlipped.data(), cEnd)) << ui;
    }
    // An erased page: data and trailer all 0xFF.
    std::vector<UCHAR> aucErased(512, 0xFF);
    EXPECT_FALSE(IsPageChecksumValid(aucErased.data(), FromHex("FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF")));
}

// A memory of 24 blocks described block by block: prev and next of each
// sound trailer; the rest unreadable, erased or not ours.
struct CLinkSpec {
    UINT uiPos;
    UINT uiPrev;
    UINT uiNext;
};
const UINT NONE = CZELK_NOBLOCK;

std::vector<CBlockLinks> MakeLinks(const std::vector<CLinkSpec>& acSpec, UINT uiCount = 24) {
    std::vector<CBlockLinks> acLinks(uiCount);
    for (const CLinkSpec& cSpec : acSpec) {
        acLinks[cSpec.uiPos].bValid = TRUE;
        acLinks[cSpec.uiPos].uiPos32KBlockPrev = cSpec.uiPrev;
        acLinks[cSpec.uiPos].uiPos32KBlockNext = cSpec.uiNext;
    }
    return acLinks;
}

std::vector<std::vector<UINT>> Positions(const std::vector<CChain>& acChain) {
    std::vector<std::vector<UINT>> aauiPos;
    for (const CChain& cChain : acChain) aauiPos.push_back(cChain.auiPos32KBlock);
    return aauiPos;
}

TEST(Chains, AssembledFromTheTrailers) {
    struct CCase {
        const char* pszWhat;
        std::vector<CLinkSpec> acSpec;
        std::vector<std::vector<UINT>> aauiChain;
        std::vector<CChainLeftOut> acLeftOut;
    };
    const CCase acCase[] = {
        {"chains in start order, any block order; block 0 and scan leftovers ignored",
         {{0, 0, 0}, {7, 4, NONE}, {3, NONE, 4}, {4, 3, 7}, {5, NONE, NONE}, {9, 0, 0}, {1, NONE, 12}, {12, 1, NONE}},
         {{1, 12}, {3, 4, 7}, {5}},
         {}},
        {"nothing sound", {}, {}, {}},
        {"a next block that is unreadable", {{2, NONE, 6}, {10, NONE, NONE}}, {{10}}, {{CHAIN_BROKEN, 2, 6, 1}}},
        {"a next block beyond the memory", {{2, NONE, 3}, {3, 2, 40}}, {}, {{CHAIN_BROKEN, 2, 40, 2}}},
        {"a next block that names block 0", {{2, NONE, 3}, {3, 0, NONE}}, {}, {{CHAIN_BROKEN, 2, 3, 1}}},
        // A deleted file's first block still points into blocks that a later
        // upload took: the later file is kept, the stale chain left out.
        {"two chains claim one block",
         {{2, NONE, 3}, {8, NONE, 3}, {3, 8, 11}, {11, 3, NONE}},
         {{8, 3, 11}},
         {{CHAIN_CLAIMED, 2, 3, 1}}},
        {"a next block whose previous one is another, unowned block",
         {{2, NONE, 3}, {3, 5, NONE}},
         {},
         {{CHAIN_BROKEN, 2, 3, 1}, {CHAIN_ORPHAN, 3, 3, 1}}},
        {"blocks whose start is lost",
         {{12, 20, 13}, {13, 12, 14}, {14, 13, NONE}, {16, 15, NONE}},
         {},
         {{CHAIN_ORPHAN, 12, 12, 3}, {CHAIN_ORPHAN, 16, 16, 1}}},
        {"a run of blocks that closes on itself", {{14, 15, 15}, {15, 14, 14}}, {}, {{CHAIN_ORPHAN, 14, 14, 2}}},
        {"a block that names itself", {{6, NONE, 6}}, {}, {{CHAIN_BROKEN, 6, 6, 1}}},
    };
    for (const CCase& cCase : acCase) {
        std::vector<CChain> acChain;
        std::vector<CChainLeftOut> acLeftOut;
        AssembleChains(MakeLinks(cCase.acSpec), acChain, acLeftOut);
        EXPECT_EQ(Positions(acChain), cCase.aauiChain) << cCase.pszWhat;
        EXPECT_EQ(acLeftOut, cCase.acLeftOut) << cCase.pszWhat;
    }
}

// A whole memory of single-block files and one long chain through every
// other block: nothing is lost at the ends of the memory.
TEST(Chains, WholeMemory) {
    std::vector<CLinkSpec> acSpec;
    const UINT uiCount = 1024;
    for (UINT uiPos = 1; uiPos < uiCount; uiPos += 2)
        acSpec.push_back({uiPos, uiPos == 1 ? NONE : uiPos - 2, uiPos + 2 < uiCount ? uiPos + 2 : NONE});
    for (UINT uiPos = 2; uiPos < uiCount; uiPos += 2) acSpec.push_back({uiPos, NONE, NONE});
    std::vector<CChain> acChain;
    std::vector<CChainLeftOut> acLeftOut;
    AssembleChains(MakeLinks(acSpec, uiCount), acChain, acLeftOut);
    EXPECT_TRUE(acLeftOut.empty());
    ASSERT_EQ(acChain.size(), 1u + 511u);
    EXPECT_EQ(acChain[0].auiPos32KBlock.size(), 512u);
    EXPECT_EQ(acChain[0].auiPos32KBlock.back(), 1023u);
    EXPECT_EQ(acChain.back().auiPos32KBlock, std::vector<UINT>{1022});
}

}  // namespace
