// SPDX-License-Identifier: GPL-3.0-or-later
// Lossless animated WebP written frame by frame through libwebp's animation encoder.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/formats/animation/animated_writer.hpp"

namespace tilvane {

// Every pixel exact, alpha in 8 bits (colours under clear alpha kept too),
// frame times in whole ms from the running total, loop forever. The encoder
// keeps only the last canvas and the frames already compressed, and writes
// each frame as the rectangle that changed.
class WebpAnimationWriter final : public AnimatedWriter {
  public:
    WebpAnimationWriter(const std::filesystem::path& path, WriteMode mode);
    ~WebpAnimationWriter() override;
    void add_frame(const cv::Mat& frame, double duration_ms) override;
    void finish() override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tilvane
