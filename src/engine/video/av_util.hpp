// SPDX-License-Identifier: GPL-3.0-or-later
// Ownership and error text for the libav* types the video route uses. Only
// engine sources include this; no libav header reaches the public API.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

struct SwsContext;
struct AVBufferPool;

namespace tilvane::av {

// A libav* call that failed, with a sentence for the user.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// libav's text for an error code.
std::string error_text(int code);

// A libav enum field as the number it holds. Demuxers copy some of them (a
// stream's colour matrix and range) from the file unchecked, so a damaged
// file may leave a value no enumerator names, which C++ may not read as the
// enum.
template <typename Enum>
int stored_value(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int));
    int value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
// Frames are shared: the pipeline hands them between stages by value.
using FramePtr = std::shared_ptr<AVFrame>;
FramePtr make_frame();

// Opens a media file and reads its stream facts; null when it cannot be
// read as media. libav's own log is silenced on first use: every failure
// reaches the caller as a reason instead. The one place a file is opened
// for reading media.
InputPtr open_input(const std::filesystem::path& path);

// How many times open_input has been called in this process, so tests can
// see how often a run opens its source.
long long input_opens();

// The first stream of this type, or -1.
int first_stream(const AVFormatContext& input, AVMediaType type);

// An opened decoder for a stream; null when there is none for its codec.
CodecPtr open_decoder(const AVStream& stream, int threads);

// 4:2:0 frames whose buffers come back for the next frame of the same size
// once the encoder has taken them, so a run does not fault in fresh pages
// for every picture. Any thread; frames may outlive the pool.
class FramePool {
  public:
    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A 4:2:0 frame of this size (even sides), its planes not cleared.
    FramePtr yuv420(cv::Size size);

  private:
    std::mutex mutex_;
    cv::Size size_;
    AVBufferPool* pool_ = nullptr;
};

// Pixel-format conversions with a cached scaler; one per thread.
class Scaler {
  public:
    Scaler() = default;
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    // A decoded picture as 8-bit BGR, in the buffer of the last one when
    // that has been let go.
    cv::Mat to_bgr(const AVFrame& frame);
    // An 8-bit BGR picture as a new 4:2:0 frame of the same size.
    FramePtr to_yuv420(const cv::Mat& bgr);
    // The same into a frame from `pool`.
    FramePtr to_yuv420(const cv::Mat& bgr, FramePool& pool);

  private:
    void fill_yuv420(const cv::Mat& bgr, AVFrame& out);

    // The picture form, colour matrix and range `to_bgr_` was last set up
    // for (a new form may bring a new context).
    struct BgrDetails {
        int width = 0, height = 0, format = -1;
        int colorspace = -1;
        bool full_range = false;
        bool operator==(const BgrDetails&) const = default;
    };
    cv::Mat room_;  // a picture for the encoder, with room after its last byte
    cv::Mat bgr_;   // the last picture to_bgr gave
    SwsContext* to_bgr_ = nullptr;
    SwsContext* to_yuv_ = nullptr;
    BgrDetails bgr_details_;
};

}  // namespace tilvane::av
