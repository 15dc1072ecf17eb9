// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/sound_track.hpp"

#include "engine/video/video_reader.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace tilvane::av {

namespace {

// Codecs every MP4 player plays, and that the MP4 muxer takes as they are.
bool mp4_takes(AVCodecID codec) {
    return codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_MP3;
}

// Picks the listed rate nearest to the source's, or keeps the source's when the encoder gives no
// list. With 48000 and 64000 on offer, a 50000 Hz source gets 48000 (2000 away against 14000).
int aac_rate(const AVCodec& aac, int rate) {
    if (!aac.supported_samplerates) return rate;
    int best = 0;
    // The list ends with a 0. The strict comparison keeps the earlier entry when two rates are
    // equally near.
    for (const int* r = aac.supported_samplerates; *r; ++r)
        if (best == 0 || std::abs(*r - rate) < std::abs(best - rate)) best = *r;
    return best;
}

// The source's layout is kept only when it is in native order and on the encoder's list. Otherwise
// one channel stays mono and anything else becomes stereo, which the resampler then mixes down to.
void aac_layout(const AVCodec& aac, const AVChannelLayout& source, AVChannelLayout& out) {
    if (source.order == AV_CHANNEL_ORDER_NATIVE && aac.ch_layouts) {
        for (const AVChannelLayout* l = aac.ch_layouts; l->nb_channels; ++l)
            if (!av_channel_layout_compare(l, &source)) {
                av_channel_layout_copy(&out, &source);
                return;
            }
    }
    av_channel_layout_default(&out, source.nb_channels == 1 ? 1 : 2);
}

}  // namespace

// Chooses between copying and re-encoding for the track's whole life: encoder_ stays null for a
// copy, and the other methods test it. The reader must already be keeping sound, since
// next_sound_packet gives nothing otherwise and the constructor then throws.
SoundTrack::SoundTrack(VideoReader& source, double volume, AVFormatContext& output,
                       std::optional<double> origin)
    : source_(source), output_(output) {
    stream_ = source.sound_stream();
    if (stream_ < 0) throw Error("there is no sound stream");
    const AVFormatContext& input = source.format();
    const AVStream& in = *input.streams[stream_];
    source_base_ = in.time_base;
    // The output starts where the pictures start: at their first shown
    // picture (a file cut between key pictures, or whose sound begins
    // earlier, shows its first picture after its start), else the source's start.
    if (origin)
        start_ = std::llround(*origin / av_q2d(source_base_));
    else if (input.start_time != AV_NOPTS_VALUE)
        start_ = av_rescale_q(input.start_time, AV_TIME_BASE_Q, source_base_);
    if (in.duration != AV_NOPTS_VALUE && in.duration > 0) {
        const int64_t begins = in.start_time != AV_NOPTS_VALUE ? in.start_time : start_;
        // In output seconds: with a time base of 1/48000, a start_ of 0, a stream beginning at
        // 4800 and a duration of 480000, the end is 10.1. Without a duration it stays infinite and
        // cuts nothing in encode_until.
        declared_end_ = static_cast<double>(begins - start_ + in.duration) * av_q2d(source_base_);
    }
    packet_.reset(av_packet_alloc());
    if (!packet_) throw std::bad_alloc();

    // A copy leaves the coded samples as they are, so any volume other than exactly 1 needs the
    // re-encoding below.
    if (volume == 1.0 && mp4_takes(in.codecpar->codec_id)) {
        // Copied only when its first packets decode: a damaged stream gives
        // no sound rather than noise or a file players refuse.
        CodecPtr check = open_decoder(in, 1);
        FramePtr frame = make_frame();
        bool sounds = false;
        // Reads at most 64 packets, stopping at the first that decodes. All of them stay in held_,
        // so that copy_until writes them before it reads on and the start of the sound is not
        // lost.
        for (int i = 0; check && !sounds && i < 64 && read_packet(); ++i) {
            held_.emplace_back(av_packet_alloc());
            if (!held_.back()) throw std::bad_alloc();
            av_packet_move_ref(held_.back().get(), packet_.get());
            if (avcodec_send_packet(check.get(), held_.back().get()) == 0)
                sounds = avcodec_receive_frame(check.get(), frame.get()) == 0;
        }
        if (!sounds) throw Error("the sound stream gives no sound");
        out_stream_ = avformat_new_stream(&output_, nullptr);
        if (!out_stream_ || avcodec_parameters_copy(out_stream_->codecpar, in.codecpar) < 0)
            throw std::bad_alloc();
        // The tag belongs to the source's container and may not be valid in MP4. With 0 the muxer
        // picks its own.
        out_stream_->codecpar->codec_tag = 0;
        // Only a wish: the muxer may choose another time base when the header is written, which is
        // why write() rescales to whatever the stream then has.
        out_stream_->time_base = in.time_base;
        return;
    }
    gain_ = static_cast<float>(volume);
    decoder_ = open_decoder(in, 1);
    if (!decoder_) throw Error("the sound's codec cannot be decoded");
    decoded_ = make_frame();
    // The first decoded frame tells what the resampler reads; a stream that
    // decodes to nothing gives no sound.
    if (!next_decoded()) throw Error("the sound stream gives no sound");
    // The frame decoded to learn the form is also the first sound, so decode_more must take it
    // before asking for another.
    decoded_pending_ = true;
    open_encoder(*decoded_);
}

