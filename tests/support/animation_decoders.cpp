// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/animation_decoders.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <webp/demux.h>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/formats/gif/gif_reader.hpp"
#include "support/fixtures.hpp"

namespace tilvane::testing {

// Decodes WebP, APNG and GIF files into one common form, a list of pictures with a parallel list
// of durations in milliseconds, so that tests can compare animations across formats.
// decode_animation picks the decoder from the file's first bytes: libwebp, FFmpeg's libraries or
// the engine's own GIF reader. Only the WebP path fills in the loop count. as_shown then reduces a
// result to what a viewer sees, joining neighbouring equal pictures and adding up their times.
DecodedAnimation as_shown(const DecodedAnimation& animation) {
    DecodedAnimation out;
    out.loop_count = animation.loop_count;
    for (size_t i = 0; i < animation.frames.size(); ++i) {
        // Compares with the last picture kept, so only neighbours merge: A, A, B, A at 40 ms each
        // become A for 80, B for 40 and A for 40.
        if (!out.frames.empty() &&
            cv::norm(out.frames.back(), animation.frames[i], cv::NORM_INF) == 0) {
            out.durations_ms.back() += animation.durations_ms[i];
            continue;
        }
        // Copying a cv::Mat shares its pixels, so the result and the input refer to the same
        // pictures.
        out.frames.push_back(animation.frames[i]);
        out.durations_ms.push_back(animation.durations_ms[i]);
    }
    return out;
}

DecodedAnimation decode_webp_animation(const std::filesystem::path& path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    // WebPData only points at the bytes. They are declared before the decoder and therefore
    // outlive it.
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_BGRA;
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> dec(
        WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
    if (!dec) throw std::runtime_error("not an animated WebP: " + path.string());
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) throw std::runtime_error("no WebP info");
    DecodedAnimation out;
    out.loop_count = static_cast<int>(info.loop_count);
    // End times of 100 and 250 give durations of 100 and 150.
    int before = 0;
    while (WebPAnimDecoderHasMoreFrames(dec.get())) {
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(dec.get(), &pixels, &timestamp))
            throw std::runtime_error("a WebP frame cannot be decoded");
        // The pixel buffer belongs to the decoder and is reused for the next frame, so each
        // picture needs a copy of its own.
        out.frames.push_back(cv::Mat(static_cast<int>(info.canvas_height),
                                     static_cast<int>(info.canvas_width), CV_8UC4, pixels)
                                 .clone());
        // The decoder gives each frame's end time.
        out.durations_ms.push_back(timestamp - before);
        before = timestamp;
    }
    return out;
}

DecodedAnimation decode_apng(const std::filesystem::path& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), av_find_input_format("apng"), nullptr) < 0)
        throw std::runtime_error("libavformat cannot open " + path.string());
    // avformat_close_input wants the address of the pointer, so the owner holds &fmt rather than
    // fmt. A failed open has already freed the context, so nothing needs owning before this line.
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> fmt_owner(&fmt,
                                                                             avformat_close_input);
    if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams != 1)
        throw std::runtime_error("no APNG stream in " + path.string());
    const AVStream* stream = fmt->streams[0];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    std::unique_ptr<AVCodecContext*, void (*)(AVCodecContext**)> ctx_owner(&ctx,
                                                                           avcodec_free_context);
    if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0 ||
        avcodec_open2(ctx, codec, nullptr) < 0)
        throw std::runtime_error("libavcodec cannot decode APNG");
    DecodedAnimation out;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes every frame the decoder has ready; one packet may yield none. It is called after each
    // packet and once more after the flush.
    const auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            cv::Mat bgra;
            // A view of the frame's own memory, with its row stride. The conversion below writes
            // into a new picture, so the frame can be released afterwards.
            const cv::Mat view(frame->height, frame->width,
                               frame->format == AV_PIX_FMT_RGBA ? CV_8UC4 : CV_8UC3, frame->data[0],
                               static_cast<size_t>(frame->linesize[0]));
            if (frame->format == AV_PIX_FMT_RGBA)
                cv::cvtColor(view, bgra, cv::COLOR_RGBA2BGRA);
            else if (frame->format == AV_PIX_FMT_RGB24)
                cv::cvtColor(view, bgra, cv::COLOR_RGB2BGRA);
            else
                throw std::runtime_error("unexpected APNG pixel format");
            out.frames.push_back(bgra);
            // Durations count in units of the stream's time base: 10 units of 1/100 s make 100 ms.
            out.durations_ms.push_back(static_cast<int>(std::llround(
                static_cast<double>(frame->pkt_duration) * av_q2d(stream->time_base) * 1000.0)));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, packet) >= 0) {
        const int sent = avcodec_send_packet(ctx, packet);
        // Released before the result is checked, so the packet's data is let go on failure too.
        av_packet_unref(packet);
        if (sent < 0) throw std::runtime_error("an APNG frame cannot be decoded");
        take();
    }
    // A null packet tells the decoder that the input has ended; frames it still holds back come
    // out only after that.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    return out;
}

DecodedAnimation decode_gif_animation(const std::filesystem::path& path) {
    GifFrames gif = decode_gif_frames(path);
    DecodedAnimation out;
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        cv::Mat bgra;
        // Pictures without alpha gain an opaque one; others are passed on as they are.
        if (gif.frames[i].channels() == 3)
            cv::cvtColor(gif.frames[i], bgra, cv::COLOR_BGR2BGRA);
        else
            bgra = gif.frames[i];
        out.frames.push_back(bgra);
        // Seconds become whole milliseconds by rounding, so a product just under 70 gives 70, not
        // 69.
        out.durations_ms.push_back(static_cast<int>(std::lround(gif.durations[i] * 1000.0)));
    }
    return out;
}

DecodedAnimation decode_animation(const std::filesystem::path& path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    // The sizes are tested first, so a short file is not read past its end. Whatever is neither
    // RIFF with a 'W' at byte 8 nor PNG goes to the GIF reader.
    if (bytes.size() > 12 && bytes[0] == 'R' && bytes[8] == 'W') return decode_webp_animation(path);
    if (bytes.size() > 8 && bytes[1] == 'P' && bytes[2] == 'N') return decode_apng(path);
    return decode_gif_animation(path);
}

}  // namespace tilvane::testing
