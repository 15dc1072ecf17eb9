// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/model/conversion_result.hpp"

#include <cerrno>

#include "engine/formats/file_io.hpp"
#include "engine/formats/png.hpp"

namespace tilvane {

namespace fs = std::filesystem;

cv::Mat ConversionResult::still_picture() const {
    if (const auto* dots = std::get_if<DotPicture>(&content)) return enlarge_dots(*dots);
    if (const auto* image = std::get_if<cv::Mat>(&content)) return *image;
    return {};
}

std::string ConversionResult::extension() const {
    if (is_still()) return ".png";
    return std::get<fs::path>(content).extension().string();
}

SaveOutcome save_result(const ConversionResult& result, const fs::path& folder,
                        const std::string& stem) {
    SaveOutcome out;
    std::vector<unsigned char> bytes;
    const fs::path* produced = std::get_if<fs::path>(&result.content);
    try {
        if (result.is_still()) {
            const cv::Mat image = result.still_picture();
            bytes = result.palette ? encode_png(image, *result.palette) : encode_png(image);
        }
    } catch (const std::exception& e) {
        out.error = e.what();
        return out;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string ext = result.extension();
    for (long long counter = 1;; ++counter) {
        const fs::path target = result_name(folder, stem, ext, counter);
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        int os_error = 0;
        const std::string err =
            produced ? copy_file_atomically(*produced, target, WriteMode::keep_existing, &os_error)
                     : write_file_atomically(target, bytes, WriteMode::keep_existing, &os_error);
        if (err.empty()) {
            out.path = target;
            return out;
        }
        if (os_error == EEXIST) continue;
        out.error = err;
        out.os_error = os_error;
        return out;
    }
}

}  // namespace tilvane
