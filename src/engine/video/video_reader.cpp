// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/video_reader.hpp"

#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/display.h>
}

namespace tilvane::av {

namespace {

// Degrees clockwise that the stream asks its pictures to be turned.
int stream_rotation(const AVStream& stream) {
    int angle = 0;
    // The tag is read as clockwise degrees and wins over the display matrix when both are there.
    if (const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "rotate", nullptr, 0)) {
        angle = std::atoi(tag->value);
    } else if (const uint8_t* matrix =
                   av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        // FFmpeg gives the matrix's angle counterclockwise, hence the minus sign.
        angle = -static_cast<int>(
            std::lround(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix))));
    }
    // The remainder of a negative number is negative in C++, so a full turn is added: -90 becomes
    // 270. Angles that are not quarter turns, such as 45, count as no rotation.
    angle = ((angle % 360) + 360) % 360;
    return angle == 90 || angle == 180 || angle == 270 ? angle : 0;
}

}  // namespace

// Null when the input cannot be opened, has no video stream, or its decoder cannot be opened or
// has no picture size. No picture is decoded yet.
std::unique_ptr<VideoReader> VideoReader::open(const std::filesystem::path& path,
                                               int decoder_threads) {
    std::unique_ptr<VideoReader> r(new VideoReader);
    r->input_ = open_input(path);
    if (!r->input_) return nullptr;
    AVFormatContext& input = *r->input_;
    r->stream_ = first_stream(input, AVMEDIA_TYPE_VIDEO);
    if (r->stream_ < 0) return nullptr;
    r->sound_ = first_stream(input, AVMEDIA_TYPE_AUDIO);
    AVStream& stream = *input.streams[r->stream_];
    // Other streams are skipped by the demuxer, not read and dropped; the
    // sound too until a stage asks for it.
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (static_cast<int>(i) != r->stream_) input.streams[i]->discard = AVDISCARD_ALL;
    r->decoder_ = open_decoder(stream, decoder_threads);
    if (!r->decoder_) return nullptr;
    if (r->decoder_->width <= 0 || r->decoder_->height <= 0) return nullptr;

    r->rate_ = av_q2d(av_guess_frame_rate(&input, &stream, nullptr));
    // 0 stands for an unknown rate, and it makes the estimated count below 0 as well.
    if (!std::isfinite(r->rate_) || r->rate_ < 0) r->rate_ = 0;
    r->count_ = stream.nb_frames;
    if (r->count_ == 0) {
        // Without a stored count, it is estimated from the length: 10.01 s at 29.97 is 299.9997,
        // which rounds to 300. An unknown container duration is a large negative number, so it
        // falls through to the stream's own.
        double seconds = static_cast<double>(input.duration) / AV_TIME_BASE;
        if (seconds < 1e-6)
            seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
        r->count_ = static_cast<long long>(std::floor(seconds * r->rate_ + 0.5));
    }
    r->rotation_ = stream_rotation(stream);
    r->size_ = {r->decoder_->width, r->decoder_->height};
    // A quarter turn swaps the sides: 1920x1080 turned by 90 is shown as 1080x1920.
    if (r->rotation_ % 180 != 0) r->size_ = {r->size_.height, r->size_.width};
    const int space = stored_value(stream.codecpar->color_space);
    // Values outside FFmpeg's list become unspecified. For the range below, only a declared full
    // range counts as full; an undeclared one does not.
    r->colorspace_ = space >= 0 && space < AVCOL_SPC_NB ? space : AVCOL_SPC_UNSPECIFIED;
    r->full_range_ = stored_value(stream.codecpar->color_range) == AVCOL_RANGE_JPEG;
    return r;
}

FramePtr VideoReader::next() {
    // Set even when nothing was looked at, so that a later first_picture_time does not decode, and
    // so swallow, a picture from the middle.
    first_looked_at_ = true;
    if (first_) return std::move(first_);
    return decode_next();
}

// Decodes the first picture ahead and keeps it for next(), so none is lost. It has to be asked
// before next() or seek: once the picture is handed out or dropped, there is no answer.
std::optional<double> VideoReader::first_picture_time() {
    if (!first_looked_at_) {
        first_looked_at_ = true;
        first_ = decode_next();
    }
    if (!first_) return std::nullopt;
    return time_of(*first_);
}

std::optional<double> VideoReader::time_of(const AVFrame& picture) const {
    const int64_t ts = picture.best_effort_timestamp != AV_NOPTS_VALUE
                           ? picture.best_effort_timestamp
                           : picture.pts;
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    return static_cast<double>(ts) * av_q2d(input_->streams[stream_]->time_base);
}

