// The codec module's work: the decoder (libavformat, libavcodec), the
// resampler (libswresample), the encoder (LAME) and the tags (TagLib).
// Every step works on pieces: a packet, a frame, a bounded run of
// resampled samples. Built into zelk-audio.so alone, which the program
// loads once a preparation runs.
#include "zelk/audio/codecs.h"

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

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "zelk/audio/tagstream.h"
#include "zelk/audio/tidy.h"

std::string TooLongReason() {
    return "it holds more than " + std::to_string(PREPARE_SECONDSMAX / 3600) + " hours of audio";
}

std::string TooLargeReason(long long llOutputMax) {
    return "it would take more than " + std::to_string(llOutputMax / 1024) + " KB, all the player has room for";
}

namespace {

// The resampled samples encoded at once: a bounded piece whatever the
// source's rate (a 1 Hz source gives 44,100 samples for each of its own).
const int COUNTPIECE = 4608;
// LAME's own bound on its output for a piece, and for its last frames.
const size_t SIZEENCODED = COUNTPIECE * 5 / 4 + 7200;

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

BOOL Stopped(const CPrepareJob& cJob, std::string& sReason) {
    if (!cJob.pbStop || !cJob.pbStop->load()) return FALSE;
    sReason = "stopped";
    return TRUE;
}

// The source as the decoder reads it: the job's reader at its own
// position, so that no other file (and no URL) is ever opened.
struct CAvSource {
    CByteReader* pcReader;
    int64_t llPos = 0;
};

int ReadSource(void* pv, uint8_t* puc, int iSize) {
    CAvSource& c = *static_cast<CAvSource*>(pv);
    const size_t uiRead = c.pcReader->ReadAt(static_cast<size_t>(c.llPos), puc, static_cast<size_t>(iSize));
    if (uiRead == 0) return AVERROR_EOF;
    c.llPos += static_cast<int64_t>(uiRead);
    return static_cast<int>(uiRead);
}

int64_t SeekSource(void* pv, int64_t llOffset, int iWhence) {
    CAvSource& c = *static_cast<CAvSource*>(pv);
    const int64_t llSize = static_cast<int64_t>(c.pcReader->Size());
    int64_t llPos;
    switch (iWhence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return llSize;
        case SEEK_SET:
            llPos = llOffset;
            break;
        case SEEK_CUR:
            llPos = c.llPos + llOffset;
            break;
        case SEEK_END:
            llPos = llSize + llOffset;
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

// The decoder's blocking reads end once a stop is requested.
int IsStopRequested(void* pv) { return static_cast<const std::atomic<bool>*>(pv)->load() ? 1 : 0; }

// The encoder for one file, closed by scope.
struct CLameCloser {
    void operator()(lame_global_flags* p) const { lame_close(p); }
};
typedef std::unique_ptr<lame_global_flags, CLameCloser> PLAME;

// The decoder's and the encoder's state for one file, released by scope
// on every path.
struct CCoder {
    CAvSource cSource;
    AVIOContext* pcIo = nullptr;
    AVFormatContext* pcFormat = nullptr;
    AVCodecContext* pcCodec = nullptr;
    SwrContext* pcSwr = nullptr;
    AVPacket* pcPacket = nullptr;
    AVFrame* pcFrame = nullptr;
    int iStream = -1;
    PLAME pLame;
    int iRate = 0;
    std::vector<float> afLeft, afRight;
    std::vector<UCHAR> aucEncoded;
    // The bounds and what has passed them so far.
    const CPrepareJob* pcJob = nullptr;
    CByteSink* pcOut = nullptr;
    long long llWritten = 0;
    long long llSamplesIn = 0;
    ~CCoder() {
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

// Opens the best audio stream of the source and its decoder. FALSE with
// the reason.
BOOL OpenDecoder(const CPrepareJob& cJob, CCoder& c, std::string& sReason) {
    const int SIZEBUFFER = 65536;
    c.cSource.pcReader = cJob.pcSource;
    uint8_t* pucBuffer = static_cast<uint8_t*>(av_malloc(SIZEBUFFER));
    if (pucBuffer) c.pcIo = avio_alloc_context(pucBuffer, SIZEBUFFER, 0, &c.cSource, ReadSource, nullptr, SeekSource);
    if (!c.pcIo) av_free(pucBuffer);
    if (c.pcIo) c.pcFormat = avformat_alloc_context();
    if (!c.pcFormat) {
        sReason = "not enough memory";
        return FALSE;
    }
    c.pcFormat->pb = c.pcIo;
    c.pcFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    c.pcFormat->io_open = RefuseOpen;
    if (cJob.pbStop) c.pcFormat->interrupt_callback = {IsStopRequested, const_cast<std::atomic<bool>*>(cJob.pbStop)};
    // No protocol at all: the one source is the context above.
    AVDictionary* pcOptions = nullptr;
    av_dict_set(&pcOptions, "protocol_whitelist", "none", 0);
    int iError = avformat_open_input(&c.pcFormat, "", nullptr, &pcOptions);
    av_dict_free(&pcOptions);
    if (iError >= 0) iError = avformat_find_stream_info(c.pcFormat, nullptr);
    const AVCodec* pcCodec = nullptr;
    if (iError >= 0) iError = av_find_best_stream(c.pcFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pcCodec, 0);
    if (iError < 0) {
        if (Stopped(cJob, sReason)) return FALSE;
        sReason = iError == AVERROR_STREAM_NOT_FOUND ? "holds no audio the decoder knows" : AvReason(iError);
        return FALSE;
    }
    c.iStream = iError;
    c.pcCodec = avcodec_alloc_context3(pcCodec);
    if (!c.pcCodec) {
        sReason = "not enough memory";
        return FALSE;
    }
    // The files are prepared side by side, one per core.
    c.pcCodec->thread_count = 1;
    iError = avcodec_parameters_to_context(c.pcCodec, c.pcFormat->streams[c.iStream]->codecpar);
    if (iError >= 0) iError = avcodec_open2(c.pcCodec, pcCodec, nullptr);
    c.pcPacket = av_packet_alloc();
    c.pcFrame = av_frame_alloc();
    if (iError >= 0 && (!c.pcPacket || !c.pcFrame)) iError = AVERROR(ENOMEM);
    if (iError >= 0 && c.pcCodec->sample_rate <= 0) {
        sReason = "holds audio without a sample rate";
        return FALSE;
    }
    if (iError < 0) {
        sReason = AvReason(iError);
        return FALSE;
    }
    return TRUE;
}

// The length the container gives, in seconds; negative when it gives none.
double DeclaredSeconds(const CCoder& c) {
    const AVStream* pcStream = c.pcFormat->streams[c.iStream];
    if (pcStream->duration != AV_NOPTS_VALUE && pcStream->duration > 0)
        return static_cast<double>(pcStream->duration) * av_q2d(pcStream->time_base);
    if (c.pcFormat->duration != AV_NOPTS_VALUE && c.pcFormat->duration > 0)
        return static_cast<double>(c.pcFormat->duration) / AV_TIME_BASE;
    return -1;
}

// The rate the encoded file keeps: the source's when MPEG-1 has it.
int TargetRate(int iRateSource) { return iRateSource == 32000 || iRateSource == 48000 ? iRateSource : 44100; }

// The resampler into planar float at iRate, mono or stereo.
BOOL OpenResampler(CCoder& c, int iChannels, std::string& sReason) {
    AVChannelLayout cOut;
    av_channel_layout_default(&cOut, iChannels);
    AVChannelLayout cIn;
    if (c.pcCodec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&cIn, c.pcCodec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&cIn, &c.pcCodec->ch_layout);
    int iError = swr_alloc_set_opts2(&c.pcSwr, &cOut, AV_SAMPLE_FMT_FLTP, c.iRate, &cIn, c.pcCodec->sample_fmt,
                                     c.pcCodec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&cIn);
    if (iError >= 0) iError = swr_init(c.pcSwr);
    if (iError < 0) {
        sReason = AvReason(iError);
        return FALSE;
    }
    return TRUE;
}

// The encoder's output of one call written out, within the bounds.
BOOL WriteEncoded(CCoder& c, int iCount, std::string& sReason) {
    if (iCount < 0) {
        sReason = "the encoder failed (" + std::to_string(iCount) + ")";
        return FALSE;
    }
    if (c.llWritten + iCount > c.pcJob->llOutputMax) {
        sReason = TooLargeReason(c.pcJob->llOutputMax);
        return FALSE;
    }
    if (iCount > 0 && !c.pcOut->Write(c.aucEncoded.data(), static_cast<size_t>(iCount))) {
        sReason = "unable to write the prepared file";
        return FALSE;
    }
    c.llWritten += iCount;
    return TRUE;
}

// Resamples one decoded frame (null: what the resampler still holds) and
// encodes it, COUNTPIECE samples at a time.
BOOL EncodeFrame(CCoder& c, const AVFrame* pcFrame, std::string& sReason) {
    // After the frame's own samples, what the resampler keeps of them
    // comes out without a new frame; null input would end the stream.
    static const uint8_t* const s_apucNone[AV_NUM_DATA_POINTERS] = {};
    const uint8_t** apucIn = pcFrame ? const_cast<const uint8_t**>(pcFrame->extended_data) : nullptr;
    int iCountIn = pcFrame ? pcFrame->nb_samples : 0;
    for (;;) {
        if (Stopped(*c.pcJob, sReason)) return FALSE;
        uint8_t* apOut[2] = {reinterpret_cast<uint8_t*>(c.afLeft.data()), reinterpret_cast<uint8_t*>(c.afRight.data())};
        const int iCount = swr_convert(c.pcSwr, apOut, COUNTPIECE, apucIn, iCountIn);
        if (iCount < 0) {
            sReason = AvReason(iCount);
            return FALSE;
        }
        if (iCount == 0) return TRUE;
        const int iEncoded = lame_encode_buffer_ieee_float(c.pLame.get(), c.afLeft.data(), c.afRight.data(), iCount,
                                                           c.aucEncoded.data(), static_cast<int>(c.aucEncoded.size()));
        if (!WriteEncoded(c, iEncoded, sReason)) return FALSE;
        if (iCount < COUNTPIECE && pcFrame) return TRUE;
        if (pcFrame) {
            apucIn = const_cast<const uint8_t**>(s_apucNone);
            iCountIn = 0;
        }
    }
}

// Sends one packet (null: the end) to the decoder and encodes what comes
// out.
BOOL DecodePacket(CCoder& c, const AVPacket* pcPacket, std::string& sReason) {
    int iError = avcodec_send_packet(c.pcCodec, pcPacket);
    if (iError < 0 && iError != AVERROR_EOF) {
        sReason = AvReason(iError);
        return FALSE;
    }
    for (;;) {
        iError = avcodec_receive_frame(c.pcCodec, c.pcFrame);
        if (iError == AVERROR(EAGAIN) || iError == AVERROR_EOF) return TRUE;
        if (iError < 0) {
            sReason = AvReason(iError);
            return FALSE;
        }
        c.llSamplesIn += c.pcFrame->nb_samples;
        BOOL bEncoded = c.llSamplesIn / c.pcCodec->sample_rate <= PREPARE_SECONDSMAX;
        if (!bEncoded)
            sReason = TooLongReason();
        else
            bEncoded = EncodeFrame(c, c.pcFrame, sReason);
        av_frame_unref(c.pcFrame);
        if (!bEncoded) return FALSE;
    }
}

BOOL OpenEncoder(CCoder& c, UINT uiKbps, int iChannels, std::string& sReason) {
    c.pLame.reset(lame_init());
    c.afLeft.resize(COUNTPIECE);
    c.afRight.resize(COUNTPIECE);
    c.aucEncoded.resize(SIZEENCODED);
    if (!c.pLame) {
        sReason = "not enough memory";
        return FALSE;
    }
    lame_global_flags* pLame = c.pLame.get();
    lame_set_num_channels(pLame, iChannels);
    lame_set_in_samplerate(pLame, c.iRate);
    lame_set_out_samplerate(pLame, c.iRate);
    lame_set_mode(pLame, iChannels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(pLame, vbr_off);
    lame_set_brate(pLame, static_cast<int>(uiKbps));
    lame_set_bWriteVbrTag(pLame, 1);
    lame_set_write_id3tag_automatic(pLame, 0);
    if (lame_init_params(pLame) < 0) {
        sReason = "the encoder takes no " + std::to_string(uiKbps) + " kbps at " + std::to_string(c.iRate) + " Hz";
        return FALSE;
    }
    return TRUE;
}

// Decodes the whole stream and encodes it as MPEG-1 Layer III at uiKbps,
// constant bitrate, with the encoder's Info frame first so that a player
// that reads it trims the encoder's delay.
BOOL Encode(CCoder& c, UINT uiKbps, std::string& sReason) {
    const CPrepareJob& cJob = *c.pcJob;
    // What the container says is judged before a sample is decoded.
    const double dSeconds = DeclaredSeconds(c);
    if (dSeconds > PREPARE_SECONDSMAX) {
        sReason = TooLongReason();
        return FALSE;
    }
    if (dSeconds * uiKbps * 125 > static_cast<double>(cJob.llOutputMax)) {
        sReason = TooLargeReason(cJob.llOutputMax);
        return FALSE;
    }
    c.iRate = TargetRate(c.pcCodec->sample_rate);
    const int iChannels = c.pcCodec->ch_layout.nb_channels == 1 ? 1 : 2;
    if (!OpenResampler(c, iChannels, sReason) || !OpenEncoder(c, uiKbps, iChannels, sReason)) return FALSE;
    for (;;) {
        if (Stopped(cJob, sReason)) return FALSE;
        int iError = av_read_frame(c.pcFormat, c.pcPacket);
        if (iError == AVERROR_EOF) break;
        if (iError < 0) {
            if (!Stopped(cJob, sReason)) sReason = AvReason(iError);
            return FALSE;
        }
        BOOL bDone = c.pcPacket->stream_index != c.iStream || DecodePacket(c, c.pcPacket, sReason);
        av_packet_unref(c.pcPacket);
        if (!bDone) return FALSE;
    }
    if (Stopped(cJob, sReason) || !DecodePacket(c, nullptr, sReason) || !EncodeFrame(c, nullptr, sReason)) return FALSE;
    if (!WriteEncoded(c, lame_encode_flush(c.pLame.get(), c.aucEncoded.data(), static_cast<int>(c.aucEncoded.size())),
                      sReason))
        return FALSE;
    if (lame_get_frameNum(c.pLame.get()) == 0) {
        sReason = "holds no audio";
        return FALSE;
    }
    // The Info frame takes the place the encoder kept for it at the start.
    UCHAR aucInfo[2880];
    size_t uiInfo = lame_get_lametag_frame(c.pLame.get(), aucInfo, sizeof(aucInfo));
    if (uiInfo > 0 && static_cast<long long>(uiInfo) <= c.llWritten && !c.pcOut->WriteStart(aucInfo, uiInfo)) {
        sReason = "unable to write the prepared file";
        return FALSE;
    }
    return TRUE;
}

// The source's title, artist, album, year and track as an ID3v1 tag; empty
// when it has none of them.
std::vector<UCHAR> Id3v1Of(const CPrepareJob& cJob) {
    std::lock_guard<std::mutex> cLock(s_cTagLock);
    CTagStream cStream(*cJob.pcSource, cJob.sName);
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

// "FLAC", "Vorbis", "PCM": the decoder's name for the codec as people say it.
std::string CodecText(const AVCodecContext* pcCodec) {
    static const struct {
        const char* pszName;
        const char* pszText;
    } s_acName[] = {{"flac", "FLAC"},          {"vorbis", "Vorbis"}, {"opus", "Opus"},         {"aac", "AAC"},
                    {"alac", "ALAC"},          {"mp3", "MP3"},       {"mp2", "MPEG Layer II"}, {"wavpack", "WavPack"},
                    {"ape", "Monkey's Audio"}, {"wmav2", "WMA"}};
    const char* pszName = pcCodec->codec ? pcCodec->codec->name : "";
    if (strncmp(pszName, "pcm_", 4) == 0) return "PCM";
    for (const auto& c : s_acName)
        if (strcmp(c.pszName, pszName) == 0) return c.pszText;
    return pszName;
}

// The frames kept: within the bounds, written as they are.
BOOL Tidy(const CPrepareJob& cJob, const CMpegAudio& cAudio, CByteSink& cOut, CPrepareReport& cReport,
          std::string& sReason) {
    if (cAudio.dSeconds > PREPARE_SECONDSMAX) {
        sReason = TooLongReason();
        return FALSE;
    }
    if (static_cast<long long>(cAudio.uiEnd - cAudio.uiStart) + 128 > cJob.llOutputMax) {
        sReason = TooLargeReason(cJob.llOutputMax);
        return FALSE;
    }
    const std::string sFrames = DescribeFrame(cAudio.cFirst);
    if (IsTidyAlready(cAudio, cJob.pcSource->Size())) {
        cReport.bUnchanged = TRUE;
        cReport.sDone = "uploaded as it is, " + sFrames;
        return TRUE;
    }
    std::lock_guard<std::mutex> cLock(s_cTagLock);
    if (!TidyMpeg(*cJob.pcSource, cAudio, cOut, sReason)) return FALSE;
    cReport.sDone = "tags taken off, frames kept, " + sFrames;
    return !Stopped(cJob, sReason);
}

}  // namespace

BOOL PrepareWithCodecs(const CPrepareJob& cJob, CByteSink& cOut, CPrepareReport& cReport, std::string& sReason) {
    QuietDecoder();
    s_sLastComplaint.clear();
    cReport = CPrepareReport();
    // Frames the player plays are kept as they are; only what stands around
    // them goes.
    CMpegAudio cAudio;
    if (FindMpegAudio(*cJob.pcSource, cAudio) && IsTidyable(cAudio, cJob.uiKbpsCap))
        return Tidy(cJob, cAudio, cOut, cReport, sReason);
    if (Stopped(cJob, sReason)) return FALSE;
    const UINT uiKbps = cJob.uiKbpsCap ? cJob.uiKbpsCap : PREPARE_KBPS_DEFAULT;
    CCoder c;
    c.pcJob = &cJob;
    c.pcOut = &cOut;
    if (!OpenDecoder(cJob, c, sReason) || !Encode(c, uiKbps, sReason)) return FALSE;
    std::vector<UCHAR> aucTag = Id3v1Of(cJob);
    if (!aucTag.empty() && !cOut.Write(aucTag.data(), aucTag.size())) {
        sReason = "unable to write the prepared file";
        return FALSE;
    }
    cReport.sDone = "decoded " + CodecText(c.pcCodec) + " " + KiloHertzText(static_cast<UINT>(c.pcCodec->sample_rate)) +
                    ", " + std::to_string(uiKbps) + " kbps CBR";
    return TRUE;
}

extern "C" const CAudioModule* ZelkAudioModule() {
    static const CAudioModule s_cModule = {AUDIOMODULE_VERSION, PrepareWithCodecs};
    return &s_cModule;
}
