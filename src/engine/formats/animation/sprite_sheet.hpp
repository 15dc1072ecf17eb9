// SPDX-License-Identifier: GPL-3.0-or-later
// A moving result as one sprite sheet: frames in a grid in a PNG, and a JSON
// of each frame's rectangle and time that game engines and sprite tools read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/formats/animation/animated_writer.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/limits.hpp"

namespace tilvane {

// Columns past which no sheet is laid out.
inline constexpr int MAX_SHEET_COLUMNS = 10000;

// Libpng reads no wider or taller picture unless told, so a sheet stays
// within what other readers take as well.
inline constexpr int MAX_SHEET_SIDE = 1000000;

// How a sheet is laid out: `columns` 0 makes it as square as possible
// (ceil(sqrt(frames)) columns); `scale` is the pixels of a dot, written into
// the JSON for the tools that place the frames.
struct SheetOptions {
    int columns = 0;
    int scale = 1;
};

// Frames left to right, then top to bottom, with no gap between them.
struct SheetLayout {
    int frames = 0;
    int columns = 0;
    int rows = 0;
    cv::Size frame;
    // 64-bit: a request for a sheet too large for any picture must be
    // measured, not overflow.
    std::int64_t width = 0;
    std::int64_t height = 0;
    cv::Rect cell(int index) const {
        return {(index % columns) * frame.width, (index / columns) * frame.height, frame.width,
                frame.height};
    }
};

// The layout of `frames` frames of `frame` pixels; more columns than frames
// give one row.
SheetLayout sheet_layout(long long frames, cv::Size frame, int columns);

// Why a sheet of this layout cannot be made (a side past MAX_SHEET_SIDE,
// more than `max_pixels` pixels), for a message; empty when it can.
std::string sheet_size_problem(const SheetLayout& layout,
                               std::int64_t max_pixels = MAX_IMAGE_PIXELS);

// The sheet would be larger than it may be; told apart from a failed write.
class SheetTooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Takes the frames of one animation in their order into one picture and
// writes it as a PNG (indexed when its colours allow) beside a JSON file:
// the "array" form, a `frames` array with each frame's `filename` ("NAME
// 0", "NAME 1", ...), `frame` rectangle and `duration` in whole ms (from
// the running total, so the sum is the animation's length), and a `meta`
// with the PNG's file name, the sheet's `size`, `dot_scale`, `frame_count`,
// `columns` and `rows`. When the frame count is known beforehand
// (`expected_frames` > 0), frames go straight into their cells; others are
// kept until `finish()` lays them out. Frames are 8-bit BGR or BGRA of one
// size; the sheet has alpha when a frame has a pixel that is not opaque,
// and its empty cells are then clear (else black).
// Throws SheetTooLarge as soon as the frames would make a sheet past
// `max_pixels` or MAX_SHEET_SIDE, and AnimationError for bad frames or a
// failed write. `finish()` writes both files atomically, never over a file
// with keep_existing (also one made meanwhile); when the JSON cannot be
// written, the PNG is removed again. Destroyed unfinished, nothing is left
// behind.
class SpriteSheetWriter final : public AnimatedWriter {
  public:
    SpriteSheetWriter(std::filesystem::path png, std::filesystem::path json, WriteMode mode,
                      SheetOptions options, std::string name, long long expected_frames = 0,
                      std::int64_t max_pixels = MAX_IMAGE_PIXELS);
    void add_frame(const cv::Mat& frame, double duration_ms) override;
    void finish() override;

  private:
    void check_size(long long frames) const;
    cv::Mat compose() const;

    std::filesystem::path png_, json_;
    WriteMode mode_;
    SheetOptions options_;
    std::string name_;
    long long expected_;
    std::int64_t max_pixels_;
    cv::Size size_;
    SheetLayout layout_;  // of the expected frames, once the first came
    cv::Mat sheet_;
    std::vector<cv::Mat> extra_;   // frames past the expected count
    std::vector<double> ends_ms_;  // each frame's end, as a running total
    int channels_ = 3;             // of the sheet: 4 once a frame is not opaque
    bool finished_ = false;
};

// The JSON of a sheet, as SpriteSheetWriter writes it; `ends_ms` holds each
// frame's end time.
std::string sprite_sheet_json(const SheetLayout& layout, const std::vector<double>& ends_ms,
                              const std::string& name, const std::string& image, int scale);

}  // namespace tilvane
