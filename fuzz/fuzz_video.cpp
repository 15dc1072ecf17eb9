// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: a video container (MP4, Matroska, whatever libav takes)
// through the video reader: its facts, a few pictures made BGR with their
// times, the sound packets beside them, a rewind, a seek and a palette's
// sample of pictures.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/formats/limits.hpp"
#include "engine/video/video_reader.hpp"
#include "engine/video/video_sample.hpp"

namespace {

namespace fs = std::filesystem;

// A few pictures are enough to pass through the demuxer's and decoder's
// paths; reading a fuzzed clip to its end only costs time.
constexpr int MOST_PICTURES = 8;
constexpr int MOST_SOUND_PACKETS = 32;
// Smaller than the loaders' limit, so that one run stays fast and small: a
// few bytes of a container may claim a picture of any size.
constexpr std::int64_t MOST_PIXELS = std::int64_t{1} << 22;
static_assert(MOST_PIXELS <= tilvane::MAX_IMAGE_PIXELS);

// The reader opens files by name: each input is written to this one, which
// is removed once opened (libFuzzer ends its process without running
// destructors, so nothing else would remove it).
const fs::path& input_path() {
    static const fs::path path =
        fs::temp_directory_path() / ("tilvane_fuzz_video_" + std::to_string(getpid()) + ".mp4");
    return path;
}

bool too_big(int width, int height) {
    return width <= 0 || height <= 0 || std::int64_t{width} * height > MOST_PIXELS;
}

// Reads pictures until the end or `most` of them; each is made BGR, as
// every run does, and must come out the size it says.
void read_pictures(tilvane::av::VideoReader& reader, tilvane::av::Scaler& scaler, int most) {
    for (int i = 0; i < most; ++i) {
        const tilvane::av::FramePtr picture = reader.next();
        if (!picture) return;
        // A stream may change its size midway; the limit holds for each.
        if (too_big(picture->width, picture->height)) return;
        (void)reader.time_of(*picture);
        const cv::Mat bgr = scaler.to_bgr(*picture);
        if (!bgr.empty() &&
            (bgr.cols != picture->width || bgr.rows != picture->height || bgr.type() != CV_8UC3))
            __builtin_trap();
        (void)tilvane::av::rotated(bgr, reader.rotation());
        (void)reader.next_sound_packet();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return 0;
    }
    const auto reader = tilvane::av::VideoReader::open(input_path());
    std::error_code ec;
    fs::remove(input_path(), ec);  // read on through the open file
    if (!reader) return 0;
    const cv::Size shown = reader->size();
    if (too_big(shown.width, shown.height)) return 0;
    const int rotation = reader->rotation();
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) __builtin_trap();
    (void)reader->rate();
    (void)reader->frame_count();

    reader->keep_sound();
    (void)reader->first_picture_time();
    tilvane::av::Scaler scaler;
    try {
        read_pictures(*reader, scaler, MOST_PICTURES);
        for (int i = 0; i < MOST_SOUND_PACKETS && reader->next_sound_packet(); ++i) {
        }
        reader->drop_sound();
        // Back to the start, and key pictures only from a fifth of a second on.
        if (reader->rewind()) read_pictures(*reader, scaler, 2);
        if (reader->seek(0.2)) {
            reader->key_pictures_only(true);
            read_pictures(*reader, scaler, 2);
            reader->key_pictures_only(false);
        }
        // A clip's palette sample: key pictures, else read through, with
        // the pictures it may decode bounded by its stop question.
        int asked = 0;
        const tilvane::VideoSample sample =
            tilvane::sample_video(*reader, 1.0, {8, 8}, 3, tilvane::SampleWay::key_frames,
                                  [&] { return ++asked > MOST_PICTURES; });
        for (const cv::Mat& frame : sample.frames)
            if (frame.size() != cv::Size(8, 8) || frame.type() != CV_8UC3) __builtin_trap();
    } catch (const tilvane::av::Error&) {
        // Pictures in a form that cannot be made BGR: refused, as runs do.
    }
    return 0;
}
