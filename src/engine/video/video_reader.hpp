// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "engine/video/av_util.hpp"

namespace tilvane::av {

// The first video stream of a file, decoded picture by picture in the
// decoder's output order. The facts below are read the way OpenCV's capture
// reads them, so a run selects the same frames as the frame plan always did.
// One thread at a time.
class VideoReader {
  public:
    // Null when the file has no video stream that can be decoded. One
    // decoding thread leaves the cores to the stages after it; 0 lets the
    // decoder choose.
    static std::unique_ptr<VideoReader> open(const std::filesystem::path& path,
                                             int decoder_threads = 1);

    double rate() const { return rate_; }             // 0 when unknown
    long long frame_count() const { return count_; }  // <= 0 when unknown
    cv::Size size() const { return size_; }           // as shown, after rotation
    int rotation() const { return rotation_; }        // clockwise: 0, 90, 180 or 270
    bool has_sound_stream() const { return has_sound_; }

    // The next picture; null at the end of the stream. Damaged packets are
    // skipped; a read error ends the stream.
    FramePtr next();
    // When the first picture is shown, in seconds of the source's clock
    // (decoding it ahead); no value when unknown or there is no picture.
    std::optional<double> first_picture_time();
    // When a decoded picture is shown, in seconds of the source's clock.
    std::optional<double> time_of(const AVFrame& picture) const;
    // Moves to the key picture at or before `seconds` of the source's clock;
    // next() goes on from there. False when the file cannot seek (the
    // position is then unchanged).
    bool seek(double seconds);

  private:
    VideoReader() = default;
    InputPtr input_;
    CodecPtr decoder_;
    PacketPtr packet_;
    FramePtr decode_next();
    int stream_ = -1;
    bool draining_ = false;
    FramePtr first_;  // decoded ahead by first_picture_time(), not yet handed out
    bool first_looked_at_ = false;
    double rate_ = 0;
    long long count_ = 0;
    cv::Size size_;
    int rotation_ = 0;
    bool has_sound_ = false;
};

// Turns a picture by a reader's rotation.
cv::Mat rotated(const cv::Mat& picture, int rotation);

}  // namespace tilvane::av
