// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/model/conversion_result.hpp"

#include <algorithm>
#include <cerrno>

#include "engine/formats/animation/animation_output.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/png.hpp"

namespace tilvane {

namespace fs = std::filesystem;

// A dot picture is enlarged here on each call, while a stored image comes back as a cv::Mat that
// shares its pixels with the result, so a caller that draws on it must clone it first. A moving
// result, which holds a path, gives an empty Mat.
cv::Mat ConversionResult::still_picture() const {
    if (const auto* dots = std::get_if<DotPicture>(&content)) return enlarge_dots(*dots);
    if (const auto* image = std::get_if<cv::Mat>(&content)) return *image;
    return {};
}

// The still check must come first: std::get throws std::bad_variant_access when the content is not
// a path.
std::string ConversionResult::extension() const {
    if (is_still()) return ".png";
    return std::get<fs::path>(content).extension().string();
}

namespace {

struct FormatRow {
    SaveFormat format;
    const char* key;
    std::vector<std::string> extensions;
};

// Built once, on the first call, and kept for the life of the program, so references to its rows
// stay valid. The first extension of a row is the one added to names; ".png" stands in three rows,
// so an extension alone does not settle the format.
const std::vector<FormatRow>& format_rows() {
    static const std::vector<FormatRow> rows{
        {SaveFormat::png, "png", {".png"}},    {SaveFormat::gif, "gif", {".gif"}},
        {SaveFormat::webp, "webp", {".webp"}}, {SaveFormat::apng, "apng", {".png", ".apng"}},
        {SaveFormat::mp4, "mp4", {".mp4"}},    {SaveFormat::sheet, "sheet", {".png"}},
    };
    return rows;
}

const FormatRow& row_of(SaveFormat format) {
    for (const FormatRow& row : format_rows())
        if (row.format == format) return row;
    // A value without a row is treated as PNG, so callers always get a row.
    return format_rows().front();
}

// The saved file's content, made at `tmp` (a fresh name beside where it
// goes). Empty on success, else the reason.
std::string make_saved_file(const ConversionResult& result, SaveFormat format, const fs::path& tmp,
                            int* os_error) {
    const std::vector<SaveFormat> formats = save_formats(result);
    // A sheet is refused here although save_formats lists it for moving results, so asking for one
    // ends in this message before anything is written.
    if (format == SaveFormat::sheet ||
        std::find(formats.begin(), formats.end(), format) == formats.end())
        return std::string("this result cannot be saved as ") + save_format_key(format);
    try {
        if (result.is_still()) {
            const cv::Mat image = result.still_picture();
            const std::vector<unsigned char> bytes =
                result.palette ? encode_png(image, *result.palette) : encode_png(image);
            return write_file_atomically(tmp, bytes, WriteMode::replace_existing, os_error);
        }
        const fs::path& produced = std::get<fs::path>(result.content);
        // The first format is the one the produced file already has, so its bytes are copied
        // without encoding again. An MP4 result always ends here, as its only other format was
        // refused above; only a GIF going to WebP or APNG reaches the rewrite.
        if (format == formats.front())
            return copy_file_atomically(produced, tmp, WriteMode::replace_existing, os_error);
        const AnimatedFormat moving =
            format == SaveFormat::webp ? AnimatedFormat::webp : AnimatedFormat::apng;
        rewrite_gif(produced, moving, tmp, WriteMode::replace_existing);
        return {};
    } catch (const std::exception& e) {
        // Encoding and rewriting failures that arrive as exceptions become the returned reason;
        // os_error is not set here.
        return e.what();
    }
}

// Makes the file beside `where` and hands it to `place`; what is left of it
// on a failure is removed, and the reason names the file the user knows.
template <typename Place>
SaveOutcome save_beside(const ConversionResult& result, SaveFormat format, const fs::path& where,
                        Place&& place) {
    SaveOutcome out;
    const fs::path tmp = temporary_sibling(where, save_extensions(format).front());
    std::string err = make_saved_file(result, format, tmp, &out.os_error);
    // Placing runs only once the temporary file is complete, so a failed encode never touches the
    // destination.
    if (err.empty()) err = place(tmp, out);
    if (!err.empty()) {
        // The error_code form keeps a failed removal from throwing and hiding the first reason.
        std::error_code ec;
        fs::remove(tmp, ec);
        out.path.clear();
        out.error = naming_instead(err, tmp, where);
    }
    return out;
}

}  // namespace

const char* save_format_key(SaveFormat format) {
    return row_of(format).key;
}

// The match is exact and case-sensitive; an unknown key gives nullopt, not the PNG fallback of
// row_of.
std::optional<SaveFormat> save_format_from_key(std::string_view key) {
    for (const FormatRow& row : format_rows())
        if (key == row.key) return row.format;
    return std::nullopt;
}

std::vector<std::string> save_extensions(SaveFormat format) {
    return row_of(format).extensions;
}

// The order matters: the first entry must be the format the content is already in, since
// make_saved_file copies on that basis and save_format_for falls back to it. The list is never
// empty.
std::vector<SaveFormat> save_formats(const ConversionResult& result) {
    if (result.is_still()) return {SaveFormat::png};
    if (result.is_gif())
        return {SaveFormat::gif, SaveFormat::webp, SaveFormat::apng, SaveFormat::sheet};
    return {SaveFormat::mp4, SaveFormat::sheet};
}

// For example, WebP wanted for an MP4 result gives MP4.
SaveFormat save_format_for(const ConversionResult& result, SaveFormat wanted) {
    const std::vector<SaveFormat> formats = save_formats(result);
    return std::find(formats.begin(), formats.end(), wanted) != formats.end() ? wanted
                                                                              : formats.front();
}

std::pair<fs::path, SaveFormat> resolve_save_name(fs::path name, SaveFormat chosen,
                                                  const std::vector<SaveFormat>& offered) {
    const std::string ext = lower_extension(name);
    // The selected format first: ".png" is an APNG while APNG is selected.
    std::vector<SaveFormat> order{chosen};
    // With GIF chosen for a GIF result, "a.png" matches APNG, which is offered before the sheet.
    // The chosen format may appear twice, which changes nothing.
    order.insert(order.end(), offered.begin(), offered.end());
    for (SaveFormat format : order) {
        const std::vector<std::string> exts = save_extensions(format);
        if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return {name, format};
    }
    // The extension is appended, not swapped: "a.b" with GIF chosen becomes "a.b.gif".
    name += save_extensions(chosen).front();
    return {name, chosen};
}

SaveOutcome save_result(const ConversionResult& result, const fs::path& folder,
                        const std::string& stem, SaveFormat format) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string ext = save_extensions(format).front();
    // The name numbered 1 only sets where the temporary file goes and what an error calls it; the
    // final name is settled when the file is placed.
    return save_beside(result, format, result_name(folder, stem, ext, 1),
                       [&](const fs::path& tmp, SaveOutcome& out) {
                           return place_under_free_name(tmp, folder, stem, ext, out.path,
                                                        &out.os_error);
                       });
}

SaveOutcome save_result_as(const ConversionResult& result, const fs::path& target,
                           SaveFormat format) {
    return save_beside(result, format, target, [&](const fs::path& tmp, SaveOutcome& out) {
        std::string err = place_file(tmp, target, WriteMode::replace_existing, &out.os_error);
        // The path is set only after the file is in place.
        if (err.empty()) out.path = target;
        return err;
    });
}

}  // namespace tilvane
