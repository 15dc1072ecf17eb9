// SPDX-License-Identifier: GPL-3.0-or-later
// What a conversion produced, and writing it to the user's folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <QImage>
#include <opencv2/core.hpp>

#include "engine/filter/palette.hpp"
#include "engine/filter/pixelate.hpp"
#include "widgets/display_texture.hpp"

namespace tilvane {

struct ConversionResult {
    // A still picture (whole, or kept as its dot grid until it is saved or
    // copied), or a produced file in the working folder (a video, a
    // converted animated GIF, or a GIF exported from a video).
    std::variant<cv::Mat, DotPicture, std::filesystem::path> content;
    unsigned generation = 0;  // of the document it was made from
    // The palette the colours were taken from, if any: saved files keep it
    // exactly (an indexed PNG, the GIF's colour table).
    std::shared_ptr<const Palette> palette;

    // Made with the result, off the UI thread, for showing it: a still's
    // picture or a produced video's first frame, ready for the screen;
    // whether a produced video has sound; a produced GIF's first frame
    // (BGRA, so transparency shows) and frame times in seconds, played from
    // the file.
    DotTexture display;
    bool has_sound = false;
    double video_seconds = 0;  // a produced video's length; 0 when unknown
    cv::Mat first_frame;
    std::vector<double> durations;

    bool is_file() const { return std::holds_alternative<std::filesystem::path>(content); }
    bool is_still() const { return !is_file(); }
    // A still's full-size picture (made now from a dot grid); empty for a
    // file. Any thread.
    cv::Mat still_picture() const;
    bool is_gif() const { return is_file() && extension() == ".gif"; }
    // The extension a saved copy gets: ".png", ".gif" or the file's own.
    std::string extension() const;
};

// The forms a result is saved in. A moving result made as a GIF is also
// saved as WebP or APNG, its frames and times the GIF's; any moving result
// as a sprite sheet (a PNG and its JSON, made from the source by the
// session, not by save_result).
enum class SaveFormat { png, gif, webp, apng, mp4, sheet };

// "png", "gif", "webp", "apng", "mp4", "sheet": kept in the settings, and
// the catalogue's "format_KEY" names it.
const char* save_format_key(SaveFormat format);
std::optional<SaveFormat> save_format_from_key(std::string_view key);
// The extensions a saved file of `format` may have, the one given first.
// An APNG takes ".png", which every viewer opens.
std::vector<std::string> save_extensions(SaveFormat format);
// What `result` can be saved as, its own form first.
std::vector<SaveFormat> save_formats(const ConversionResult& result);
// `wanted` when `result` can be saved so, else its own form.
SaveFormat save_format_for(const ConversionResult& result, SaveFormat wanted);
// A name given in a file dialog with `chosen` selected: its extension, when
// one of `offered` takes it, says the format; else `chosen` with its
// extension added.
std::pair<std::filesystem::path, SaveFormat> resolve_save_name(
    std::filesystem::path name, SaveFormat chosen, const std::vector<SaveFormat>& offered);

// The outcome of a save: the path written, or why nothing was written.
struct SaveOutcome {
    std::filesystem::path path;
    std::string error;
    int os_error = 0;  // the system's error number behind `error`, 0 when none
    bool ok() const { return error.empty(); }
};

// Saves `result` as `format` (one of save_formats) in "STEM_dot.EXT" in
// `folder`, or the first free "STEM_dot(N).EXT"; a name taken meanwhile
// moves on to the next. Written atomically; an existing file is never
// replaced. The folder is made when missing. Any thread.
SaveOutcome save_result(const ConversionResult& result, const std::filesystem::path& folder,
                        const std::string& stem, SaveFormat format);
// Saves `result` as `format` under the name the user chose, replacing a
// file of that name (the user agreed), atomically: a failure leaves the
// old file as it was. Never replaces a folder or a device. Any thread.
SaveOutcome save_result_as(const ConversionResult& result, const std::filesystem::path& target,
                           SaveFormat format);

}  // namespace tilvane