bool VideoReader::seek(double seconds) {
    const AVStream& stream = *input_->streams[stream_];
    const double units = std::floor(seconds / av_q2d(stream.time_base));
    if (!std::isfinite(units)) return false;
    {
        std::lock_guard lock(demux_);
        // Lands on a key picture at or before the target, as decoding can only start there. The
        // pictures in between still come out of next(), and the caller passes over them.
        if (av_seek_frame(input_.get(), stream_, static_cast<int64_t>(units),
                          AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        // Packets read ahead belong to the old position and would be mixed with those of the new
        // one.
        held_pictures_.clear();
        held_sound_.clear();
        held_picture_bytes_ = 0;
        demux_ended_ = false;
    }
    // Forgets the old reference pictures and any end of stream, so a drained decoder takes packets
    // again. This is outside the lock, which guards the demuxer and its queues, so next() must not
    // run on another thread meanwhile.
    avcodec_flush_buffers(decoder_.get());
    draining_ = false;
    first_.reset();
    // The next picture is not the stream's first, so first_picture_time must not take it for that.
    first_looked_at_ = true;
    moved_ = true;
    return true;
}

bool VideoReader::rewind() {
    if (!moved_) return true;
    const AVStream& stream = *input_->streams[stream_];
    const int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    {
        std::lock_guard lock(demux_);
        if (av_seek_frame(input_.get(), stream_, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
        held_pictures_.clear();
        held_sound_.clear();
        held_picture_bytes_ = 0;
        demux_ended_ = false;
        // Unlike seek, this lets a search for sound that gave up start over, once keep_sound has
        // been called again.
        sound_given_up_ = false;
    }
    avcodec_flush_buffers(decoder_.get());
    draining_ = false;
    first_.reset();
    // The next picture is the stream's first again, so first_picture_time may decode it anew.
    first_looked_at_ = false;
    moved_ = false;
    return true;
}

void VideoReader::key_pictures_only(bool only) {
    key_only_ = only;
    // decode_next also holds back packets not marked as key; this covers what the decoder itself
    // finds not to be a key picture.
    decoder_->skip_frame = only ? AVDISCARD_NONKEY : AVDISCARD_DEFAULT;
}

void VideoReader::keep_sound() {
    if (sound_ < 0) return;
    std::lock_guard lock(demux_);
    sound_kept_ = true;
    // Sound the demuxer has already passed over is not fetched again, so this belongs before the
    // pictures are read.
    input_->streams[sound_]->discard = AVDISCARD_DEFAULT;
}

void VideoReader::drop_sound() {
    if (sound_ < 0) return;
    std::lock_guard lock(demux_);
    sound_kept_ = false;
    input_->streams[sound_]->discard = AVDISCARD_ALL;
    held_sound_.clear();
}

bool VideoReader::sound_given_up() const {
    std::lock_guard lock(demux_);
    return sound_given_up_;
}

PacketPtr VideoReader::next_sound_packet() {
    if (sound_ < 0) return nullptr;
    return packet_for(sound_);
}

namespace {

// The pictures' packets held while looking for sound, at most: a source
// whose sound lags further behind its pictures (or has ended) is taken to
// have no more sound rather than being read whole into memory.
constexpr long long MAX_HELD_PICTURE_BYTES = 64LL << 20;

}  // namespace

// Pictures and sound share one demuxer: whoever asks reads on until its own packet comes and
// queues the other's. The lock is held throughout, so each stream's packets stay in file order
// when two threads ask.
PacketPtr VideoReader::packet_for(int stream) {
    std::lock_guard lock(demux_);
    const bool sound = stream == sound_;
    if (sound && (!sound_kept_ || sound_given_up_)) return nullptr;
    std::deque<PacketPtr>& mine = sound ? held_sound_ : held_pictures_;
    // Queued packets are older than anything still in the file, so they go first, even after the
    // file has ended.
    if (!mine.empty()) {
        PacketPtr p = std::move(mine.front());
        mine.pop_front();
        if (!sound) held_picture_bytes_ -= p->size;
        return p;
    }
    if (!sound) moved_ = true;
    while (!demux_ended_) {
        PacketPtr p(av_packet_alloc());
        if (!p) throw std::bad_alloc();
        if (av_read_frame(input_.get(), p.get()) < 0) {
            demux_ended_ = true;
            break;
        }
        if (p->stream_index == stream) return p;
        if (p->stream_index == stream_) {
            // A search for pictures reads the file only when their queue is empty, and returns the
            // first one it meets, so it never adds to this queue.
            if (held_picture_bytes_ + p->size > MAX_HELD_PICTURE_BYTES) {
                // Only the sound's search gets here: it gives up, the
                // packet waits for the pictures, and no more sound is kept.
                sound_given_up_ = true;
                sound_kept_ = false;
                input_->streams[sound_]->discard = AVDISCARD_ALL;
                held_sound_.clear();
                held_picture_bytes_ += p->size;
                // Kept although it exceeds the limit: later pictures may be decoded from this one.
                held_pictures_.push_back(std::move(p));
                return nullptr;
            }
            held_picture_bytes_ += p->size;
            held_pictures_.push_back(std::move(p));
        } else if (p->stream_index == sound_ && sound_kept_) {
            held_sound_.push_back(std::move(p));
        }
    }
    return nullptr;
}

FramePtr VideoReader::decode_next() {
    FramePtr frame = make_frame();
    for (;;) {
        const int got = avcodec_receive_frame(decoder_.get(), frame.get());
        if (got == 0) return frame;
        // Once draining has begun, or on an error, there are no more pictures. EAGAIN before that
        // asks for another packet.
        if (got != AVERROR(EAGAIN) || draining_) return nullptr;
        for (;;) {
            const PacketPtr packet = packet_for(stream_);
            if (!packet) {
                // Starts draining: the decoder then gives the pictures it held back for
                // reordering, one at each call.
                avcodec_send_packet(decoder_.get(), nullptr);
                draining_ = true;
                break;
            }
            // Between key pictures nothing is decoded when only they are
            // wanted.
            if (key_only_ && !(packet->flags & AV_PKT_FLAG_KEY)) continue;
            // A packet the decoder refuses is passed over and the next one tried, so damage costs
            // some pictures rather than the rest of the video.
            if (avcodec_send_packet(decoder_.get(), packet.get()) == 0) break;
        }
    }
}

cv::Mat rotated(const cv::Mat& picture, int rotation) {
    // Without rotation the result shares its pixels with the argument; no copy is made. Otherwise,
    // whatever is neither 90 nor 180 is turned as 270, the only other value stream_rotation gives.
    if (rotation == 0) return picture;
    cv::Mat out;
    cv::rotate(picture, out,
               rotation == 90    ? cv::ROTATE_90_CLOCKWISE
               : rotation == 180 ? cv::ROTATE_180
                                 : cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
}

}  // namespace tilvane::av
