// Tags found by their own size fields, from the start and from the end;
// the frames between them copied as they are.
#include "zelk/audio/tidy.h"

#include <cstring>

#ifdef ZELK_HAVE_AUDIO
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <mpegfile.h>
#include <tbytevectorstream.h>
#endif

namespace {

const size_t SIZEAPEHEADER = 32;
const size_t SIZEID3V1 = 128;
// A Lyrics3 v1 block holds at most 5100 bytes of lyrics.
const size_t SIZELYRICS1MAX = 5100 + 11 + 9;

UINT GetLE32(const UCHAR* pauc) {
    return pauc[0] | (static_cast<UINT>(pauc[1]) << 8) | (static_cast<UINT>(pauc[2]) << 16) |
           (static_cast<UINT>(pauc[3]) << 24);
}

BOOL HasAt(const UCHAR* pauc, size_t uiSize, size_t uiPos, const char* pszMagic) {
    size_t uiLength = strlen(pszMagic);
    return uiPos + uiLength <= uiSize && memcmp(pauc + uiPos, pszMagic, uiLength) == 0;
}

// The size of the ID3v2 or APE tag at uiPos; 0 when there is none that
// fits the data.
size_t GetLeadingTagSize(const UCHAR* pauc, size_t uiSize, size_t uiPos) {
    size_t uiTag = 0;
    if (HasAt(pauc, uiSize, uiPos, "ID3")) {
        uiTag = GetId3v2Size(pauc + uiPos, uiSize - uiPos);
    } else if (HasAt(pauc, uiSize, uiPos, "APETAGEX") && uiPos + SIZEAPEHEADER <= uiSize) {
        // A header at the start: its size counts the items and the footer.
        uiTag = SIZEAPEHEADER + GetLE32(pauc + uiPos + 12);
    }
    return uiTag <= uiSize - uiPos ? uiTag : 0;
}

// The size of an APE or Lyrics3 tag ending at uiEnd; 0 when there is none.
size_t GetTrailingTagSize(const UCHAR* pauc, size_t uiEnd) {
    if (uiEnd >= SIZEAPEHEADER && HasAt(pauc, uiEnd, uiEnd - SIZEAPEHEADER, "APETAGEX")) {
        const UCHAR* pFooter = pauc + uiEnd - SIZEAPEHEADER;
        size_t uiTag = GetLE32(pFooter + 12) + ((GetLE32(pFooter + 20) & 0x80000000U) ? SIZEAPEHEADER : 0);
        return uiTag >= SIZEAPEHEADER && uiTag <= uiEnd ? uiTag : 0;
    }
    if (uiEnd >= 15 && HasAt(pauc, uiEnd, uiEnd - 9, "LYRICS200")) {
        // Six digits give the size from LYRICSBEGIN to them.
        size_t uiLyrics = 0;
        for (size_t ui = uiEnd - 15; ui < uiEnd - 9; ui++) {
            if (pauc[ui] < '0' || pauc[ui] > '9') return 0;
            uiLyrics = uiLyrics * 10 + (pauc[ui] - '0');
        }
        size_t uiTag = uiLyrics + 15;
        return uiTag <= uiEnd && HasAt(pauc, uiEnd, uiEnd - uiTag, "LYRICSBEGIN") ? uiTag : 0;
    }
    if (uiEnd >= 20 && HasAt(pauc, uiEnd, uiEnd - 9, "LYRICSEND")) {
        size_t uiFirst = uiEnd > SIZELYRICS1MAX ? uiEnd - SIZELYRICS1MAX : 0;
        for (size_t ui = uiEnd - 20; ui + 1 > uiFirst; ui--)
            if (HasAt(pauc, uiEnd, ui, "LYRICSBEGIN")) return uiEnd - ui;
    }
    return 0;
}

}  // namespace

