// SPDX-License-Identifier: GPL-3.0-or-later
// The image codecs module: the one binary that links OpenCV's imgcodecs,
// whose own dependencies (GDAL, Poppler, HDF5 and more) would otherwise be
// loaded by every start of the programs.
#include <cstdio>
#include <new>

#include <opencv2/imgcodecs.hpp>

#include "engine/formats/image_codecs_entry.hpp"

namespace {

void put_error(char* error, std::size_t error_size, const char* text) {
    if (error && error_size > 0) std::snprintf(error, error_size, "%s", text);
}

// Runs `work`, turning whatever it throws into a status and a sentence.
template <typename Work>
int guarded(char* error, std::size_t error_size, Work&& work) {
    try {
        work();
        return TILVANE_CODECS_OK;
    } catch (const std::bad_alloc&) {
        put_error(error, error_size, "out of memory");
        return TILVANE_CODECS_NO_MEMORY;
    } catch (const std::exception& e) {
        put_error(error, error_size, e.what());
    } catch (...) {
        put_error(error, error_size, "unknown error");
    }
    return TILVANE_CODECS_FAILED;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int tilvane_image_codecs_abi() {
    return TILVANE_IMAGE_CODECS_ABI;
}

__attribute__((visibility("default"))) int tilvane_image_decode(const unsigned char* bytes,
                                                                std::size_t size, int flags,
                                                                cv::Mat* out, char* error,
                                                                std::size_t error_size) {
    return guarded(error, error_size, [&] {
        const cv::Mat raw(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(bytes));
        *out = cv::imdecode(raw, flags);
    });
}

__attribute__((visibility("default"))) int tilvane_image_encode(const char* ext,
                                                                const cv::Mat* image,
                                                                std::vector<unsigned char>* out,
                                                                char* error,
                                                                std::size_t error_size) {
    return guarded(error, error_size, [&] {
        if (!cv::imencode(ext, *image, *out)) CV_Error(cv::Error::StsError, "encoding failed");
    });
}

}  // extern "C"
