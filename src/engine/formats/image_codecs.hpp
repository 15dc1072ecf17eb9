// SPDX-License-Identifier: GPL-3.0-or-later
// OpenCV's image codecs, reached through a module of ours loaded on first use.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane {

// The module's file name, and where it lives relative to the programs'
// folder: installed under the library folder, and laid out alike in the
// build tree, so that programs, tests, benchmarks and fuzzers find it.
inline constexpr std::string_view IMAGE_CODECS_MODULE = "tilvane-image-codecs.so";

// The module is missing or could not be loaded; says which file and why.
class ImageCodecsUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ImageCodecs {
  public:
    // Loads the module at `path` now (dlopen of our own library, no external
    // program); a missing or broken one is kept as the reason for refusals.
    explicit ImageCodecs(const std::filesystem::path& path);
    ImageCodecs(const ImageCodecs&) = delete;
    ImageCodecs& operator=(const ImageCodecs&) = delete;
    // The module stays loaded: OpenCV keeps state in it for the process.
    ~ImageCodecs() = default;

    // The process's module, found beside the running program; loaded once,
    // on the first call from any thread.
    static const ImageCodecs& shared();
    // Where shared() looks: <program folder>/../<library folder>/tilvane/.
    static std::filesystem::path default_path();

    bool loaded() const { return decode_ != nullptr; }
    // Why the module is not loaded; empty when it is.
    const std::string& problem() const { return problem_; }

    // cv::imdecode: an empty picture when OpenCV reads none from the bytes.
    // Throws ImageCodecsUnavailable without the module, std::bad_alloc when
    // memory runs out.
    cv::Mat decode(const std::vector<unsigned char>& bytes, int flags) const;
    // cv::imencode as `ext` (".png"); throws cv::Exception when it fails,
    // ImageCodecsUnavailable without the module.
    std::vector<unsigned char> encode(const char* ext, const cv::Mat& image) const;

  private:
    using Decode = int (*)(const unsigned char*, std::size_t, int, cv::Mat*, char*, std::size_t);
    using Encode = int (*)(const char*, const cv::Mat*, std::vector<unsigned char>*, char*,
                           std::size_t);
    void require() const;

    Decode decode_ = nullptr;
    Encode encode_ = nullptr;
    std::string problem_;
};

}  // namespace tilvane
