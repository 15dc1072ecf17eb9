// SPDX-License-Identifier: GPL-3.0-or-later
// A video source opened once: its facts, its pictures and its sound packets.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <opencv2/core.hpp>

#include "engine/video/av_util.hpp"

namespace tilvane::av {

// The first video stream of a file, decoded picture by picture in the
// decoder's output order. The facts below are read the way OpenCV's capture
// reads them, so a run selects the same frames as the frame plan always did.
// A run opens its source once and hands this reader to every stage that
// reads it: the sample for a palette, the pictures and the sound. Pictures
// are read on one thread at a time; sound packets may be taken on another
// thread while pictures are read.
class VideoReader {
  public:
    // Null when the file has no video stream that can be decoded. One
    // decoding thread leaves the cores to the stages after it; 0 lets the
    // decoder choose.
    static std::unique_ptr<VideoReader> open(const std::filesystem::path& path,
                                             int decoder_threads = 1);

    double rate() const { return rate_; }             // 0 when unknown
    long long frame_count() const { return count_; }  // <= 0 when unknown
    cv::Size size() const { return size_; }           // as shown, after rotation
    int rotation() const { return rotation_; }        // clockwise: 0, 90, 180 or 270
    int colorspace() const { return colorspace_; }    // the declared AVColorSpace
    bool full_range() const { return full_range_; }   // declared full range (JPEG levels)
    // The first sound stream's index in the file, or -1.
    int sound_stream() const { return sound_; }
    bool has_sound_stream() const { return sound_ >= 0; }
    // The demuxer, for the facts of its streams (not for reading).
    const AVFormatContext& format() const { return *input_; }

    // The next picture; null at the end of the stream. Damaged packets are
    // skipped; a read error ends the stream.
    FramePtr next();
    // When the first picture is shown, in seconds of the source's clock
    // (decoding it ahead); no value when unknown or there is no picture.
    std::optional<double> first_picture_time();
    // When a decoded picture is shown, in seconds of the source's clock.
    std::optional<double> time_of(const AVFrame& picture) const;
    // Moves to the key picture at or before `seconds` of the source's clock;
    // next() goes on from there. False when the file cannot seek (the
    // position is then unchanged).
    bool seek(double seconds);
    // Back to the start of the file, as if just opened (nothing is done
    // when nothing has been read yet). False when the file cannot seek.
    bool rewind();
    // With true, next() gives key pictures only: the packets between them
    // are read but never decoded. Set where nothing has been decoded ahead
    // (at the start, or after rewind() or seek()).
    void key_pictures_only(bool only);

    // From now on the first sound stream's packets are kept for
    // next_sound_packet() instead of being skipped. Asked before anything
    // is read (or just before rewind()), so no packet is missed.
    void keep_sound();
    // Skips the sound's packets again and drops those kept.
    void drop_sound();
    // The next packet of the first sound stream, in file order; null at the
    // end of the file, when its sound is not kept, or when the sound is so
    // far behind the pictures that holding the pictures' packets for it
    // would take too much memory (the sound is then taken as ended).
    PacketPtr next_sound_packet();
    // Whether next_sound_packet() stopped for that last reason.
    bool sound_given_up() const;

  private:
    VideoReader() = default;
    // The next packet of `stream` (the pictures' or the sound's), holding
    // back those of the other one; null at the end.
    PacketPtr packet_for(int stream);
    FramePtr decode_next();

    InputPtr input_;
    CodecPtr decoder_;
    int stream_ = -1;
    int sound_ = -1;
    bool draining_ = false;
    bool key_only_ = false;
    bool moved_ = false;  // something was read since open or rewind
    FramePtr first_;      // decoded ahead by first_picture_time(), not yet handed out
    bool first_looked_at_ = false;
    double rate_ = 0;
    long long count_ = 0;
    cv::Size size_;
    int rotation_ = 0;
    int colorspace_ = 2;  // AVCOL_SPC_UNSPECIFIED
    bool full_range_ = false;

    // Packets read by the demuxer for the stream that did not ask; the
    // pictures' and the sound's readers may be on different threads.
    mutable std::mutex demux_;
    bool sound_kept_ = false;
    bool sound_given_up_ = false;
    bool demux_ended_ = false;
    std::deque<PacketPtr> held_pictures_, held_sound_;
    long long held_picture_bytes_ = 0;
};

// Turns a picture by a reader's rotation.
cv::Mat rotated(const cv::Mat& picture, int rotation);

}  // namespace tilvane::av
