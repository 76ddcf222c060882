// Preparation: the decoder (libavformat, libavcodec), the resampler
// (libswresample), the encoder (LAME) and the tags (TagLib).
#include "zelk/audio/prepare.h"

#include <strings.h>

#include <cstring>

#ifdef ZELK_HAVE_AUDIO
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}
#include <lame/lame.h>
#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/tag.h>
#include <taglib/tiostream.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zelk/audio/tidy.h"
#endif

namespace {

const UINT s_auiLayer3Kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

}  // namespace

BOOL IsLayer3Kbps(UINT uiKbps) {
    for (UINT ui : s_auiLayer3Kbps)
        if (ui == uiKbps) return TRUE;
    return FALSE;
}

std::string PreparedName(const std::string& sPathSource) {
    size_t uiBase = sPathSource.find_last_of("\\/:");
    std::string sName = uiBase == std::string::npos ? sPathSource : sPathSource.substr(uiBase + 1);
    size_t uiDot = sName.rfind('.');
    if (uiDot != std::string::npos && uiDot > 0 && strcasecmp(sName.c_str() + uiDot, ".mp3") == 0) return sName;
    if (uiDot != std::string::npos && uiDot > 0) sName.erase(uiDot);
    return sName + ".mp3";
}

#ifndef ZELK_HAVE_AUDIO

BOOL CanPrepareAudio() { return FALSE; }

BOOL PrepareAudio(const std::string&, int, const std::vector<UCHAR>&, UINT, std::vector<UCHAR>&, std::string& sReason,
                  const std::atomic<bool>*) {
    sReason = "this build cannot prepare audio";
    return FALSE;
}

#else

