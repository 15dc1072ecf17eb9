// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include <optional>
#include <stdexcept>

#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/still_image.hpp"
#include "engine/runs/conversion_settings.hpp"

namespace tilvane {

// A file that cannot be converted; the message says why, for the user.
// `wrong_request` marks a request that cannot suit the file (an output
// name of another type), as against a file that cannot be read or written.
class ConversionError : public std::runtime_error {
  public:
    // What went wrong, for a window that says it in the user's language.
    enum class Kind { unreadable, unsupported, write_failed, other };
    explicit ConversionError(const std::string& message, bool wrong_request = false,
                             Kind kind = Kind::other)
        : std::runtime_error(message), wrong_request(wrong_request), kind(kind) {}
    ConversionError(const std::string& message, Kind kind)
        : ConversionError(message, false, kind) {}
    bool wrong_request;
    Kind kind;
};

// The kind of a file to convert, by name and content; throws ConversionError
// for a file that is missing or of a type the program does not take.
MediaKind convertible_kind(const std::filesystem::path& in);

// ".png", ".gif" or ".mp4".
std::string result_extension(MediaKind kind);

// Where a run reports and learns that it should stop; both may be empty.
struct RunControl {
    std::function<void(int)> progress;  // whole percents, never decreasing, any one thread
    const std::atomic<bool>* cancel = nullptr;
};

// Converts `in` into `out` (whose extension must suit the input). Returns
// false when cancelled: nothing is left at `out` then. Throws ConversionError.
bool convert_file(const std::filesystem::path& in, const std::filesystem::path& out,
                  const ConversionSettings& settings, WriteMode mode, const RunControl& control);

// The start of a video as a looping GIF; false when cancelled. Throws ConversionError.
bool export_gif_file(const std::filesystem::path& in, const std::filesystem::path& out,
                     const ConversionSettings& settings, int duration, int fps, WriteMode mode,
                     const RunControl& control);

// Throws ConversionError when `out` exists and may not be replaced.
void require_new_output(const std::filesystem::path& out, bool overwrite);

}  // namespace tilvane
