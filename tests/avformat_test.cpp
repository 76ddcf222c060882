// libavformat reached through its loader: the calls of audio preparation
// read a file as the library would.
#include <gtest/gtest.h>

#include <string>

#include "support/host_files.h"
#include "support/pattern.h"
#include "support/temp_dir.h"
#include "support/wav.h"

#ifdef ZELK_HAVE_AUDIO
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#endif

namespace {

#ifdef ZELK_HAVE_AUDIO
TEST(AvFormatTest, FileReadThroughTheLoader) {
    CTempDir cDir;
    const std::string sPath = cDir / "tone.wav";
    WriteFile(sPath, Wav(8000, 1, 16, 16000));
    AVFormatContext* pcContext = nullptr;
    ASSERT_EQ(avformat_open_input(&pcContext, sPath.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(pcContext, nullptr), 0);
    const AVCodec* pcDecoder = nullptr;
    const int iStream = av_find_best_stream(pcContext, AVMEDIA_TYPE_AUDIO, -1, -1, &pcDecoder, 0);
    ASSERT_GE(iStream, 0);
    ASSERT_NE(pcDecoder, nullptr);
    EXPECT_EQ(pcContext->streams[iStream]->codecpar->sample_rate, 8000);
    AVPacket* pcPacket = av_packet_alloc();
    int64_t llBytes = 0;
    while (av_read_frame(pcContext, pcPacket) >= 0) {
        llBytes += pcPacket->size;
        av_packet_unref(pcPacket);
    }
    av_packet_free(&pcPacket);
    EXPECT_EQ(llBytes, 16000);
    avformat_close_input(&pcContext);
    EXPECT_EQ(pcContext, nullptr);
    // A file that is not there: the library's own error, not the loader's.
    EXPECT_EQ(avformat_open_input(&pcContext, (cDir / "missing.wav").c_str(), nullptr, nullptr), AVERROR(ENOENT));
}
#else
TEST(AvFormatTest, NeedsTheAudioLibraries) { GTEST_SKIP() << "built without the audio libraries"; }
#endif

}  // namespace
