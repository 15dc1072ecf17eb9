// SPDX-License-Identifier: GPL-3.0-or-later
// Writing looping animated GIFs frame by frame, into a file or memory.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/palette.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif.hpp"

namespace tilvane {

// Dithering is the filter's business (it dithers on the dot grid), so the
// writer maps colours to the nearest table entry.
struct GifWriteOptions {
    // The frames' colours: written as the global colour table (with one more
    // entry for transparency when there is room), so frames drawn from it
    // keep their exact colours with no further quantisation.
    std::shared_ptr<const Palette> palette;
    // Where a frame has to be quantised anyway, a pixel whose source moved
    // by at most this much (largest channel difference) from what the shown
    // pixel stands for stays as shown, so noise does not rewrite still areas.
    // The pixels a frame changes are written exactly when its colours fit a
    // colour table; a pixel whose source did not change keeps what is shown,
    // so a still area keeps the quantisation of the frame that drew it.
    int lossy_tolerance = 6;
};

// Writes a looping animated GIF (loop count 0) frame by frame, holding only
// the frame shown last and the one not yet written. Each frame after the
// first covers only the rectangle that changed; pixels that stay as shown
// are written as the transparent index or their shown colour, whichever
// compresses better at that point, and a frame that uncovers pixels
// (makes them transparent) gets them cleared by "restore to background" of
// the frame before. Frames take the global colour table when their colours
// are in it (always so for a palette in the options, and without one the
// first frame's colours make it), else a table of their own, quantised by
// libimagequant when a frame holds more than 255 colours (the global table
// still serves such a frame when it maps it about as well as it mapped the
// first). A pixel whose shown colour is as close to its source as the
// table's best stays as shown. Frame times are kept as a running total in
// centiseconds, so no rounding error builds up; a time the format cannot
// hold (under 1 cs, over 65535 cs) is cut for that frame alone.
// Frames are 8-bit BGR or BGRA of one size; alpha below 128 is transparent.
// Throws GifError (or cv::Exception) on bad input or a failed write; a file
// not finished is removed, and the target is never touched then.
class GifStreamWriter {
  public:
    // Into memory; take the bytes with `bytes()` after `finish()`.
    explicit GifStreamWriter(const GifWriteOptions& options = {});
    // Into a temporary file beside `path`, moved onto it by `finish()`.
    GifStreamWriter(const std::filesystem::path& path, WriteMode mode,
                    const GifWriteOptions& options = {});
    ~GifStreamWriter();
    GifStreamWriter(const GifStreamWriter&) = delete;
    GifStreamWriter& operator=(const GifStreamWriter&) = delete;

    // `duration_ms` > 0, need not be whole (1000.0 / 8 for 8 fps).
    void add_frame(const cv::Mat& frame, double duration_ms);
    // Writes the last frame and the end; moves the file into place.
    void finish();
    // The GIF written into memory (empty for a file).
    std::vector<unsigned char>& bytes();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The frames through a GifStreamWriter, in memory; `durations_ms` holds one
// time per frame. Throws GifError or cv::Exception on bad input.
std::vector<unsigned char> encode_animated_gif(const std::vector<cv::Mat>& frames,
                                               const std::vector<int>& durations_ms,
                                               const GifWriteOptions& options = {});

// Encodes and writes the file atomically; throws GifError on failure.
void write_animated_gif(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                        const std::vector<int>& durations_ms, WriteMode mode,
                        const GifWriteOptions& options = {});

}  // namespace tilvane
