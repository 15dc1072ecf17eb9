// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/image_codecs.hpp"

#include <dlfcn.h>

#include <new>
#include <system_error>
#include <type_traits>

#include "engine/formats/image_codecs_entry.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Opens the image codecs module with dlopen and passes pictures through its C entry points. The
// constructor ends either with both function pointers set or with a sentence in problem_, which
// require() throws before a decode or encode can reach a null pointer. Each call lends the module
// a local text buffer of this size and turns the returned status back into a result or an
// exception.
constexpr std::size_t ERROR_SIZE = 512;

// The dynamic loader's own words for its last failure.
std::string loader_error() {
    // dlerror() clears the failure as it reports it and gives null when none is pending, so it is
    // called once and its result kept.
    const char* e = dlerror();
    return e ? e : "unknown error";
}

}  // namespace

ImageCodecs::ImageCodecs(const fs::path& path) {
    const std::string where = "the image codecs module " + path.string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        problem_ = where + " is missing";
        return;
    }
    // RTLD_LOCAL: the module's libraries serve it alone. The handle is never
    // closed.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        problem_ = where + " cannot be loaded: " + loader_error();
        return;
    }
    const auto abi = reinterpret_cast<int (*)()>(dlsym(handle, "tilvane_image_codecs_abi"));
    const auto decode = reinterpret_cast<Decode>(dlsym(handle, "tilvane_image_decode"));
    const auto encode = reinterpret_cast<Encode>(dlsym(handle, "tilvane_image_encode"));
    // The version function is called only once all three symbols are found. A missing symbol and a
    // different version number give the same refusal.
    if (!abi || !decode || !encode || abi() != TILVANE_IMAGE_CODECS_ABI) {
        problem_ = where + " belongs to another version of the program";
        dlclose(handle);
        return;
    }
    // Both sides must agree with the declarations they were built from.
    static_assert(std::is_same_v<Decode, decltype(&tilvane_image_decode)>);
    static_assert(std::is_same_v<Encode, decltype(&tilvane_image_encode)>);
    // Set only after every check has passed, since loaded() looks at decode_ alone.
    decode_ = decode;
    encode_ = encode;
}

fs::path ImageCodecs::default_path() {
    std::error_code ec;
    // For a program at /usr/bin/x the folder below becomes /usr/bin, and "/usr/bin/.." is folded
    // to /usr. When the link cannot be read, the search starts from the current directory.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    const fs::path folder = ec ? fs::path(".") : program.parent_path();
    return (folder / "..").lexically_normal() / TILVANE_LIBRARY_DIR / "tilvane" /
           IMAGE_CODECS_MODULE;
}

const ImageCodecs& ImageCodecs::shared() {
    // A function's static is built once, the other threads waiting for it.
    static const ImageCodecs codecs(default_path());
    return codecs;
}

void ImageCodecs::require() const {
    if (!loaded()) throw ImageCodecsUnavailable(problem_);
}

cv::Mat ImageCodecs::decode(const std::vector<unsigned char>& bytes, int flags) const {
    require();
    cv::Mat out;
    char error[ERROR_SIZE] = {};
    switch (decode_(bytes.data(), bytes.size(), flags, &out, error, sizeof error)) {
        case TILVANE_CODECS_OK:
            return out;
        case TILVANE_CODECS_NO_MEMORY:
            throw std::bad_alloc();
        default:
            // A failed decode looks the same as bytes that hold no picture; the module's sentence
            // is dropped here, while encode() puts it in its exception.
            return {};
    }
}

std::vector<unsigned char> ImageCodecs::encode(const char* ext, const cv::Mat& image) const {
    require();
    std::vector<unsigned char> out;
    char error[ERROR_SIZE] = {};
    switch (encode_(ext, &image, &out, error, sizeof error)) {
        case TILVANE_CODECS_OK:
            return out;
        case TILVANE_CODECS_NO_MEMORY:
            throw std::bad_alloc();
        default:
            CV_Error(cv::Error::StsError, std::string("image encoding failed: ") + error);
    }
}

}  // namespace tilvane
