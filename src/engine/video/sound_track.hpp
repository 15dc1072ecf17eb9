// SPDX-License-Identifier: GPL-3.0-or-later
// A source's sound written into an MP4 being made, copied or re-encoded.
#pragma once

#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "engine/video/av_util.hpp"

struct SwrContext;
struct AVAudioFifo;

namespace tilvane::av {

class VideoReader;

// The first sound stream of a source written into a stream of an MP4 being
// made: copied when MP4 takes its codec and the volume stays, else decoded,
// scaled by the volume and encoded as AAC. Times are seconds of the output,
// from the source's start. Lives on the thread that writes the output.
class SoundTrack {
  public:
    // Adds the output stream to `output` (before its header is written).
    // The sound's packets come from `source`, the reader that also reads the
    // pictures; it keeps them (VideoReader::keep_sound) from where the
    // pictures are read from, and outlives this track.
    // Throws Error when the source has no sound stream that gives sound.
    // `origin`: the source time (seconds) that becomes the output's 0, the
    // time its first picture is shown; the source's start when not given.
    SoundTrack(VideoReader& source, double volume, AVFormatContext& output,
               std::optional<double> origin = std::nullopt);
    ~SoundTrack();
    SoundTrack(const SoundTrack&) = delete;
    SoundTrack& operator=(const SoundTrack&) = delete;

    // Writes sound until it covers `seconds` or the source's sound ends.
    void write_until(double seconds);
    // Where the source's sound ended, once it has. No value either when the
    // reader stopped looking for it (sound stored too far from its
    // pictures): the pictures then go on without sound rather than end.
    std::optional<double> ended_at() const;
    // Writes what remains up to `seconds` and nothing past it.
    void finish(double seconds);

    bool copied() const { return !encoder_; }

  private:
    bool read_packet();  // the next packet of the sound stream into packet_
    bool take_packet();  // the next held or read packet into packet_
    void write(AVPacket& packet, AVRational time_base);
    void copy_until(double seconds);
    void encode_until(double seconds);
    bool next_decoded();  // the next decoded frame into decoded_; false at the end
    bool decode_more();   // more samples into the queue; false at the end
    void open_encoder(const AVFrame& first);
    // Sets the resampler up to read sound of `frame`'s form.
    void read_form_of(const AVFrame& frame);
    void encode_queued(bool all);
    void drain_encoder();

    VideoReader& source_;
    AVFormatContext& output_;
    AVStream* out_stream_ = nullptr;
    int stream_ = -1;
    AVRational source_base_{};
    int64_t start_ = 0;  // the source's start, in its stream's time base
    PacketPtr packet_;
    std::deque<PacketPtr> held_;  // read ahead of the copy, to be copied first
    double covered_ = 0;
    std::optional<double> ended_at_;
    double limit_ = std::numeric_limits<double>::infinity();
    // Where the stream says its sound ends: decoders give the padding of the
    // last frame too.
    double declared_end_ = std::numeric_limits<double>::infinity();

    // Re-encoding only.
    CodecPtr decoder_, encoder_;
    SwrContext* resampler_ = nullptr;
    AVAudioFifo* queue_ = nullptr;
    FramePtr decoded_;
    float gain_ = 1.0f;
    int in_format_ = -1, in_rate_ = 0, in_channels_ = 0;  // what the resampler reads
    bool decoder_drained_ = false;
    bool decoded_pending_ = false;         // decoded_ holds a frame not yet queued
    std::optional<int64_t> first_sample_;  // output sample where sound starts
    int64_t skip_samples_ = 0;             // decoded sound before the origin, left out
    int64_t queued_end_ = 0;               // output sample after the last queued one
    int64_t encoded_end_ = 0;              // output sample after the last one encoded
};

}  // namespace tilvane::av
