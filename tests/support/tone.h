// Short tones written and read with the same libraries that prepare audio:
// a sine in any container and codec the encoder library has, tags set
// through the tag library, and what a decoder finds in a file.
#ifndef ZELK_TESTS_SUPPORT_TONE_H
#define ZELK_TESTS_SUPPORT_TONE_H

#ifdef ZELK_HAVE_AUDIO

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cmath>
#include <string>
#include <vector>

// A spec is turned into float sine samples, converted to the sample format the encoder takes,
// encoded frame by frame and muxed to the path. The tag functions work on an existing file, so the
// tone has to be written before they are used. Reading demuxes and decodes the best audio stream
// and counts its samples, so a test can hold the result against the spec. Functions share no state
// and meet only through the file; the tone functions report failure as a short word naming the
// step, with empty meaning success.
struct CToneSpec {
    const char* pszMuxer;    // "flac", "ogg", "wav", "mp3"
    const char* pszEncoder;  // "flac", "libvorbis", "pcm_s16le", "libmp3lame"
    int iRate;
    int iChannels;
    double dSeconds;
    int64_t lBitRate;  // 0: the encoder's own
};

// The tags a test writes and expects back.
struct CToneTags {
    std::string sTitle, sArtist, sAlbum;
    // Zeros and empty strings are also what ReadTags returns for a file it can't open.
    unsigned uiYear = 0, uiTrack = 0;
};

