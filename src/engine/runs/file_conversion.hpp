// SPDX-License-Identifier: GPL-3.0-or-later
// One file converted into one output file, whatever its kind: the road in for
// the window, batches and the command line.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <optional>

#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/runs/conversion_settings.hpp"
#include "engine/runs/run_control.hpp"

namespace tilvane {

// The kind of a file to convert, by name and content; throws RunError
// (unreadable, unsupported) for a file that is missing or of a type the
// program does not take.
MediaKind convertible_kind(const std::filesystem::path& in);

// ".png", ".gif" or ".mp4".
std::string result_extension(MediaKind kind);

// The one road in for every conversion, from the window, a batch or the
// command line: converts `in` into `out` (whose extension must suit the
// input: a still into .png; a video into .mp4 or, through the export's
// road at the settings' rate and length, the animation
// `animated_format_of(out)` names; an animated GIF into that animation). Nothing is left at `out`
// unless it is done. Never throws.
RunOutcome convert_file(const std::filesystem::path& in, const std::filesystem::path& out,
                        const ConversionSettings& settings, WriteMode mode,
                        const RunControl& control);

// The start of a video as a looping animation, the same way: a GIF, WebP or
// APNG as `animated_format_of(out)` names it. Never throws.
RunOutcome export_gif_file(const std::filesystem::path& in, const std::filesystem::path& out,
                           const ConversionSettings& settings, int duration, int fps,
                           WriteMode mode, const RunControl& control);

// The palette a conversion of `in` with these settings would use: the one
// given, or for adaptive colours the one chosen as the conversion chooses
// it (from the still, or from a sample of a clip's frames; on the settings'
// grid, from their true dots). Null when the
// conversion takes channel levels. Throws RunError for a file it cannot read.
std::shared_ptr<const Palette> conversion_palette(const std::filesystem::path& in,
                                                  const ConversionSettings& settings);

// The dot grid of a file to convert (see find_dot_grid): a still's, one
// for an animated GIF's frames, or one for a video's sampled pictures
// within its first `seconds` (all of it with no value). No value when it has
// none or `stop` said so; throws RunError for a file it cannot read.
std::optional<DotGrid> find_file_grid(const std::filesystem::path& in,
                                      std::optional<double> seconds,
                                      const std::function<bool()>& stop = {});

// Throws RunError when `out` exists and may not be replaced.
void require_new_output(const std::filesystem::path& out, bool overwrite);

}  // namespace tilvane