SoundTrack::~SoundTrack() {
    // The reader would otherwise go on queueing sound packets that nobody takes. This is why it
    // has to outlive the track.
    source_.drop_sound();
    swr_free(&resampler_);
    if (queue_) av_audio_fifo_free(queue_);
}

void SoundTrack::open_encoder(const AVFrame& first) {
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) throw Error("there is no AAC encoder");
    encoder_.reset(avcodec_alloc_context3(aac));
    if (!encoder_) throw std::bad_alloc();
    AVCodecContext& enc = *encoder_;
    enc.sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc.sample_rate = aac_rate(*aac, first.sample_rate);
    aac_layout(*aac, first.ch_layout, enc.ch_layout);
    enc.time_base = {1, enc.sample_rate};
    // MP4 keeps the codec's setup in the file header rather than in the packets. The flag has to
    // be set before the encoder is opened.
    if (output_.oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int r = avcodec_open2(&enc, aac, nullptr); r < 0)
        throw Error("the AAC encoder cannot be opened (" + error_text(r) + ")");

    // Needs the encoder's final rate and layout, so it comes after the encoder is set up.
    read_form_of(first);
    // The size is only a beginning: the queue grows when more is written to it.
    queue_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, enc.ch_layout.nb_channels,
                                 std::max(enc.frame_size, 1024));
    if (!queue_) throw std::bad_alloc();

    const int64_t ts =
        first.best_effort_timestamp != AV_NOPTS_VALUE ? first.best_effort_timestamp : first.pts;
    const double begins =
        ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts - start_) * av_q2d(source_base_);
    // At 48000 Hz, sound beginning at 0.5 s gives first_sample_ 24000 and nothing to skip. Sound
    // beginning at -0.25 s gives first_sample_ 0 and 12000 samples to skip.
    first_sample_ = std::max<int64_t>(0, std::llround(begins * enc.sample_rate));
    // Sound from before the first picture is left out.
    skip_samples_ = std::max<int64_t>(0, std::llround(-begins * enc.sample_rate));
    // Both counters start at the first sample's place, so late sound keeps its distance from the
    // pictures through its timestamps, without silence being encoded.
    queued_end_ = encoded_end_ = *first_sample_;

    out_stream_ = avformat_new_stream(&output_, nullptr);
    if (!out_stream_ || avcodec_parameters_from_context(out_stream_->codecpar, &enc) < 0)
        throw std::bad_alloc();
    out_stream_->time_base = enc.time_base;
}

