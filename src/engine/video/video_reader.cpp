// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/video_reader.hpp"

#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/display.h>
}

namespace tilvane::av {

namespace {

// Degrees clockwise that the stream asks its pictures to be turned.
int stream_rotation(const AVStream& stream) {
    int angle = 0;
    if (const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "rotate", nullptr, 0)) {
        angle = std::atoi(tag->value);
    } else if (const uint8_t* matrix =
                   av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        angle = -static_cast<int>(
            std::lround(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix))));
    }
    angle = ((angle % 360) + 360) % 360;
    return angle == 90 || angle == 180 || angle == 270 ? angle : 0;
}

}  // namespace

std::unique_ptr<VideoReader> VideoReader::open(const std::filesystem::path& path,
                                               int decoder_threads) {
    std::unique_ptr<VideoReader> r(new VideoReader);
    r->input_ = open_input(path);
    if (!r->input_) return nullptr;
    AVFormatContext& input = *r->input_;
    r->stream_ = first_stream(input, AVMEDIA_TYPE_VIDEO);
    if (r->stream_ < 0) return nullptr;
    r->has_sound_ = first_stream(input, AVMEDIA_TYPE_AUDIO) >= 0;
    AVStream& stream = *input.streams[r->stream_];
    // Other streams are skipped by the demuxer, not read and dropped.
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (static_cast<int>(i) != r->stream_) input.streams[i]->discard = AVDISCARD_ALL;
    r->decoder_ = open_decoder(stream, decoder_threads);
    r->packet_.reset(av_packet_alloc());
    if (!r->decoder_ || !r->packet_) return nullptr;
    if (r->decoder_->width <= 0 || r->decoder_->height <= 0) return nullptr;

    r->rate_ = av_q2d(av_guess_frame_rate(&input, &stream, nullptr));
    if (!std::isfinite(r->rate_) || r->rate_ < 0) r->rate_ = 0;
    r->count_ = stream.nb_frames;
    if (r->count_ == 0) {
        double seconds = static_cast<double>(input.duration) / AV_TIME_BASE;
        if (seconds < 1e-6)
            seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
        r->count_ = static_cast<long long>(std::floor(seconds * r->rate_ + 0.5));
    }
    r->rotation_ = stream_rotation(stream);
    r->size_ = {r->decoder_->width, r->decoder_->height};
    if (r->rotation_ % 180 != 0) r->size_ = {r->size_.height, r->size_.width};
    return r;
}

FramePtr VideoReader::next() {
    first_looked_at_ = true;
    if (first_) return std::move(first_);
    return decode_next();
}

std::optional<double> VideoReader::first_picture_time() {
    if (!first_looked_at_) {
        first_looked_at_ = true;
        first_ = decode_next();
    }
    if (!first_) return std::nullopt;
    return time_of(*first_);
}

std::optional<double> VideoReader::time_of(const AVFrame& picture) const {
    const int64_t ts = picture.best_effort_timestamp != AV_NOPTS_VALUE
                           ? picture.best_effort_timestamp
                           : picture.pts;
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    return static_cast<double>(ts) * av_q2d(input_->streams[stream_]->time_base);
}

bool VideoReader::seek(double seconds) {
    const AVStream& stream = *input_->streams[stream_];
    const double units = std::floor(seconds / av_q2d(stream.time_base));
    if (!std::isfinite(units)) return false;
    if (av_seek_frame(input_.get(), stream_, static_cast<int64_t>(units), AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    avcodec_flush_buffers(decoder_.get());
    draining_ = false;
    first_.reset();
    first_looked_at_ = true;
    return true;
}

FramePtr VideoReader::decode_next() {
    FramePtr frame = make_frame();
    for (;;) {
        const int got = avcodec_receive_frame(decoder_.get(), frame.get());
        if (got == 0) return frame;
        if (got != AVERROR(EAGAIN) || draining_) return nullptr;
        for (;;) {
            if (av_read_frame(input_.get(), packet_.get()) < 0) {
                avcodec_send_packet(decoder_.get(), nullptr);
                draining_ = true;
                break;
            }
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_.get());
                continue;
            }
            const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if (sent == 0) break;
        }
    }
}

cv::Mat rotated(const cv::Mat& picture, int rotation) {
    if (rotation == 0) return picture;
    cv::Mat out;
    cv::rotate(picture, out,
               rotation == 90    ? cv::ROTATE_90_CLOCKWISE
               : rotation == 180 ? cv::ROTATE_180
                                 : cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
}

}  // namespace tilvane::av
