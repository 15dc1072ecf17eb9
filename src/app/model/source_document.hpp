// SPDX-License-Identifier: GPL-3.0-or-later
// The file being worked on: what it is and what was read of it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <QImage>
#include <opencv2/core.hpp>

#include "engine/choices.hpp"

namespace tilvane {

struct SourceDocument {
    std::filesystem::path path;
    MediaKind kind = MediaKind::still;
    int width = 0, height = 0;
    cv::Mat still;  // the picture of a still
    // An animated GIF keeps only its first composed frame (BGRA); the others
    // are read from the file when needed, so memory does not grow with its
    // length. One time in seconds per frame: their count is the frame count.
    cv::Mat first_frame;
    std::vector<double> durations;
    QImage display;            // a still or a video's first frame, ready for the screen
    bool has_sound = false;    // a video with a sound track
    double video_seconds = 0;  // a video's length; 0 when unknown
    unsigned generation = 0;   // tells results of this file from others'
};

// Why a file was refused: not a type the program takes, not readable, or
// larger than any conversion could hold.
struct LoadRefusal {
    enum class Reason { unsupported, unreadable, too_large } reason;
    std::string detail;  // the reader's own words, may be empty
};

using LoadOutcome = std::variant<std::shared_ptr<const SourceDocument>, LoadRefusal>;

// What one pass over an animated GIF tells without keeping its frames: the
// first composed frame (BGRA) and every frame's time in seconds. Every frame
// is decoded, so a damaged one is found here. Throws GifError (no frames,
// damaged data, a screen too large for one frame). Slow: worker threads only.
struct GifTiming {
    cv::Mat first_frame;
    std::vector<double> durations;
};
GifTiming read_gif_timing(const std::filesystem::path& path);

// Whether the name alone already refuses the file (cheap, any thread).
bool is_supported_name(const std::filesystem::path& path);

// Reads everything the window needs of a file: the picture of a still, the
// first frame and times of an animated GIF, the size, first frame and sound
// of a video. A GIF that no conversion could hold (the command line refuses
// it whatever the settings) is refused from its header, before its frames
// take any memory.
// Slow (decoding, the sound probe): worker threads only.
LoadOutcome load_source_document(const std::filesystem::path& path, unsigned generation);

// The document of a still picture (BGR or BGRA) already in memory, under
// the name `path` (which need not exist).
std::shared_ptr<const SourceDocument> still_document(cv::Mat picture, std::filesystem::path path,
                                                     unsigned generation);

}  // namespace tilvane
