// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/mp4_writer.hpp"

namespace tilvane::av {

// Encodes pictures as H.264 and muxes them, with optional sound, into an MP4 file. The constructor
// sets up the encoder and the video stream; add_sound must come before open(), whose header fixes
// the set of streams. Each write() then sends one picture and passes on whatever packets are
// ready, and finish() flushes the encoder and closes the file. The running picture count serves as
// the clock for both pictures and sound.
Mp4Writer::Mp4Writer(cv::Size size, double rate) {
    if (avformat_alloc_output_context2(&output_, nullptr, "mp4", nullptr) < 0 || !output_)
        throw Error("the MP4 writer cannot be made");
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) throw Error("there is no H.264 encoder (libx264)");
    encoder_.reset(avcodec_alloc_context3(h264));
    packet_.reset(av_packet_alloc());
    if (!encoder_ || !packet_) throw std::bad_alloc();
    // Kept as a fraction, so a rate of 30000/1001 does not drift as a rounded decimal would.
    rate_ = av_d2q(rate, 1001000);
    AVCodecContext& enc = *encoder_;
    enc.width = size.width;
    enc.height = size.height;
    enc.pix_fmt = AV_PIX_FMT_YUV420P;
    // Said as made (BT.601 matrix, limited range), so players that would
    // guess BT.709 for HD sizes show the colours as they are.
    enc.colorspace = AVCOL_SPC_SMPTE170M;
    enc.color_range = AVCOL_RANGE_MPEG;
    enc.framerate = rate_;
    enc.time_base = av_inv_q(rate_);
    // As many threads as the encoder finds cores for, as the ffmpeg
    // program sets; libx264's own preset and quality (medium, CRF 23).
    enc.thread_count = 0;
    // MP4 stores the codec headers once, outside the packets; the flag must be set before the
    // encoder is opened.
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int r = avcodec_open2(&enc, h264, nullptr); r < 0)
        throw Error("the H.264 encoder cannot be opened for " + std::to_string(size.width) + " x " +
                    std::to_string(size.height) + " (" + error_text(r) + ")");
    stream_ = avformat_new_stream(output_, nullptr);
    // Copied after opening, when the encoder has filled in those headers.
    if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, &enc) < 0)
        throw std::bad_alloc();
    stream_->time_base = enc.time_base;
    stream_->avg_frame_rate = rate_;
}

Mp4Writer::~Mp4Writer() {
    // The sound track was built on output_, so it goes before the context is freed.
    sound_.reset();
    if (output_) {
        avio_closep(&output_->pb);
        avformat_free_context(output_);
    }
}

std::string Mp4Writer::add_sound(VideoReader& source, double volume, std::optional<double> origin) {
    try {
        sound_ = std::make_unique<SoundTrack>(source, volume, *output_, origin);
        return {};
    } catch (const Error& e) {
        // sound_ stays unset after an Error, so writing can go on without sound; the caller gets
        // the reason as text.
        return e.what();
    }
}

void Mp4Writer::open(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    if (const int r =
            avio_open(&output_->pb, reinterpret_cast<const char*>(name.c_str()), AVIO_FLAG_WRITE);
        r < 0)
        throw Error("the video cannot be written to " + path.string() + " (" + error_text(r) + ")");
    if (const int r = avformat_write_header(output_, nullptr); r < 0)
        throw Error("the video cannot be written (" + error_text(r) + ")");
}

bool Mp4Writer::write(AVFrame& picture) {
    const double begins = static_cast<double>(pictures_) / av_q2d(rate_);
    if (sound_) {
        // Sound up to this picture's end, so that the two interleave.
        sound_->write_until(static_cast<double>(pictures_ + 1) / av_q2d(rate_));
        // At 25 pictures a second, picture 50 begins at 2.00 s: if the sound ended at 1.99 s, it
        // is refused and not counted. The first picture is always taken.
        if (pictures_ > 0 && sound_->ended_at() && *sound_->ended_at() <= begins) return false;
    }
    // The encoder's time base is one picture long, so the count is the timestamp.
    picture.pts = pictures_++;
    if (const int r = avcodec_send_frame(encoder_.get(), &picture); r < 0)
        throw Error("the pictures cannot be encoded (" + error_text(r) + ")");
    write_packets();
    return true;
}

void Mp4Writer::write_packets() {
    for (;;) {
        // The encoder holds pictures back, so one sent may yield no packet or several. Draining
        // until EAGAIN leaves it ready for the next.
        const int r = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) throw Error("the pictures cannot be encoded (" + error_text(r) + ")");
        packet_->stream_index = stream_->index;
        // The muxer may have changed the stream's time base when writing the header. From 1/25 to
        // 1/12800, timestamp 3 becomes 1536.
        av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
        // Takes over the packet's data and leaves packet_ blank for the next receive.
        if (const int w = av_interleaved_write_frame(output_, packet_.get()); w < 0)
            throw Error("the video cannot be written (" + error_text(w) + ")");
    }
}

void Mp4Writer::finish() {
    // A null picture starts the flush; no picture can be sent after it.
    avcodec_send_frame(encoder_.get(), nullptr);
    write_packets();
    if (sound_) sound_->finish(static_cast<double>(pictures_) / av_q2d(rate_));
    if (const int r = av_write_trailer(output_); r < 0)
        throw Error("the video cannot be finished (" + error_text(r) + ")");
    // Buffered bytes may fail only now, so closing is checked too. It also nulls pb, leaving the
    // destructor nothing to close.
    if (const int r = avio_closep(&output_->pb); r < 0)
        throw Error("the video cannot be saved (" + error_text(r) + ")");
}

}  // namespace tilvane::av