void SoundTrack::read_form_of(const AVFrame& frame) {
    AVCodecContext& enc = *encoder_;
    AVChannelLayout in_layout{};
    // Such a frame tells only how many channels it has, and the resampler needs a real layout, so
    // the usual one for that count is used.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, frame.ch_layout.nb_channels);
    else
        av_channel_layout_copy(&in_layout, &frame.ch_layout);
    // Starts from an empty resampler. Samples still inside the old one are lost here, so
    // decode_more takes them out before it calls this.
    swr_free(&resampler_);
    const int made = swr_alloc_set_opts2(
        &resampler_, &enc.ch_layout, AV_SAMPLE_FMT_FLTP, enc.sample_rate, &in_layout,
        static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    // decode_more compares each frame with these three values to notice a change of form.
    in_format_ = frame.format;
    in_rate_ = frame.sample_rate;
    in_channels_ = frame.ch_layout.nb_channels;
    if (made < 0 || swr_init(resampler_) < 0)
        throw Error("the sound's sample format cannot be converted");
}

std::optional<double> SoundTrack::ended_at() const {
    if (source_.sound_given_up()) return std::nullopt;
    return ended_at_;
}

bool SoundTrack::read_packet() {
    const PacketPtr p = source_.next_sound_packet();
    if (!p) return false;
    // Moving a packet overwrites its target without releasing it, so what packet_ still holds is
    // released first.
    av_packet_unref(packet_.get());
    av_packet_move_ref(packet_.get(), p.get());
    return true;
}

bool SoundTrack::take_packet() {
    if (held_.empty()) return read_packet();
    // packet_ must be blank here, as the move does not release it. copy_until sees to that: each
    // packet is written, unreferenced or moved back to held_ before the next is taken.
    av_packet_move_ref(packet_.get(), held_.front().get());
    held_.pop_front();
    return true;
}

void SoundTrack::write(AVPacket& packet, AVRational time_base) {
    packet.stream_index = out_stream_->index;
    // The byte position in the source file means nothing in the output.
    packet.pos = -1;
    av_packet_rescale_ts(&packet, time_base, out_stream_->time_base);
    // The muxer takes over the packet's data and leaves the packet blank, so callers can fill the
    // same one again.
    if (const int r = av_interleaved_write_frame(&output_, &packet); r < 0)
        throw Error("the sound cannot be written (" + error_text(r) + ")");
}

// `seconds` is a point on the output's clock, not an amount to add: a call for a time already
// covered reads nothing new.
void SoundTrack::write_until(double seconds) {
    if (encoder_)
        encode_until(seconds);
    else
        copy_until(seconds);
}

void SoundTrack::finish(double seconds) {
    // Set before encoding, so that encode_queued already stops at the end within encode_until.
    // Then the last short frame goes out, and only then is the encoder drained.
    limit_ = seconds;
    if (encoder_) {
        encode_until(seconds);
        encode_queued(true);
        drain_encoder();
    } else {
        copy_until(seconds);
    }
}

void SoundTrack::copy_until(double seconds) {
    const double base = av_q2d(source_base_);
    while (!ended_at_ && covered_ < seconds) {
        if (!take_packet()) {
            ended_at_ = covered_;
            break;
        }
        AVPacket& p = *packet_;
        // From here the packet is on the output's clock, where 0 is the origin and earlier sound
        // is negative.
        if (p.pts != AV_NOPTS_VALUE) p.pts -= start_;
        if (p.dts != AV_NOPTS_VALUE) p.dts -= start_;
        const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
        // A packet without any timestamp is taken to follow on from what is already covered.
        const double begins = ts == AV_NOPTS_VALUE ? covered_ : static_cast<double>(ts) * base;
        if (begins >= seconds) {
            // Sound after a gap waits until the pictures reach it, so none
            // is written past the last picture.
            if (p.pts != AV_NOPTS_VALUE) p.pts += start_;
            if (p.dts != AV_NOPTS_VALUE) p.dts += start_;
            // Its times were put back on the source's clock just above, because the next call
            // takes this packet again and subtracts start_ a second time.
            held_.emplace_front(av_packet_alloc());
            if (!held_.front()) throw std::bad_alloc();
            av_packet_move_ref(held_.front().get(), &p);
            break;
        }
        // Packets left out below count too, so the loop moves on. The maximum keeps covered_ from
        // going back when packets come out of order.
        covered_ = std::max(covered_, begins + static_cast<double>(p.duration) * base);
        // Packets that end before the first picture, or begin past the end,
        // are left out (one that ends where the picture begins may hold the
        // encoder's lead-in and stays).
        const double ends = begins + static_cast<double>(p.duration) * base;
        // A 1024-sample packet at 48000 Hz lasts about 21.3 ms. Beginning 20 ms early, it ends 1.3
        // ms after 0 and stays; beginning 40 ms early, it ends at -18.7 ms and is left out.
        if (ends < 0 || (p.duration <= 0 && begins < 0) || begins >= limit_ ||
            (ts == AV_NOPTS_VALUE && p.dts == AV_NOPTS_VALUE)) {
            av_packet_unref(&p);
            continue;
        }
        write(p, source_base_);
    }
}

bool SoundTrack::next_decoded() {
    for (;;) {
        const int got = avcodec_receive_frame(decoder_.get(), decoded_.get());
        if (got == 0) return true;
        // EAGAIN means that the decoder wants another packet. Any other result, or EAGAIN after
        // draining has begun, is the end of the sound.
        if (got != AVERROR(EAGAIN) || decoder_drained_) return false;
        // held_ is filled only for a copy, so packets come straight from the reader here.
        if (!read_packet()) {
            // An empty packet makes the decoder give up the frames it still holds, which the next
            // rounds of the loop collect.
            avcodec_send_packet(decoder_.get(), nullptr);
            decoder_drained_ = true;
            continue;
        }
        // A damaged packet is skipped, as players do.
        avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
    }
}

// Does one step: a frame converted, an old form flushed or the resampler emptied. True does not
// promise new samples, so encode_until keeps calling until queued_end_ is far enough.
bool SoundTrack::decode_more() {
    const int channels = encoder_->ch_layout.nb_channels;
    std::vector<std::vector<float>> planes(channels);
    std::vector<uint8_t*> pointers(channels);
    const auto convert = [&](const uint8_t** in, int in_samples) {
        // An upper bound that includes samples held from earlier calls. The planes are sized to
        // it, and the pointers are taken anew because resizing may move the data.
        const int room = swr_get_out_samples(resampler_, in_samples);
        if (room <= 0) return 0;
        for (int c = 0; c < channels; ++c) {
            planes[c].resize(room);
            pointers[c] = reinterpret_cast<uint8_t*>(planes[c].data());
        }
        return std::max(0, swr_convert(resampler_, pointers.data(), room, in, in_samples));
    };
    int got = 0;
    if (decoded_pending_ || next_decoded()) {
        decoded_pending_ = false;
        const AVFrame& f = *decoded_;
        if (f.format != in_format_ || f.sample_rate != in_rate_ ||
            f.ch_layout.nb_channels != in_channels_) {
            // The sound changes form midway (stereo to 5.1, another rate):
            // what the resampler holds of the old form goes out, then it is
            // set up anew and reads this frame at the next call.
            got = convert(nullptr, 0);
            read_form_of(f);
            decoded_pending_ = true;
        } else {
            got =
                convert(const_cast<const uint8_t**>(decoded_->extended_data), decoded_->nb_samples);
            av_frame_unref(decoded_.get());
        }
    } else {
        // The resampler's last samples, then the end.
        got = convert(nullptr, 0);
        if (got == 0) return false;
    }
    // With 12000 to skip and 1024 samples a call, eleven calls are dropped whole (11264). The
    // twelfth loses 736 and keeps 288.
    if (skip_samples_ > 0 && got > 0) {
        const int drop = static_cast<int>(std::min<int64_t>(skip_samples_, got));
        for (int c = 0; c < channels; ++c)
            planes[c].erase(planes[c].begin(), planes[c].begin() + drop);
        for (int c = 0; c < channels; ++c)
            pointers[c] = reinterpret_cast<uint8_t*>(planes[c].data());
        got -= drop;
        skip_samples_ -= drop;
    }
    if (got == 0) return true;
    if (gain_ != 1.0f)
        for (auto& plane : planes)
            for (int i = 0; i < got; ++i) plane[i] *= gain_;
    if (av_audio_fifo_write(queue_, reinterpret_cast<void**>(pointers.data()), got) < got)
        throw std::bad_alloc();
    queued_end_ += got;
    return true;
}

void SoundTrack::encode_until(double seconds) {
    const double rate = encoder_->sample_rate;
    // An infinite time means everything up to the end of the source. It is handled apart because
    // it cannot be rounded to an integer.
    const int64_t wanted =
        std::isfinite(seconds) ? std::llround(seconds * rate) : std::numeric_limits<int64_t>::max();
    while (!ended_at_ && queued_end_ < wanted)
        if (!decode_more())
            ended_at_ = std::min(static_cast<double>(queued_end_) / rate, declared_end_);
    encode_queued(false);
    covered_ = static_cast<double>(queued_end_) / rate;
}

void SoundTrack::encode_queued(bool all) {
    const AVCodecContext& enc = *encoder_;
    const int64_t limit = std::isfinite(limit_) ? std::llround(limit_ * enc.sample_rate)
                                                : std::numeric_limits<int64_t>::max();
    const int frame_size = enc.frame_size > 0 ? enc.frame_size : 1024;
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    for (;;) {
        // Finishing at 1 s of 48000 Hz with 47104 samples encoded allows 896 more, however many
        // are queued. They go out as one short frame.
        const int64_t allowed = std::min<int64_t>(av_audio_fifo_size(queue_),
                                                  std::max<int64_t>(0, limit - encoded_end_));
        const int n = static_cast<int>(std::min<int64_t>(frame_size, allowed));
        // The encoder accepts a frame shorter than its frame size only as the last one, so a
        // remainder waits in the queue until finish.
        if (n <= 0 || (n < frame_size && !all)) break;
        FramePtr frame = make_frame();
        frame->nb_samples = n;
        frame->format = enc.sample_fmt;
        frame->sample_rate = enc.sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &enc.ch_layout) < 0 ||
            av_frame_get_buffer(frame.get(), 0) < 0)
            throw std::bad_alloc();
        av_audio_fifo_read(queue_, reinterpret_cast<void**>(frame->data), n);
        // The encoder's time base is one sample, so the running sample count is the timestamp.
        frame->pts = encoded_end_;
        encoded_end_ += n;
        if (const int r = avcodec_send_frame(encoder_.get(), frame.get()); r < 0)
            throw Error("the sound cannot be encoded (" + error_text(r) + ")");
        // The encoder holds frames back, so one frame sent may give no packet or several.
        while (avcodec_receive_packet(encoder_.get(), packet.get()) == 0)
            write(*packet, enc.time_base);
        if (n < frame_size) break;
    }
}

void SoundTrack::drain_encoder() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    // A null frame ends the input and releases the packets still held. Nothing can be encoded
    // after it, so this runs once, from finish.
    avcodec_send_frame(encoder_.get(), nullptr);
    while (avcodec_receive_packet(encoder_.get(), packet.get()) == 0)
        write(*packet, encoder_->time_base);
}

}  // namespace tilvane::av
