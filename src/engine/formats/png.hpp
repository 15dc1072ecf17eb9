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
// filter of the others.
struct PngCompression {
    enum class Rows { adaptive, paeth, none };  // adaptive: libpng's least sum, row by row
    int level = 6;                              // zlib 0-9
    int strategy = 0;                           // zlib: 0 default, 1 filtered, 3 run-length
    Rows rows = Rows::none;
};

// The choices made by measurement on 12 MP results (bench/png_size.sh), for
// about the bytes of ImageMagick's writer in no more time than OpenCV's.
// Three bytes a pixel: the lines of a dot overflow zlib's 32 KiB window, so
// longer matches hardly pay and the run-length strategy after Paeth comes
// within a few percent of level 9's bytes at a tenth of its time. One index
// a pixel: a dot's lines fit in the window and deflate finds the line above.
inline constexpr PngCompression TRUECOLOR_PNG{9, 3, PngCompression::Rows::paeth};
inline constexpr PngCompression INDEXED_PNG{6, 0, PngCompression::Rows::none};

// Encodes 8-bit BGR or BGRA losslessly: indexed (PLTE, with tRNS for the
// entries that are not fully opaque, or for the first when BGRA is all
// opaque, so that it reads back as BGRA; 1-8 bits an index) when the picture
// holds at most 256 colour-and-alpha values, else RGB or RGBA; with `how`,
// or else the choice above for the kind written. Other depths and channel
// counts go through OpenCV's PNG writer.
std::vector<unsigned char> encode_png(const cv::Mat& image,
                                      std::optional<PngCompression> how = std::nullopt);

// Encodes a picture drawn from a palette, losslessly: when indexed, the
// colour table holds the palette's colours in their order (those the
// picture uses, when all of them leave no room), then one entry for each
// other value of a pixel that is not fully opaque. When an opaque pixel's
// colour is not in the palette or the entries would be more than 256, the
// picture is written as encode_png(image) writes it.
std::vector<unsigned char> encode_png(const cv::Mat& image, const Palette& palette,
                                      std::optional<PngCompression> how = std::nullopt);

}  // namespace tilvane
