// SPDX-License-Identifier: GPL-3.0-or-later
// The C entry points of the image codecs module, shared by the module and its loader.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

// The module's interface version; the loader refuses a module built for another.
#define TILVANE_IMAGE_CODECS_ABI 1

// What an entry point gives back; on failure `error` holds a sentence.
enum TilvaneCodecsStatus {
    TILVANE_CODECS_OK = 0,
    TILVANE_CODECS_FAILED = 1,
    TILVANE_CODECS_NO_MEMORY = 2
};

// cv::Mat and std::vector cross the boundary: the module and the program
// link the same OpenCV core and C++ library. No exception leaves the module.
extern "C" {
int tilvane_image_codecs_abi();
// cv::imdecode of `size` bytes with its `flags`; an empty `out` when OpenCV
// reads no picture from them.
int tilvane_image_decode(const unsigned char* bytes, std::size_t size, int flags, cv::Mat* out,
                         char* error, std::size_t error_size);
// cv::imencode of `image` as the format of `ext` (".png").
int tilvane_image_encode(const char* ext, const cv::Mat* image, std::vector<unsigned char>* out,
                         char* error, std::size_t error_size);
}
