// Any bytes as an upload's file: the start-of-file check names them, the
// frame walk finds the audio between the tags, and the tidy copies exactly
// those frames (and one ID3v1 tag at most), never a crash or a read past
// the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelk/audio/bytes.h"
#include "zelk/audio/mpegframe.h"
#include "zelk/audio/startcheck.h"
#include "zelk/audio/tidy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    // What the check reads of a file's start, and its whole size; the
    // same bytes as a file twice as long.
    const size_t uiStart = uiSize < STARTCHECK_SIZEREAD ? uiSize : STARTCHECK_SIZEREAD;
    BOOL bFrame = FALSE;
    if (DescribeStart(pucData, uiStart, static_cast<long long>(uiSize), bFrame).empty()) abort();
    DescribeStart(pucData, uiStart, 2 * static_cast<long long>(uiSize) + 1, bFrame);
    if (uiSize >= 4) DescribeProperty(pucData);

    CMpegAudio cAudio;
    if (!FindMpegAudio(pucData, uiSize, cAudio)) return 0;
    if (cAudio.uiStart >= cAudio.uiEnd || cAudio.uiEnd > cAudio.uiId3v1 || cAudio.uiId3v1 > uiSize) abort();
    if (cAudio.bFramesToEnd && cAudio.uiCountFrame == 0) abort();
    CMpegFrame cFrame;
    if (!ParseMpegHeader(pucData + cAudio.uiStart, cFrame)) abort();
#ifdef ZELK_HAVE_AUDIO
    if (!IsTidyable(cAudio, 0)) return 0;
    CMemoryReader cSource(pucData, uiSize);
    CMemorySink cTidy;
    std::string sReason;
    if (!TidyMpeg(cSource, cAudio, cTidy, sReason)) abort();
    const size_t uiFrames = cAudio.uiEnd - cAudio.uiStart;
    if (cTidy.m_auc.size() != uiFrames && cTidy.m_auc.size() != uiFrames + 128) abort();
    if (memcmp(cTidy.m_auc.data(), pucData + cAudio.uiStart, uiFrames) != 0) abort();
    if (cTidy.m_auc.size() == uiFrames + 128 && memcmp(cTidy.m_auc.data() + uiFrames, "TAG", 3) != 0) abort();
#endif
    return 0;
}
