// Tags found by their own size fields, from the start and from the end,
// and the frames between them walked. The source is read in pieces: a
// window for the tags at each end, a buffer for the frames.
#include "zelk/audio/tidy.h"

#include <cstring>
#include <vector>

namespace {

const size_t SIZEAPEHEADER = 32;
const size_t SIZEID3V1 = 128;
// A Lyrics3 v1 block holds at most 5100 bytes of lyrics.
const size_t SIZELYRICS1MAX = 5100 + 11 + 9;
// The piece read at once while frames are looked for, walked or copied.
const size_t SIZEPIECE = 65536;

UINT GetLE32(const UCHAR* pauc) {
    return pauc[0] | (static_cast<UINT>(pauc[1]) << 8) | (static_cast<UINT>(pauc[2]) << 16) |
           (static_cast<UINT>(pauc[3]) << 24);
}

BOOL HasAt(const UCHAR* pauc, size_t uiSize, size_t uiPos, const char* pszMagic) {
    size_t uiLength = strlen(pszMagic);
    return uiPos + uiLength <= uiSize && memcmp(pauc + uiPos, pszMagic, uiLength) == 0;
}

BOOL SourceHasAt(CByteReader& cSource, size_t uiPos, const char* pszMagic) {
    UCHAR auc[16];
    const size_t uiLength = strlen(pszMagic);
    return cSource.ReadAt(uiPos, auc, uiLength) == uiLength && memcmp(auc, pszMagic, uiLength) == 0;
}

// The size of the ID3v2 or APE tag at uiPos; 0 when there is none that
// fits the data.
size_t GetLeadingTagSize(CByteReader& cSource, size_t uiPos) {
    UCHAR auc[SIZEAPEHEADER];
    const size_t uiRead = cSource.ReadAt(uiPos, auc, sizeof(auc));
    size_t uiTag = 0;
    if (HasAt(auc, uiRead, 0, "ID3")) {
        uiTag = GetId3v2Size(auc, uiRead);
    } else if (HasAt(auc, uiRead, 0, "APETAGEX") && uiRead == SIZEAPEHEADER) {
        // A header at the start: its size counts the items and the footer.
        uiTag = SIZEAPEHEADER + GetLE32(auc + 12);
    }
    return uiTag <= cSource.Size() - uiPos ? uiTag : 0;
}

// The size of an APE or Lyrics3 tag ending at uiEnd; 0 when there is none.
// pauc holds the uiWindow bytes before uiEnd.
size_t GetTrailingTagSize(CByteReader& cSource, size_t uiEnd) {
    std::vector<UCHAR> auc(uiEnd < SIZELYRICS1MAX ? uiEnd : SIZELYRICS1MAX);
    const size_t uiWindow = auc.size(), uiBase = uiEnd - uiWindow;
    if (cSource.ReadAt(uiBase, auc.data(), uiWindow) != uiWindow) return 0;
    const UCHAR* pauc = auc.data();
    if (uiWindow >= SIZEAPEHEADER && HasAt(pauc, uiWindow, uiWindow - SIZEAPEHEADER, "APETAGEX")) {
        const UCHAR* pFooter = pauc + uiWindow - SIZEAPEHEADER;
        size_t uiTag = GetLE32(pFooter + 12) + ((GetLE32(pFooter + 20) & 0x80000000U) ? SIZEAPEHEADER : 0);
        return uiTag >= SIZEAPEHEADER && uiTag <= uiEnd ? uiTag : 0;
    }
    if (uiWindow >= 15 && HasAt(pauc, uiWindow, uiWindow - 9, "LYRICS200")) {
        // Six digits give the size from LYRICSBEGIN to them.
        size_t uiLyrics = 0;
        for (size_t ui = uiWindow - 15; ui < uiWindow - 9; ui++) {
            if (pauc[ui] < '0' || pauc[ui] > '9') return 0;
            uiLyrics = uiLyrics * 10 + (pauc[ui] - '0');
        }
        size_t uiTag = uiLyrics + 15;
        return uiTag <= uiEnd && SourceHasAt(cSource, uiEnd - uiTag, "LYRICSBEGIN") ? uiTag : 0;
    }
    if (uiWindow >= 20 && HasAt(pauc, uiWindow, uiWindow - 9, "LYRICSEND")) {
        for (size_t ui = uiWindow - 20; ui + 1 > 0; ui--)
            if (HasAt(pauc, uiWindow, ui, "LYRICSBEGIN")) return uiWindow - ui;
    }
    return 0;
}

// The first confirmed frame from uiFrom to uiEnd, a piece at a time: each
// piece reaches far enough past its search range to hold a frame and the
// header after it.
BOOL FindFirstFrameIn(CByteReader& cSource, size_t uiFrom, size_t uiEnd, size_t& uiPos, CMpegFrame& cFrame) {
    const size_t uiOverlap = 2 * MPEGFRAME_MAXLENGTH + 4;
    std::vector<UCHAR> auc(SIZEPIECE + uiOverlap);
    for (size_t uiAt = uiFrom; uiAt < uiEnd; uiAt += SIZEPIECE) {
        const size_t uiWant = uiEnd - uiAt < auc.size() ? uiEnd - uiAt : auc.size();
        if (cSource.ReadAt(uiAt, auc.data(), uiWant) != uiWant) return FALSE;
        const BOOL bEnd = uiAt + uiWant == uiEnd;
        size_t uiFound = 0;
        if (FindConfirmedFrame(auc.data(), uiWant, bEnd ? uiWant : SIZEPIECE, bEnd, uiFound, cFrame)) {
            uiPos = uiAt + uiFound;
            return TRUE;
        }
    }
    return FALSE;
}

// The source read forward through one buffer.
class CForwardReader {
public:
    explicit CForwardReader(CByteReader& cSource) : m_cSource(cSource), m_auc(SIZEPIECE) {}
    // The uiSize (at most MPEGFRAME_MAXLENGTH) bytes at uiPos; null when
    // the source ends before them.
    const UCHAR* Get(size_t uiPos, size_t uiSize) {
        if (uiPos < m_uiBase || uiPos + uiSize > m_uiBase + m_uiFilled) {
            m_uiBase = uiPos;
            m_uiFilled = m_cSource.ReadAt(uiPos, m_auc.data(), m_auc.size());
        }
        return uiPos + uiSize <= m_uiBase + m_uiFilled ? m_auc.data() + (uiPos - m_uiBase) : nullptr;
    }

private:
    CByteReader& m_cSource;
    std::vector<UCHAR> m_auc;
    size_t m_uiBase = 0;
    size_t m_uiFilled = 0;
};

}  // namespace

