// SPDX-License-Identifier: GPL-3.0-or-later
// The animated output an output's name asks for, and its writer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/filter/palette.hpp"
#include "engine/formats/animation/animated_writer.hpp"

namespace tilvane {

// The moving format an output's name asks for: ".gif", ".webp", ".apng",
// and ".png" (a moving source into a PNG is an APNG); no value otherwise.
std::optional<AnimatedFormat> animated_format_of(const std::filesystem::path& out);

// A writer of `format` into `path`. `palette`, when the frames are drawn from
// it, lets the GIF keep their exact colours in its one table; the lossless
// formats need no such help.
std::unique_ptr<AnimatedWriter> open_animated_writer(AnimatedFormat format,
                                                     const std::filesystem::path& path,
                                                     WriteMode mode,
                                                     std::shared_ptr<const Palette> palette = {});

// Writes the frames of the animated GIF `gif` again into `target` as
// `format`: each frame as the GIF shows it (composed, its transparency
// kept) with its own time, read one at a time. Throws AnimationError when
// the GIF cannot be read or the output cannot be written; nothing is left
// of the output then.
void rewrite_gif(const std::filesystem::path& gif, AnimatedFormat format,
                 const std::filesystem::path& target, WriteMode mode);

}  // namespace tilvane