// Writes the tone; "" on success, else what failed. For MP3 no ID3v2 tag
// and no Xing frame are written: the file is frames from its first byte.
inline std::string WriteTone(const std::string& sPath, const CToneSpec& c) {
    AVFormatContext* pcFormat = nullptr;
    if (avformat_alloc_output_context2(&pcFormat, nullptr, c.pszMuxer, sPath.c_str()) < 0) return "muxer";
    const AVCodec* pcCodec = avcodec_find_encoder_by_name(c.pszEncoder);
    if (!pcCodec) return std::string("no encoder ") + c.pszEncoder;
    AVStream* pcStream = avformat_new_stream(pcFormat, nullptr);
    AVCodecContext* pcEnc = avcodec_alloc_context3(pcCodec);
    pcEnc->sample_rate = c.iRate;
    av_channel_layout_default(&pcEnc->ch_layout, c.iChannels);
    // The encoder's first listed format may be planar or float, hence the resampler below.
    pcEnc->sample_fmt = pcCodec->sample_fmts ? pcCodec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    pcEnc->bit_rate = c.lBitRate;
    // One tick per sample, so a frame's pts is simply the index of its first sample.
    pcEnc->time_base = AVRational{1, c.iRate};
    // Containers with this flag keep codec headers in their own header, not in the stream; the
    // encoder must know before it is opened.
    if (pcFormat->oformat->flags & AVFMT_GLOBALHEADER) pcEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The first failure is kept here; each later step is skipped, and control still reaches the
    // shared cleanup at the end.
    std::string sFailed;
    AVDictionary* pcOptions = nullptr;
    if (std::string(c.pszMuxer) == "mp3") {
        av_dict_set(&pcOptions, "id3v2_version", "0", 0);
        av_dict_set(&pcOptions, "write_xing", "0", 0);
    }
    SwrContext* pcSwr = nullptr;
    AVChannelLayout cIn;
    av_channel_layout_default(&cIn, c.iChannels);
    AVFrame* pcFrame = av_frame_alloc();
    AVPacket* pcPacket = av_packet_alloc();
    if (avcodec_open2(pcEnc, pcCodec, nullptr) < 0) sFailed = "encoder open";
    if (sFailed.empty()) avcodec_parameters_from_context(pcStream->codecpar, pcEnc);
    pcStream->time_base = pcEnc->time_base;
    if (sFailed.empty() && avio_open(&pcFormat->pb, sPath.c_str(), AVIO_FLAG_WRITE) < 0) sFailed = "open";
    if (sFailed.empty() && avformat_write_header(pcFormat, &pcOptions) < 0) sFailed = "header";
    // The rate is the same on both sides, so only the sample format changes and no samples are
    // held back; the count check after swr_convert relies on this.
    if (sFailed.empty() && (swr_alloc_set_opts2(&pcSwr, &pcEnc->ch_layout, pcEnc->sample_fmt, c.iRate, &cIn,
                                                AV_SAMPLE_FMT_FLT, c.iRate, 0, nullptr) < 0 ||
                            swr_init(pcSwr) < 0))
        sFailed = "resampler";
    // PCM encoders report a frame size of 0 and take any count.
    const int iFrame = pcEnc->frame_size > 0 ? pcEnc->frame_size : 1024;
    // Samples per channel: 0.5 s at 44100 Hz gives 22050, which in frames of 1024 is 21 full ones
    // and a last one of 546.
    const int64_t lTotal = static_cast<int64_t>(std::llround(c.dSeconds * c.iRate));
    // Sends one frame, then takes packets until the encoder wants more input or is finished; a
    // null frame starts the final flush.
    auto Drain = [&](AVFrame* pc) {
        if (avcodec_send_frame(pcEnc, pc) < 0) return false;
        while (avcodec_receive_packet(pcEnc, pcPacket) == 0) {
            // Writing the header may have replaced the stream's time base: with 1/1000, pts 44100
            // at 44100 Hz becomes 1000.
            av_packet_rescale_ts(pcPacket, pcEnc->time_base, pcStream->time_base);
            pcPacket->stream_index = pcStream->index;
            if (av_interleaved_write_frame(pcFormat, pcPacket) < 0) return false;
        }
        return true;
    };
    for (int64_t lAt = 0; sFailed.empty() && lAt < lTotal; lAt += iFrame) {
        int iCount = static_cast<int>(std::min<int64_t>(iFrame, lTotal - lAt));
        std::vector<float> af(static_cast<size_t>(iCount * c.iChannels));
        // The phase comes from the absolute position lAt + i, so the sine runs on unbroken across
        // frames. Channel 0 is 440 Hz, channel 1 is 550 Hz, at half of full scale.
        for (int i = 0; i < iCount; i++)
            for (int iCh = 0; iCh < c.iChannels; iCh++)
                af[static_cast<size_t>(i * c.iChannels + iCh)] =
                    0.5f * static_cast<float>(std::sin(2 * M_PI * (440.0 + 110 * iCh) * double(lAt + i) / c.iRate));
        // The encoder may still hold the previous buffer, so each pass drops its reference and
        // gets a new one; this also resets the fields, which are therefore set again.
        av_frame_unref(pcFrame);
        pcFrame->nb_samples = iCount;
        pcFrame->format = pcEnc->sample_fmt;
        av_channel_layout_copy(&pcFrame->ch_layout, &pcEnc->ch_layout);
        pcFrame->sample_rate = c.iRate;
        if (av_frame_get_buffer(pcFrame, 0) < 0) sFailed = "frame";
        const uint8_t* apIn[1] = {reinterpret_cast<const uint8_t*>(af.data())};
        if (sFailed.empty() && swr_convert(pcSwr, pcFrame->extended_data, iCount, apIn, iCount) != iCount)
            sFailed = "convert";
        pcFrame->pts = lAt;
        if (sFailed.empty() && !Drain(pcFrame)) sFailed = "encode";
    }
    // Encoders with delay hold back their last packets, which must be written before the trailer.
    if (sFailed.empty() && !Drain(nullptr)) sFailed = "flush";
    if (sFailed.empty() && av_write_trailer(pcFormat) < 0) sFailed = "trailer";
    av_dict_free(&pcOptions);
    av_frame_free(&pcFrame);
    av_packet_free(&pcPacket);
    swr_free(&pcSwr);
    avcodec_free_context(&pcEnc);
    // Null if the file was never opened; it has to be closed while the format context still
    // exists.
    if (pcFormat->pb) avio_closep(&pcFormat->pb);
    avformat_free_context(pcFormat);
    return sFailed;
}