BOOL FindMpegAudio(CByteReader& cSource, CMpegAudio& cAudio) {
    const size_t uiSize = cSource.Size();
    size_t uiPos = 0;
    cAudio.uiApeLeading = 0;
    cAudio.uiSizeApeLeading = 0;
    for (size_t uiTag; (uiTag = GetLeadingTagSize(cSource, uiPos)) != 0; uiPos += uiTag) {
        if (SourceHasAt(cSource, uiPos, "A") && cAudio.uiSizeApeLeading == 0) {
            cAudio.uiApeLeading = uiPos;
            cAudio.uiSizeApeLeading = uiTag;
        }
    }
    cAudio.bId3v1 = uiSize >= uiPos + SIZEID3V1 && SourceHasAt(cSource, uiSize - SIZEID3V1, "TAG");
    cAudio.uiId3v1 = cAudio.bId3v1 ? uiSize - SIZEID3V1 : uiSize;
    size_t uiEnd = cAudio.uiId3v1;
    for (size_t uiTag; uiEnd > uiPos && (uiTag = GetTrailingTagSize(cSource, uiEnd)) != 0 && uiTag <= uiEnd - uiPos;)
        uiEnd -= uiTag;
    if (!FindFirstFrameIn(cSource, uiPos, uiEnd, cAudio.uiStart, cAudio.cFirst)) return FALSE;
    cAudio.uiEnd = uiEnd;
    cAudio.uiBitrateMax = 0;
    cAudio.uiCountFrame = 0;
    cAudio.dSeconds = 0;
    CForwardReader cForward(cSource);
    CMpegFrame cFrame;
    const UCHAR* puc;
    for (uiPos = cAudio.uiStart; uiPos + 4 <= uiEnd && (puc = cForward.Get(uiPos, 4)) != nullptr &&
                                 ParseMpegHeader(puc, cFrame) && cFrame.uiLength <= uiEnd - uiPos;
         uiPos += cFrame.uiLength) {
        cAudio.uiCountFrame += 1;
        cAudio.dSeconds += static_cast<double>(cFrame.uiSamples) / cFrame.uiSampleRate;
        if (cFrame.uiBitrate > cAudio.uiBitrateMax) cAudio.uiBitrateMax = cFrame.uiBitrate;
    }
    cAudio.bFramesToEnd = uiPos == uiEnd;
    return TRUE;
}

BOOL FindMpegAudio(const UCHAR* pauc, size_t uiSize, CMpegAudio& cAudio) {
    CMemoryReader cSource(pauc, uiSize);
    return FindMpegAudio(cSource, cAudio);
}

BOOL IsTidyable(const CMpegAudio& cAudio, UINT uiKbpsCap) {
    return cAudio.cFirst.iVersion == MPEG_VERSION1 && cAudio.cFirst.iLayer == 3 &&
           (uiKbpsCap == 0 || cAudio.uiBitrateMax <= uiKbpsCap);
}

BOOL IsTidyAlready(const CMpegAudio& cAudio, size_t uiSize) {
    return cAudio.uiStart == 0 && cAudio.uiEnd == (cAudio.bId3v1 ? cAudio.uiId3v1 : uiSize);
}
