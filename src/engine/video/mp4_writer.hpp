// SPDX-License-Identifier: GPL-3.0-or-later
// H.264 MP4 files made in this process, with a source's sound.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "engine/video/av_util.hpp"
#include "engine/video/sound_track.hpp"

namespace tilvane::av {

// An MP4 file being made: H.264 pictures from libx264 (4:2:0, the
// encoder's own default quality) and, when asked, a source's sound. The
// video ends with the shorter of its pictures and its sound (as far as the
// sound could be found; see VideoReader::next_sound_packet). One thread at a
// time: the caller's for add_sound, open and finish, the pipeline's writing
// stage for the pictures.
class Mp4Writer {
  public:
    // Opens the encoder for pictures of `size` at `rate` per second. Throws
    // Error.
    Mp4Writer(cv::Size size, double rate);
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    // Takes the first sound stream of `source`, the reader of the pictures
    // (before open; see SoundTrack). The reason when it cannot; the video
    // is then made without sound.
    std::string add_sound(VideoReader& source, double volume,
                          std::optional<double> origin = std::nullopt);

    // Creates the file and writes its header. Throws Error.
    void open(const std::filesystem::path& path);
    // Encodes the next picture (4:2:0 of the agreed size). False, and the
    // picture left out, once the sound has ended before it: the video ends
    // there. Throws Error.
    bool write(AVFrame& picture);
    // Encodes what the encoder holds, the sound up to the last picture's
    // end, and closes the file. Throws Error.
    void finish();

  private:
    void write_packets();

    AVFormatContext* output_ = nullptr;
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<SoundTrack> sound_;
    PacketPtr packet_;
    AVRational rate_{};
    long long pictures_ = 0;
};

}  // namespace tilvane::av
