// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/av_util.hpp"

#include <atomic>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tilvane::av {

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

FramePtr make_frame() {
    AVFrame* f = av_frame_alloc();
    if (!f) throw std::bad_alloc();
    return FramePtr(f, [](AVFrame* p) { av_frame_free(&p); });
}

namespace {
std::atomic<long long> opens{0};
}  // namespace

long long input_opens() {
    return opens.load();
}

InputPtr open_input(const std::filesystem::path& path) {
    // A FIFO or device would block the reader until something writes to it.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    ++opens;
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    const std::u8string name = path.u8string();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, reinterpret_cast<const char*>(name.c_str()), nullptr, nullptr) <
        0)
        return nullptr;
    InputPtr input(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return nullptr;
    return input;
}

int first_stream(const AVFormatContext& input, AVMediaType type) {
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    return -1;
}

CodecPtr open_decoder(const AVStream& stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec) return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream.codecpar) < 0) return nullptr;
    ctx->pkt_timebase = stream.time_base;
    ctx->thread_count = threads;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

Scaler::~Scaler() {
    sws_freeContext(to_bgr_);
    sws_freeContext(to_yuv_);
}

namespace {

// swscale's vector code reads and writes a block of pixels at a time, up to
// 48 bytes past the end of a narrow or odd-sized picture: the pictures it
// touches keep this much room after their last byte.
constexpr std::ptrdiff_t SCALER_SLACK = 64;

// An 8-bit BGR picture with room after its last row.
cv::Mat bgr_with_slack(int rows, int cols) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(cols) * 3;
    const auto extra = static_cast<int>((SCALER_SLACK + row - 1) / row);
    return cv::Mat(rows + extra, cols, CV_8UC3).rowRange(0, rows);
}

bool has_slack(const cv::Mat& picture) {
    return picture.u && picture.u->data &&
           picture.u->data + picture.u->size - picture.dataend >= SCALER_SLACK;
}

}  // namespace

cv::Mat Scaler::to_bgr(const AVFrame& frame) {
    to_bgr_ = sws_getCachedContext(
        to_bgr_, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
        frame.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!to_bgr_) throw Error("the video's pictures are in a form that cannot be converted");
    // YUV pictures are read with the matrix and range the stream declares
    // (HD video is mostly BT.709; some is full range), not always BT.601.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) &&
        desc->nb_components >= 3) {
        const int space = stored_value(frame.colorspace);
        const bool full = stored_value(frame.color_range) == AVCOL_RANGE_JPEG ||
                          std::string_view(desc->name).starts_with("yuvj");
        const BgrDetails details{frame.width, frame.height, frame.format, space, full};
        if (!(details == bgr_details_)) {
            // An unknown matrix gets swscale's default.
            sws_setColorspaceDetails(to_bgr_, sws_getCoefficients(space), full ? 1 : 0,
                                     sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
            bgr_details_ = details;
        }
    }
    // The last picture's buffer again once nobody else holds it (a fresh
    // one faults in a page at a time); else a new one. Its count is read
    // atomically: another thread may have let it go.
    if (bgr_.rows != frame.height || bgr_.cols != frame.width || !bgr_.u ||
        CV_XADD(&bgr_.u->refcount, 0) != 1)
        bgr_ = bgr_with_slack(frame.height, frame.width);
    cv::Mat bgr = bgr_;
    uint8_t* planes[] = {bgr.data};
    const int steps[] = {static_cast<int>(bgr.step)};
    sws_scale(to_bgr_, frame.data, frame.linesize, 0, frame.height, planes, steps);
    return bgr;
}

FramePtr Scaler::to_yuv420(const cv::Mat& picture) {
    FramePtr out = make_frame();
    out->format = AV_PIX_FMT_YUV420P;
    out->width = picture.cols;
    out->height = picture.rows;
    if (av_frame_get_buffer(out.get(), 0) < 0) throw std::bad_alloc();
    fill_yuv420(picture, *out);
    return out;
}

FramePtr Scaler::to_yuv420(const cv::Mat& picture, FramePool& pool) {
    FramePtr out = pool.yuv420(picture.size());
    fill_yuv420(picture, *out);
    return out;
}

void Scaler::fill_yuv420(const cv::Mat& picture, AVFrame& out) {
    CV_Assert(picture.type() == CV_8UC3);
    cv::Mat bgr = picture;
    if (!has_slack(bgr)) {
        // Copied into a kept buffer: a new one per picture costs more in
        // page faults than the copy itself.
        if (room_.size() != picture.size()) room_ = bgr_with_slack(picture.rows, picture.cols);
        picture.copyTo(room_);
        bgr = room_;
    }
    to_yuv_ =
        sws_getCachedContext(to_yuv_, bgr.cols, bgr.rows, AV_PIX_FMT_BGR24, bgr.cols, bgr.rows,
                             AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!to_yuv_) throw Error("the pictures cannot be prepared for the H.264 encoder");
    const uint8_t* planes[] = {bgr.data};
    const int steps[] = {static_cast<int>(bgr.step)};
    sws_scale(to_yuv_, planes, steps, 0, bgr.rows, out.data, out.linesize);
}

namespace {

// Rows of every plane start on this boundary, as libav's own frames do.
constexpr int PLANE_ALIGN = 64;

int aligned(int bytes) {
    return (bytes + PLANE_ALIGN - 1) / PLANE_ALIGN * PLANE_ALIGN;
}

}  // namespace

FramePool::~FramePool() {
    // Buffers still out are freed when their last frame lets them go.
    av_buffer_pool_uninit(&pool_);
}

FramePtr FramePool::yuv420(cv::Size size) {
    CV_Assert(size.width > 0 && size.height > 0 && size.width % 2 == 0 && size.height % 2 == 0);
    const int luma = aligned(size.width), chroma = aligned(size.width / 2);
    const size_t luma_bytes = static_cast<size_t>(luma) * size.height;
    const size_t chroma_bytes = static_cast<size_t>(chroma) * (size.height / 2);
    FramePtr out = make_frame();
    {
        std::lock_guard lock(mutex_);
        if (size != size_ || !pool_) {
            av_buffer_pool_uninit(&pool_);
            // Room past the last row for vector code that reads a block at
            // a time.
            pool_ = av_buffer_pool_init(luma_bytes + 2 * chroma_bytes + PLANE_ALIGN, nullptr);
            if (!pool_) throw std::bad_alloc();
            size_ = size;
        }
        out->buf[0] = av_buffer_pool_get(pool_);
    }
    if (!out->buf[0]) throw std::bad_alloc();
    out->format = AV_PIX_FMT_YUV420P;
    out->width = size.width;
    out->height = size.height;
    out->data[0] = out->buf[0]->data;
    out->data[1] = out->data[0] + luma_bytes;
    out->data[2] = out->data[1] + chroma_bytes;
    out->linesize[0] = luma;
    out->linesize[1] = out->linesize[2] = chroma;
    return out;
}

}  // namespace tilvane::av
