// SPDX-License-Identifier: GPL-3.0-or-later
// A dot picture written straight into the encoder's 4:2:0 planes.
#pragma once

#include "engine/filter/pixelate.hpp"
#include "engine/video/av_util.hpp"

namespace tilvane::av {

// Whether `dots` can go straight to 4:2:0: 8-bit BGR dots, even sides.
bool fits_dot_planes(const DotPicture& dots);

// The picture enlarge_dots would give, as a 4:2:0 frame (BT.601 matrix,
// limited range, as Mp4Writer declares) from `pool`: each dot's Y, U and V
// are computed once and written as blocks; a 2 x 2 chroma block takes its
// dot's colour where one dot covers it and the mean of its four pixels'
// chroma where dots meet. This is what swscale makes of the enlarged BGR
// picture within one level, but for swscale's first and last chroma rows,
// which take the top-left pixel of each block instead of the mean. Needs
// fits_dot_planes. Re-entrant.
FramePtr dot_planes(const DotPicture& dots, FramePool& pool);

}  // namespace tilvane::av
