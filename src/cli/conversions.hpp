// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/options.hpp"
#include "engine/file_io.hpp"
#include "engine/media.hpp"

namespace tilvane::cli {

inline constexpr int EXIT_INPUT = 1;
inline constexpr int EXIT_USAGE = 2;
// As shells report a run ended by Ctrl+C.
inline constexpr int EXIT_INTERRUPTED = 130;

// A run that cannot go on; `message` is shown after "tilvane-cli: ".
struct Failure {
    int code;
    std::string message;
};

// One conversion's settings, shared by every file of a batch.
struct ConversionSettings {
    FilterSettings filter;  // a --palette file already read in
    std::optional<int> output_fps;
    std::optional<double> max_duration;
    double volume = 1.0;
};

// The options' settings with a --palette file read in; throws Failure.
ConversionSettings conversion_settings(const Options& o);

// Still image, animated GIF or video, by name and content; throws Failure
// for a file that is missing or of a type the program does not take.
enum class InputKind { still, animated_gif, video };
InputKind input_kind(const std::filesystem::path& in);

// ".png", ".gif" or ".mp4".
std::string result_extension(InputKind kind);

// Where a run reports and learns that it should stop; both may be empty.
struct RunControl {
    std::function<void(int)> progress;  // whole percents, never decreasing, any one thread
    const std::atomic<bool>* cancel = nullptr;
};

// Converts `in` into `out` (whose extension must suit the input). Returns
// false when cancelled: nothing is left at `out` then. Throws Failure.
bool convert_file(const std::filesystem::path& in, const std::filesystem::path& out,
                  const ConversionSettings& settings, WriteMode mode, const RunControl& control);

// The start of a video as a looping GIF; false when cancelled. Throws Failure.
bool export_gif_file(const std::filesystem::path& in, const std::filesystem::path& out,
                     const ConversionSettings& settings, int duration, int fps, WriteMode mode,
                     const RunControl& control);

void require_new_output(const std::filesystem::path& out, bool overwrite);

}  // namespace tilvane::cli
