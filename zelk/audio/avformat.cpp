// The few calls of libavformat that audio preparation makes, reaching the
// library through dlopen at the first of them. Linked, libavformat loads
// libssh-gcrypt, whose constructor gives up root as the program starts:
// a set-user-id install would lose the port before main. Opened here, it
// is loaded only once a preparation runs, after the port was bound and
// root given up for good. The callers include <libavformat/avformat.h>
// and call these as they would the library's own.
#ifdef ZELK_HAVE_AUDIO
#include <dlfcn.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The library, loaded once for every thread; null when it cannot be.
void* GetAvFormat() {
    static void* s_pvLibrary = dlopen(ZELK_AVFORMAT_SONAME, RTLD_NOW | RTLD_LOCAL);
    return s_pvLibrary;
}

// The library's own function: looked up in the library's scope, so never
// the one of this file.
template <typename TFunction>
TFunction* Find(const char* pszName) {
    void* pvLibrary = GetAvFormat();
    return pvLibrary ? reinterpret_cast<TFunction*>(dlsym(pvLibrary, pszName)) : nullptr;
}

}  // namespace

extern "C" {

int avformat_open_input(AVFormatContext** ppcContext, const char* pszUrl, const AVInputFormat* pcFormat,
                        AVDictionary** ppcOptions) {
    static auto* s_pf = Find<decltype(avformat_open_input)>("avformat_open_input");
    if (!s_pf) return AVERROR(ENOSYS);
    return s_pf(ppcContext, pszUrl, pcFormat, ppcOptions);
}

int avformat_find_stream_info(AVFormatContext* pcContext, AVDictionary** ppcOptions) {
    static auto* s_pf = Find<decltype(avformat_find_stream_info)>("avformat_find_stream_info");
    if (!s_pf) return AVERROR(ENOSYS);
    return s_pf(pcContext, ppcOptions);
}

int av_find_best_stream(AVFormatContext* pcContext, enum AVMediaType eType, int iWanted, int iRelated,
                        const AVCodec** ppcDecoder, int iFlags) {
    static auto* s_pf = Find<decltype(av_find_best_stream)>("av_find_best_stream");
    if (!s_pf) return AVERROR(ENOSYS);
    return s_pf(pcContext, eType, iWanted, iRelated, ppcDecoder, iFlags);
}

int av_read_frame(AVFormatContext* pcContext, AVPacket* pcPacket) {
    static auto* s_pf = Find<decltype(av_read_frame)>("av_read_frame");
    if (!s_pf) return AVERROR(ENOSYS);
    return s_pf(pcContext, pcPacket);
}

AVFormatContext* avformat_alloc_context(void) {
    static auto* s_pf = Find<decltype(avformat_alloc_context)>("avformat_alloc_context");
    return s_pf ? s_pf() : nullptr;
}

AVIOContext* avio_alloc_context(unsigned char* pucBuffer, int iSize, int iWrite, void* pvOpaque,
                                int (*pfRead)(void*, uint8_t*, int), int (*pfWrite)(void*, uint8_t*, int),
                                int64_t (*pfSeek)(void*, int64_t, int)) {
    static auto* s_pf = Find<decltype(avio_alloc_context)>("avio_alloc_context");
    return s_pf ? s_pf(pucBuffer, iSize, iWrite, pvOpaque, pfRead, pfWrite, pfSeek) : nullptr;
}

void avio_context_free(AVIOContext** ppcContext) {
    static auto* s_pf = Find<decltype(avio_context_free)>("avio_context_free");
    if (s_pf) s_pf(ppcContext);
}

// Only a context the library opened can be closed: without the library
// there is none.
void avformat_close_input(AVFormatContext** ppcContext) {
    static auto* s_pf = Find<decltype(avformat_close_input)>("avformat_close_input");
    if (s_pf) s_pf(ppcContext);
}
}
#endif
