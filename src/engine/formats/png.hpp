// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoding and encoding through libpng, indexed whenever the colours allow.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/palette.hpp"

namespace tilvane {

// Decodes a PNG held in memory: BGRA when it has an alpha channel or a
// transparent colour or index (grey files included), else BGR; 16-bit
// samples come down to 8 bits. No value when libpng cannot read it.
std::optional<cv::Mat> decode_png(const std::vector<unsigned char>& bytes);

// Width and height from the header alone.
std::optional<cv::Size> png_header_size(const std::vector<unsigned char>& bytes);

// How rows are filtered and deflated. A row equal to the one above is always
// written with the "up" filter, so it deflates to almost nothing (a dot
// picture repeats each row once per pixel of a dot's height); `rows` is the
// filter of the others. The defaults were chosen by measurement on 12 MP
// results (bench/png_size.sh): zlib's run-length strategy with Paeth rows
// came within a few percent of level 9's bytes at a tenth of its time.
struct PngCompression {
    enum class Rows { adaptive, paeth, none };  // adaptive: libpng's least sum, row by row
    int level = 9;                              // zlib 0-9
    int strategy = 3;                           // zlib: 0 default, 1 filtered, 3 run-length
    Rows rows = Rows::paeth;
};

// Encodes 8-bit BGR or BGRA losslessly: indexed (PLTE, with tRNS for the
// entries that are not fully opaque, 1-8 bits an index) when the picture
// holds at most 256 colour-and-alpha values, else RGB or RGBA. Other depths
// and channel counts go through OpenCV's PNG writer.
std::vector<unsigned char> encode_png(const cv::Mat& image, const PngCompression& how = {});

// Encodes a picture drawn from a palette, losslessly: when indexed, the
// colour table holds the palette's colours in their order (those the
// picture uses, when all of them leave no room), then one entry for each
// other value of a pixel that is not fully opaque. When an opaque pixel's
// colour is not in the palette or the entries would be more than 256, the
// picture is written as encode_png(image) writes it.
std::vector<unsigned char> encode_png(const cv::Mat& image, const Palette& palette,
                                      const PngCompression& how = {});

}  // namespace tilvane
