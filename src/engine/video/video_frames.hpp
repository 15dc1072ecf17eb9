// SPDX-License-Identifier: GPL-3.0-or-later
// A video's pictures as they are shown, found by their time, for the window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

struct AVFrame;

namespace tilvane {

namespace av {
class VideoReader;
class Scaler;
}  // namespace av

// A video's pictures as they are shown: upright, in BGR by the colour
// matrix and range their stream declares, each with its time from the first
// picture. Converting a video reads its pictures the same way, so a preview
// shows the colours the result gets. One thread at a time.
class VideoFrames {
  public:
    struct Picture {
        cv::Mat image;
        double seconds = 0;  // from the first picture
    };

    // Null when the file has no video stream that can be decoded.
    static std::unique_ptr<VideoFrames> open(const std::filesystem::path& path);
    ~VideoFrames();
    VideoFrames(const VideoFrames&) = delete;
    VideoFrames& operator=(const VideoFrames&) = delete;

    double rate() const;            // frames per second; 0 when unknown
    long long frame_count() const;  // <= 0 when unknown
    cv::Size size() const;          // as shown, after rotation
    double seconds() const;         // frame count over rate; 0 when either is unknown

    // The next picture; none at the end of the stream or at a picture that
    // cannot be converted.
    std::optional<Picture> next();
    // Passes over the next picture without converting it; false at the end.
    bool skip();
    // Goes to `seconds` from the first picture: next() then gives the
    // picture shown at that time, or the last one when it is past the end.
    // False when the video cannot be read again from there.
    bool seek(double seconds);

  private:
    explicit VideoFrames(std::filesystem::path path);
    std::shared_ptr<AVFrame> decode();
    std::filesystem::path path_;
    std::unique_ptr<av::VideoReader> reader_;
    std::unique_ptr<av::Scaler> scaler_;
    double origin_ = 0;  // the first picture's time on the source's clock
    double last_seconds_ = -1;
    std::optional<double> wanted_;     // a seek's target, until a picture reaches it
    std::shared_ptr<AVFrame> passed_;  // the last picture passed on the way there
};

}  // namespace tilvane