namespace {

// The decoder's last complaint on this thread: the reason a file is refused
// says what the decoder found, not only the error code.
thread_local std::string s_sLastComplaint;

void OnAvLog(void*, int iLevel, const char* pszFormat, va_list vaArgs) {
    if (iLevel > AV_LOG_ERROR) return;
    char sz[256];
    vsnprintf(sz, sizeof(sz), pszFormat, vaArgs);
    std::string s(sz);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (!s.empty()) s_sLastComplaint = s;
}

// Nothing of the decoder reaches the terminal: its complaints become the
// reason given for the file.
void QuietDecoder() {
    static std::once_flag s_cOnce;
    std::call_once(s_cOnce, [] { av_log_set_callback(OnAvLog); });
}

// TagLib keeps shared state behind its file types: one file at a time.
std::mutex s_cTagLock;

std::string AvReason(int iError) {
    char sz[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(iError, sz, sizeof(sz));
    if (s_sLastComplaint.empty()) return sz;
    return s_sLastComplaint + " (" + sz + ")";
}

// The decoder's state for one file, released by scope on every path.
struct CDecoder {
    AVFormatContext* pcFormat = nullptr;
    AVCodecContext* pcCodec = nullptr;
    SwrContext* pcSwr = nullptr;
    AVPacket* pcPacket = nullptr;
    AVFrame* pcFrame = nullptr;
    AVIOContext* pcIo = nullptr;
    int iStream = -1;
    ~CDecoder() {
        av_frame_free(&pcFrame);
        av_packet_free(&pcPacket);
        swr_free(&pcSwr);
        avcodec_free_context(&pcCodec);
        // A context that failed to open was freed by the library already.
        avformat_close_input(&pcFormat);
        if (pcIo) av_freep(&pcIo->buffer);
        avio_context_free(&pcIo);
    }
};

// The encoder for one file, closed by scope.
struct CLameCloser {
    void operator()(lame_global_flags* p) const { lame_close(p); }
};
typedef std::unique_ptr<lame_global_flags, CLameCloser> PLAME;

// The source as the decoder reads it: the descriptor zelk opened, read at
// its own position, so that no other file (and no URL) is ever opened.
struct CFdReader {
    int iFd;
    int64_t llSize;
    int64_t llPos = 0;
};

int ReadFd(void* pv, uint8_t* puc, int iSize) {
    CFdReader& c = *static_cast<CFdReader*>(pv);
    for (;;) {
        ssize_t l = pread(c.iFd, puc, static_cast<size_t>(iSize), c.llPos);
        if (l < 0 && errno == EINTR) continue;
        if (l < 0) return AVERROR(errno);
        if (l == 0) return AVERROR_EOF;
        c.llPos += l;
        return static_cast<int>(l);
    }
}

int64_t SeekFd(void* pv, int64_t llOffset, int iWhence) {
    CFdReader& c = *static_cast<CFdReader*>(pv);
    int64_t llPos;
    switch (iWhence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return c.llSize;
        case SEEK_SET:
            llPos = llOffset;
            break;
        case SEEK_CUR:
            llPos = c.llPos + llOffset;
            break;
        case SEEK_END:
            llPos = c.llSize + llOffset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (llPos < 0) return AVERROR(EINVAL);
    c.llPos = llPos;
    return llPos;
}

// A demuxer that would open another file or stream (a playlist, a
// reference in a container) is refused.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Opens the best audio stream of the file and its decoder. FALSE with the
// reason.
BOOL OpenDecoder(CFdReader& cReader, CDecoder& cDecoder, std::string& sReason) {
    const int SIZEBUFFER = 65536;
    uint8_t* pucBuffer = static_cast<uint8_t*>(av_malloc(SIZEBUFFER));
    if (pucBuffer) cDecoder.pcIo = avio_alloc_context(pucBuffer, SIZEBUFFER, 0, &cReader, ReadFd, nullptr, SeekFd);
    if (!cDecoder.pcIo) av_free(pucBuffer);
    if (cDecoder.pcIo) cDecoder.pcFormat = avformat_alloc_context();
    if (!cDecoder.pcFormat) {
        sReason = "not enough memory";
        return FALSE;
    }
    cDecoder.pcFormat->pb = cDecoder.pcIo;
    cDecoder.pcFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    cDecoder.pcFormat->io_open = RefuseOpen;
    // No protocol at all: the one source is the context above.
    AVDictionary* pcOptions = nullptr;
    av_dict_set(&pcOptions, "protocol_whitelist", "none", 0);
    int iError = avformat_open_input(&cDecoder.pcFormat, "", nullptr, &pcOptions);
    av_dict_free(&pcOptions);
    if (iError >= 0) iError = avformat_find_stream_info(cDecoder.pcFormat, nullptr);
    const AVCodec* pcCodec = nullptr;
    if (iError >= 0) iError = av_find_best_stream(cDecoder.pcFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pcCodec, 0);
    if (iError < 0) {
        sReason = iError == AVERROR_STREAM_NOT_FOUND ? "holds no audio the decoder knows" : AvReason(iError);
        return FALSE;
    }
    cDecoder.iStream = iError;
    cDecoder.pcCodec = avcodec_alloc_context3(pcCodec);
    if (!cDecoder.pcCodec) {
        sReason = "not enough memory";
        return FALSE;
    }
    // The files are prepared side by side, one per core.
    cDecoder.pcCodec->thread_count = 1;
    iError = avcodec_parameters_to_context(cDecoder.pcCodec, cDecoder.pcFormat->streams[cDecoder.iStream]->codecpar);
    if (iError >= 0) iError = avcodec_open2(cDecoder.pcCodec, pcCodec, nullptr);
    cDecoder.pcPacket = av_packet_alloc();
    cDecoder.pcFrame = av_frame_alloc();
    if (iError >= 0 && (!cDecoder.pcPacket || !cDecoder.pcFrame)) iError = AVERROR(ENOMEM);
    if (iError < 0) {
        sReason = AvReason(iError);
        return FALSE;
    }
    return TRUE;
}

// The rate the encoded file keeps: the source's when MPEG-1 has it.
int TargetRate(int iRateSource) { return iRateSource == 32000 || iRateSource == 48000 ? iRateSource : 44100; }

// The resampler into planar float at iRate, mono or stereo.
BOOL OpenResampler(CDecoder& cDecoder, int iRate, int iChannels, std::string& sReason) {
    AVChannelLayout cOut;
    av_channel_layout_default(&cOut, iChannels);
    AVChannelLayout cIn;
    if (cDecoder.pcCodec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&cIn, cDecoder.pcCodec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&cIn, &cDecoder.pcCodec->ch_layout);
    int iError = swr_alloc_set_opts2(&cDecoder.pcSwr, &cOut, AV_SAMPLE_FMT_FLTP, iRate, &cIn,
                                     cDecoder.pcCodec->sample_fmt, cDecoder.pcCodec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&cIn);
    if (iError >= 0) iError = swr_init(cDecoder.pcSwr);
    if (iError < 0) {
        sReason = AvReason(iError);
        return FALSE;
    }
    return TRUE;
}

// The encoder's output of one call appended to aucOut; FALSE on its error.
BOOL AppendEncoded(int iCount, std::vector<UCHAR>& aucBuffer, std::vector<UCHAR>& aucOut, std::string& sReason) {
    if (iCount < 0) {
        sReason = "the encoder failed (" + std::to_string(iCount) + ")";
        return FALSE;
    }
    aucOut.insert(aucOut.end(), aucBuffer.begin(), aucBuffer.begin() + iCount);
    return TRUE;
}

// Resamples one decoded frame (null: what the resampler still holds) and
// encodes it.
BOOL EncodeFrame(CDecoder& cDecoder, const AVFrame* pcFrame, lame_global_flags* pLame, std::vector<UCHAR>& aucOut,
                 std::string& sReason) {
    const int iCountIn = pcFrame ? pcFrame->nb_samples : 0;
    const int iCountMax = swr_get_out_samples(cDecoder.pcSwr, iCountIn);
    if (iCountMax <= 0) return TRUE;
    std::vector<float> afLeft(static_cast<size_t>(iCountMax)), afRight(static_cast<size_t>(iCountMax));
    uint8_t* apOut[2] = {reinterpret_cast<uint8_t*>(afLeft.data()), reinterpret_cast<uint8_t*>(afRight.data())};
    int iCount = swr_convert(cDecoder.pcSwr, apOut, iCountMax,
                             pcFrame ? const_cast<const uint8_t**>(pcFrame->extended_data) : nullptr, iCountIn);
    if (iCount < 0) {
        sReason = AvReason(iCount);
        return FALSE;
    }
    if (iCount == 0) return TRUE;
    std::vector<UCHAR> aucBuffer(static_cast<size_t>(iCount) * 5 / 4 + 7200);
    int iEncoded = lame_encode_buffer_ieee_float(pLame, afLeft.data(), afRight.data(), iCount, aucBuffer.data(),
                                                 static_cast<int>(aucBuffer.size()));
    return AppendEncoded(iEncoded, aucBuffer, aucOut, sReason);
}

// Sends one packet (null: the end) to the decoder and encodes what comes
// out.
BOOL DecodePacket(CDecoder& cDecoder, const AVPacket* pcPacket, lame_global_flags* pLame, std::vector<UCHAR>& aucOut,
                  std::string& sReason) {
    int iError = avcodec_send_packet(cDecoder.pcCodec, pcPacket);
    if (iError < 0 && iError != AVERROR_EOF) {
        sReason = AvReason(iError);
        return FALSE;
    }
    for (;;) {
        iError = avcodec_receive_frame(cDecoder.pcCodec, cDecoder.pcFrame);
        if (iError == AVERROR(EAGAIN) || iError == AVERROR_EOF) return TRUE;
        if (iError < 0) {
            sReason = AvReason(iError);
            return FALSE;
        }
        BOOL bEncoded = EncodeFrame(cDecoder, cDecoder.pcFrame, pLame, aucOut, sReason);
        av_frame_unref(cDecoder.pcFrame);
        if (!bEncoded) return FALSE;
    }
}

// Decodes the whole stream and encodes it as MPEG-1 Layer III at uiKbps,
// constant bitrate, with the encoder's Info frame first so that a player
// that reads it trims the encoder's delay.
BOOL Encode(CDecoder& cDecoder, UINT uiKbps, std::vector<UCHAR>& aucOut, std::string& sReason,
            const std::atomic<bool>* pbStop) {
    const int iRate = TargetRate(cDecoder.pcCodec->sample_rate);
    const int iChannels = cDecoder.pcCodec->ch_layout.nb_channels == 1 ? 1 : 2;
    if (!OpenResampler(cDecoder, iRate, iChannels, sReason)) return FALSE;
    PLAME pLame(lame_init());
    if (!pLame) {
        sReason = "not enough memory";
        return FALSE;
    }
    lame_set_num_channels(pLame.get(), iChannels);
    lame_set_in_samplerate(pLame.get(), iRate);
    lame_set_out_samplerate(pLame.get(), iRate);
    lame_set_mode(pLame.get(), iChannels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(pLame.get(), vbr_off);
    lame_set_brate(pLame.get(), static_cast<int>(uiKbps));
    lame_set_bWriteVbrTag(pLame.get(), 1);
    lame_set_write_id3tag_automatic(pLame.get(), 0);
    if (lame_init_params(pLame.get()) < 0) {
        sReason = "the encoder takes no " + std::to_string(uiKbps) + " kbps at " + std::to_string(iRate) + " Hz";
        return FALSE;
    }
    for (;;) {
        if (pbStop && pbStop->load()) {
            sReason = "stopped";
            return FALSE;
        }
        int iError = av_read_frame(cDecoder.pcFormat, cDecoder.pcPacket);
        if (iError == AVERROR_EOF) break;
        if (iError < 0) {
            sReason = AvReason(iError);
            return FALSE;
        }
        BOOL bDone = cDecoder.pcPacket->stream_index != cDecoder.iStream ||
                     DecodePacket(cDecoder, cDecoder.pcPacket, pLame.get(), aucOut, sReason);
        av_packet_unref(cDecoder.pcPacket);
        if (!bDone) return FALSE;
    }
    if (!DecodePacket(cDecoder, nullptr, pLame.get(), aucOut, sReason) ||
        !EncodeFrame(cDecoder, nullptr, pLame.get(), aucOut, sReason))
        return FALSE;
    std::vector<UCHAR> aucBuffer(7200);
    if (!AppendEncoded(lame_encode_flush(pLame.get(), aucBuffer.data(), static_cast<int>(aucBuffer.size())), aucBuffer,
                       aucOut, sReason))
        return FALSE;
    if (lame_get_frameNum(pLame.get()) == 0) {
        sReason = "holds no audio";
        return FALSE;
    }
    // The Info frame takes the place the encoder kept for it at the start.
    UCHAR aucInfo[2880];
    size_t uiInfo = lame_get_lametag_frame(pLame.get(), aucInfo, sizeof(aucInfo));
    if (uiInfo > 0 && uiInfo <= aucOut.size()) memcpy(aucOut.data(), aucInfo, uiInfo);
    return TRUE;
}

// The source for TagLib: the same descriptor, read only.
class CFdTagStream : public TagLib::IOStream {
public:
    CFdTagStream(int iFd, int64_t llSize, const std::string& sName) : m_iFd(iFd), m_llSize(llSize), m_sName(sName) {}
    TagLib::FileName name() const override { return m_sName.c_str(); }
    TagLib::ByteVector readBlock(unsigned long ulLength) override {
        if (m_llPos >= m_llSize) return TagLib::ByteVector();
        ulLength = static_cast<unsigned long>(std::min<int64_t>(static_cast<int64_t>(ulLength), m_llSize - m_llPos));
        TagLib::ByteVector cBytes(static_cast<unsigned int>(ulLength), 0);
        size_t uiDone = 0;
        while (uiDone < ulLength) {
            ssize_t l = pread(m_iFd, cBytes.data() + uiDone, ulLength - uiDone, m_llPos + static_cast<int64_t>(uiDone));
            if (l < 0 && errno == EINTR) continue;
            if (l <= 0) break;
            uiDone += static_cast<size_t>(l);
        }
        cBytes.resize(static_cast<unsigned int>(uiDone));
        m_llPos += static_cast<int64_t>(uiDone);
        return cBytes;
    }
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long lOffset, Position ePosition) override {
        const int64_t llBase = ePosition == Beginning ? 0 : ePosition == Current ? m_llPos : m_llSize;
        m_llPos = std::max<int64_t>(0, llBase + lOffset);
    }
    long tell() const override { return static_cast<long>(m_llPos); }
    long length() override { return static_cast<long>(m_llSize); }
    void truncate(long) override {}

private:
    int m_iFd;
    int64_t m_llSize;
    int64_t m_llPos = 0;
    std::string m_sName;
};

// The source's title, artist, album, year and track as an ID3v1 tag; empty
// when it has none of them. The name only tells TagLib the file's type.
std::vector<UCHAR> Id3v1Of(int iFd, int64_t llSize, const std::string& sName) {
    std::lock_guard<std::mutex> cLock(s_cTagLock);
    CFdTagStream cStream(iFd, llSize, sName);
    TagLib::FileRef cRef(&cStream, false);
    if (cRef.isNull() || !cRef.tag() || cRef.tag()->isEmpty()) return {};
    const TagLib::Tag* pcSource = cRef.tag();
    TagLib::ID3v1::Tag cTag;
    cTag.setTitle(pcSource->title());
    cTag.setArtist(pcSource->artist());
    cTag.setAlbum(pcSource->album());
    cTag.setYear(pcSource->year());
    cTag.setTrack(pcSource->track());
    TagLib::ByteVector cBytes = cTag.render();
    return std::vector<UCHAR>(cBytes.begin(), cBytes.end());
}

}  // namespace

BOOL CanPrepareAudio() { return TRUE; }

BOOL PrepareAudio(const std::string& sPathSource, int iFd, const std::vector<UCHAR>& aucSource, UINT uiKbpsCap,
                  std::vector<UCHAR>& aucPrepared, std::string& sReason, const std::atomic<bool>* pbStop) {
    QuietDecoder();
    s_sLastComplaint.clear();
    aucPrepared.clear();
    // Frames the player plays are kept as they are; only what stands around
    // them goes.
    CMpegAudio cAudio;
    std::string sTidyReason;
    if (FindMpegAudio(aucSource.data(), aucSource.size(), cAudio) && IsTidyable(cAudio, uiKbpsCap) &&
        TidyMpeg(aucSource, aucPrepared, sTidyReason))
        return TRUE;
    aucPrepared.clear();
    CFdReader cReader = {iFd, static_cast<int64_t>(aucSource.size())};
    CDecoder cDecoder;
    if (!OpenDecoder(cReader, cDecoder, sReason)) return FALSE;
    if (!Encode(cDecoder, uiKbpsCap ? uiKbpsCap : PREPARE_KBPS_DEFAULT, aucPrepared, sReason, pbStop)) return FALSE;
    std::vector<UCHAR> aucTag = Id3v1Of(iFd, cReader.llSize, sPathSource.substr(sPathSource.find_last_of('/') + 1));
    aucPrepared.insert(aucPrepared.end(), aucTag.begin(), aucTag.end());
    return TRUE;
}

#endif
