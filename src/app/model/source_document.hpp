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
    SourceKind kind = SourceKind::still;
    int width = 0, height = 0;
    cv::Mat still;                  // the picture of a still
    std::vector<cv::Mat> frames;    // an animated GIF's composed frames
    std::vector<double> durations;  // and their times in seconds
    QImage display;                 // the still or first frame, ready for the screen
    bool has_sound = false;         // a video with a sound track
    unsigned generation = 0;        // tells results of this file from others'
};

// Why a file was refused: not a type the program takes, or not readable.
struct LoadRefusal {
    enum class Reason { unsupported, unreadable } reason;
    std::string detail;  // the reader's own words, may be empty
};

using LoadOutcome = std::variant<std::shared_ptr<const SourceDocument>, LoadRefusal>;

// Whether the name alone already refuses the file (cheap, any thread).
bool is_supported_name(const std::filesystem::path& path);

// Reads everything the window needs of a file: the picture of a still, the
// frames of an animated GIF, the size, first frame and sound of a video.
// Slow (decoding, the sound probe): worker threads only.
LoadOutcome load_source_document(const std::filesystem::path& path, unsigned generation);

}  // namespace tilvane
