// SPDX-License-Identifier: GPL-3.0-or-later
// APNG written frame by frame: our own chunks around zlib-compressed rows.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/formats/animation/animated_writer.hpp"

namespace tilvane {

// RGBA, 8 bits a sample, every pixel exact. The first frame is the default
// image; each later one is the rectangle that changed, drawn over the last
// (dispose none): blended over it with the pixels that stay as shown made
// clear when every changed pixel is opaque, else replacing it. Its time is
// ms over 1000 from the running total; loops forever. Holds only the frame
// shown last; the frame count in the header is filled in by `finish()`.
class ApngWriter final : public AnimatedWriter {
  public:
    ApngWriter(const std::filesystem::path& path, WriteMode mode);
    ~ApngWriter() override;
    void add_frame(const cv::Mat& frame, double duration_ms) override;
    void finish() override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tilvane
