// The tidy's copy: the frames as they are, in pieces, and an ID3v1 tag
// from the source's own or from TagLib's reading of its other tags. Built
// into the codec module.
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <mpegfile.h>

#include <vector>

#include "zelk/audio/tagstream.h"
#include "zelk/audio/tidy.h"

namespace {

// The piece copied at once.
const size_t SIZEPIECE = 65536;

// The fields an ID3v1 tag holds, from the tags TagLib finds in the data,
// into those of cId3v1 still empty.
void CopyTags(CByteReader& cSource, TagLib::ID3v1::Tag& cId3v1) {
    CTagStream cStream(cSource, "tags.mp3");
    TagLib::MPEG::File cFile(&cStream, TagLib::ID3v2::FrameFactory::instance(), false);
    const TagLib::Tag* pcTag = cFile.isValid() ? cFile.tag() : nullptr;
    if (!pcTag) return;
    if (cId3v1.title().isEmpty()) cId3v1.setTitle(pcTag->title());
    if (cId3v1.artist().isEmpty()) cId3v1.setArtist(pcTag->artist());
    if (cId3v1.album().isEmpty()) cId3v1.setAlbum(pcTag->album());
    if (cId3v1.year() == 0) cId3v1.setYear(pcTag->year());
    if (cId3v1.track() == 0) cId3v1.setTrack(pcTag->track());
}

// Bytes uiStart to uiEnd of the source into the sink, a piece at a time.
BOOL CopyBytes(CByteReader& cSource, size_t uiStart, size_t uiEnd, CByteSink& cSink, std::string& sReason) {
    std::vector<UCHAR> auc(SIZEPIECE);
    for (size_t uiAt = uiStart; uiAt < uiEnd;) {
        const size_t uiWant = uiEnd - uiAt < auc.size() ? uiEnd - uiAt : auc.size();
        if (cSource.ReadAt(uiAt, auc.data(), uiWant) != uiWant) {
            sReason = "unable to read it";
            return FALSE;
        }
        if (!cSink.Write(auc.data(), uiWant)) {
            sReason = "unable to write the prepared file";
            return FALSE;
        }
        uiAt += uiWant;
    }
    return TRUE;
}

}  // namespace

BOOL TidyMpeg(CByteReader& cSource, const CMpegAudio& cAudio, CByteSink& cTidy, std::string& sReason) {
    if (!IsTidyable(cAudio, 0)) {
        sReason = DescribeFrame(cAudio.cFirst) + ", not MPEG-1 Layer III";
        return FALSE;
    }
    if (!CopyBytes(cSource, cAudio.uiStart, cAudio.uiEnd, cTidy, sReason)) return FALSE;
    if (cAudio.bId3v1) return CopyBytes(cSource, cAudio.uiId3v1, cSource.Size(), cTidy, sReason);
    TagLib::ID3v1::Tag cId3v1;
    // TagLib reads the ID3v2 tag at the start and the APE tag at the end;
    // an APE tag at the start it finds only alone, where its footer ends
    // the data. What the first says stands.
    CopyTags(cSource, cId3v1);
    if (cAudio.uiSizeApeLeading != 0) {
        CPartReader cApe(cSource, cAudio.uiApeLeading, cAudio.uiSizeApeLeading);
        CopyTags(cApe, cId3v1);
    }
    if (cId3v1.isEmpty()) return TRUE;
    const TagLib::ByteVector cRendered = cId3v1.render();
    if (!cTidy.Write(reinterpret_cast<const UCHAR*>(cRendered.data()), cRendered.size())) {
        sReason = "unable to write the prepared file";
        return FALSE;
    }
    return TRUE;
}