BOOL FindMpegAudio(const UCHAR* pauc, size_t uiSize, CMpegAudio& cAudio) {
    size_t uiPos = 0;
    cAudio.uiApeLeading = 0;
    cAudio.uiSizeApeLeading = 0;
    for (size_t uiTag; (uiTag = GetLeadingTagSize(pauc, uiSize, uiPos)) != 0; uiPos += uiTag) {
        if (pauc[uiPos] == 'A' && cAudio.uiSizeApeLeading == 0) {
            cAudio.uiApeLeading = uiPos;
            cAudio.uiSizeApeLeading = uiTag;
        }
    }
    cAudio.bId3v1 = uiSize >= uiPos + SIZEID3V1 && HasAt(pauc, uiSize, uiSize - SIZEID3V1, "TAG");
    cAudio.uiId3v1 = cAudio.bId3v1 ? uiSize - SIZEID3V1 : uiSize;
    size_t uiEnd = cAudio.uiId3v1;
    for (size_t uiTag; uiEnd > uiPos && (uiTag = GetTrailingTagSize(pauc, uiEnd)) != 0 && uiTag <= uiEnd - uiPos;)
        uiEnd -= uiTag;
    size_t uiFound = 0;
    if (!FindFirstFrame(pauc + uiPos, uiEnd - uiPos, uiFound, cAudio.cFirst)) return FALSE;
    cAudio.uiStart = uiPos + uiFound;
    cAudio.uiEnd = uiEnd;
    cAudio.uiBitrateMax = 0;
    cAudio.uiCountFrame = 0;
    CMpegFrame cFrame;
    for (uiPos = cAudio.uiStart;
         uiPos + 4 <= uiEnd && ParseMpegHeader(pauc + uiPos, cFrame) && cFrame.uiLength <= uiEnd - uiPos;
         uiPos += cFrame.uiLength) {
        cAudio.uiCountFrame += 1;
        if (cFrame.uiBitrate > cAudio.uiBitrateMax) cAudio.uiBitrateMax = cFrame.uiBitrate;
    }
    cAudio.bFramesToEnd = uiPos == uiEnd;
    return TRUE;
}

BOOL IsTidyable(const CMpegAudio& cAudio, UINT uiKbpsCap) {
    return cAudio.cFirst.iVersion == MPEG_VERSION1 && cAudio.cFirst.iLayer == 3 &&
           (uiKbpsCap == 0 || cAudio.uiBitrateMax <= uiKbpsCap);
}

#ifdef ZELK_HAVE_AUDIO
namespace {

// The fields an ID3v1 tag holds, from the tags TagLib finds in the data,
// into those of cId3v1 still empty.
void CopyTags(const UCHAR* pauc, size_t uiSize, TagLib::ID3v1::Tag& cId3v1) {
    TagLib::ByteVector cBytes(reinterpret_cast<const char*>(pauc), static_cast<unsigned int>(uiSize));
    TagLib::ByteVectorStream cStream(cBytes);
    TagLib::MPEG::File cFile(&cStream, TagLib::ID3v2::FrameFactory::instance(), false);
    const TagLib::Tag* pcTag = cFile.isValid() ? cFile.tag() : nullptr;
    if (!pcTag) return;
    if (cId3v1.title().isEmpty()) cId3v1.setTitle(pcTag->title());
    if (cId3v1.artist().isEmpty()) cId3v1.setArtist(pcTag->artist());
    if (cId3v1.album().isEmpty()) cId3v1.setAlbum(pcTag->album());
    if (cId3v1.year() == 0) cId3v1.setYear(pcTag->year());
    if (cId3v1.track() == 0) cId3v1.setTrack(pcTag->track());
}

}  // namespace

BOOL TidyMpeg(const std::vector<UCHAR>& aucSource, std::vector<UCHAR>& aucTidy, std::string& sReason) {
    CMpegAudio cAudio;
    if (!FindMpegAudio(aucSource.data(), aucSource.size(), cAudio)) {
        sReason = "no MPEG audio frame found";
        return FALSE;
    }
    if (!IsTidyable(cAudio, 0)) {
        sReason = DescribeFrame(cAudio.cFirst) + ", not MPEG-1 Layer III";
        return FALSE;
    }
    aucTidy.assign(aucSource.begin() + static_cast<std::ptrdiff_t>(cAudio.uiStart),
                   aucSource.begin() + static_cast<std::ptrdiff_t>(cAudio.uiEnd));
    if (cAudio.bId3v1) {
        aucTidy.insert(aucTidy.end(), aucSource.begin() + static_cast<std::ptrdiff_t>(cAudio.uiId3v1), aucSource.end());
        return TRUE;
    }
    TagLib::ID3v1::Tag cId3v1;
    // TagLib reads the ID3v2 tag at the start and the APE tag at the end;
    // an APE tag at the start it finds only alone, where its footer ends
    // the data. What the first says stands.
    CopyTags(aucSource.data(), aucSource.size(), cId3v1);
    if (cAudio.uiSizeApeLeading != 0) CopyTags(aucSource.data() + cAudio.uiApeLeading, cAudio.uiSizeApeLeading, cId3v1);
    if (cId3v1.isEmpty()) return TRUE;
    const TagLib::ByteVector cRendered = cId3v1.render();
    aucTidy.insert(aucTidy.end(), cRendered.begin(), cRendered.end());
    return TRUE;
}
#endif