inline bool WriteTags(const std::string& sPath, const CToneTags& c) {
    TagLib::FileRef cRef(sPath.c_str());
    if (cRef.isNull() || !cRef.tag()) return false;
    cRef.tag()->setTitle(c.sTitle);
    cRef.tag()->setArtist(c.sArtist);
    cRef.tag()->setAlbum(c.sAlbum);
    cRef.tag()->setYear(c.uiYear);
    cRef.tag()->setTrack(c.uiTrack);
    return cRef.save();
}

inline CToneTags ReadTags(const std::string& sPath) {
    CToneTags c;
    TagLib::FileRef cRef(sPath.c_str());
    if (cRef.isNull() || !cRef.tag()) return c;
    c.sTitle = cRef.tag()->title().to8Bit(true);
    c.sArtist = cRef.tag()->artist().to8Bit(true);
    c.sAlbum = cRef.tag()->album().to8Bit(true);
    c.uiYear = cRef.tag()->year();
    c.uiTrack = cRef.tag()->track();
    return c;
}

// What a decoder finds in a file: its codec, rate, channels, the bitrate
// the stream declares and the samples it decodes (the encoder's delay
// trimmed where the file says so).
struct CToneFound {
    std::string sFailed;  // "" when the file was read to its end
    AVCodecID eCodec = AV_CODEC_ID_NONE;
    int iRate = 0, iChannels = 0;
    int64_t lBitRate = 0;
    int64_t lSamples = 0;
};

inline CToneFound ReadTone(const std::string& sPath) {
    CToneFound c;
    AVFormatContext* pcFormat = nullptr;
    if (avformat_open_input(&pcFormat, sPath.c_str(), nullptr, nullptr) < 0) {
        c.sFailed = "open";
        return c;
    }
    const AVCodec* pcCodec = nullptr;
    int iStream = -1;
    // Also picks the decoder, so a stream without one fails here too.
    if (avformat_find_stream_info(pcFormat, nullptr) < 0 ||
        (iStream = av_find_best_stream(pcFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pcCodec, 0)) < 0) {
        c.sFailed = "stream";
        avformat_close_input(&pcFormat);
        return c;
    }
    const AVCodecParameters* pcPar = pcFormat->streams[iStream]->codecpar;
    c.eCodec = pcPar->codec_id;
    c.iRate = pcPar->sample_rate;
    c.iChannels = pcPar->ch_layout.nb_channels;
    c.lBitRate = pcPar->bit_rate;
    AVCodecContext* pcDec = avcodec_alloc_context3(pcCodec);
    avcodec_parameters_to_context(pcDec, pcPar);
    AVPacket* pcPacket = av_packet_alloc();
    AVFrame* pcFrame = av_frame_alloc();
    if (avcodec_open2(pcDec, pcCodec, nullptr) < 0) c.sFailed = "decoder";
    auto Receive = [&] {
        while (avcodec_receive_frame(pcDec, pcFrame) == 0) {
            // Counted per channel: one second of 44100 Hz stereo adds up to 44100.
            c.lSamples += pcFrame->nb_samples;
            av_frame_unref(pcFrame);
        }
    };
    while (c.sFailed.empty() && av_read_frame(pcFormat, pcPacket) >= 0) {
        // Packets of other streams, such as cover art, are passed over.
        if (pcPacket->stream_index == iStream && avcodec_send_packet(pcDec, pcPacket) < 0) c.sFailed = "decode";
        av_packet_unref(pcPacket);
        // Emptying the decoder after each packet keeps it ready to accept the next.
        Receive();
    }
    // A null packet makes the decoder release the frames it still holds; without it the count
    // could fall short.
    avcodec_send_packet(pcDec, nullptr);
    Receive();
    av_frame_free(&pcFrame);
    av_packet_free(&pcPacket);
    avcodec_free_context(&pcDec);
    avformat_close_input(&pcFormat);
    return c;
}

#endif

#endif
