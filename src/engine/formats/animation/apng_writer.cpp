// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/animation/apng_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <opencv2/imgproc.hpp>

#include "engine/formats/png.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// PNG allows 2^31 - 1 a side; past this the rows alone would not fit a
// frame's memory.
constexpr int APNG_LARGEST = 1 << 16;
// A chunk of compressed data is written out at this size.
constexpr size_t CHUNK_BYTES = 1 << 16;
// Rows unfiltered (but for repeats), deflated at level 9 with the default
// strategy: a dot picture's few colours and the clear runs of unchanged
// pixels repeat exactly, which deflate finds and filters would hide. A 100-frame
// 16-colour clip at dot 4 took 344 KB so, 499 KB with Paeth and 597 KB
// with Paeth and run-length matches only (bench_animated_outputs).
constexpr PngCompression APNG_ROWS{9, 0, PngCompression::Rows::none};
// Where the frame count sits: after the signature (8), IHDR (25) and the
// acTL's length and type (8).
constexpr long FRAME_COUNT_AT = 8 + 25 + 8;

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// The columns of a row where two pictures differ, as [first, last]; first
// is -1 when none does.
std::pair<int, int> changed_columns(const uchar* a, const uchar* b, int cols, int channels) {
    int first = 0;
    while (first < cols && !std::memcmp(a + first * channels, b + first * channels, channels))
        ++first;
    if (first == cols) return {-1, -1};
    int last = cols - 1;
    while (last > first && !std::memcmp(a + last * channels, b + last * channels, channels)) --last;
    return {first, last};
}

}  // namespace

struct ApngWriter::State {
    fs::path target, temporary;
    WriteMode mode = WriteMode::keep_existing;
    std::FILE* file = nullptr;
    bool failed = false;  // the disk refused data
    bool finished = false;

    cv::Size size;
    // RGBA always: a frame without alpha still gets clear pixels where it
    // keeps what is shown.
    static constexpr int channels = 4;
    cv::Mat shown;  // the frame written last, as BGRA
    double total_ms = 0;
    std::uint32_t frames = 0;
    std::uint32_t sequence = 0;  // of fcTL and fdAT chunks

    ~State() { abandon(); }

    void abandon() {
        if (file) {
            std::fclose(file);
            file = nullptr;
            std::error_code ec;
            fs::remove(temporary, ec);
        }
    }

    void write(const void* data, size_t n) {
        if (n && std::fwrite(data, 1, n, file) != n) failed = true;
    }

    void chunk(const char* type, const unsigned char* data, size_t n) {
        std::vector<unsigned char> head;
        put32(head, static_cast<std::uint32_t>(n));
        head.insert(head.end(), type, type + 4);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        if (n) crc = crc32(crc, data, static_cast<uInt>(n));
        write(head.data(), head.size());
        write(data, n);
        std::vector<unsigned char> tail;
        put32(tail, static_cast<std::uint32_t>(crc));
        write(tail.data(), tail.size());
        if (failed)
            throw AnimationError("cannot write " + target.string() + ": the disk refused the data");
    }

    void start() {
        static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        write(signature, sizeof signature);
        std::vector<unsigned char> ihdr;
        put32(ihdr, static_cast<std::uint32_t>(size.width));
        put32(ihdr, static_cast<std::uint32_t>(size.height));
        ihdr.push_back(8);
        ihdr.push_back(6);  // RGBA
        ihdr.insert(ihdr.end(), {0, 0, 0});
        chunk("IHDR", ihdr.data(), ihdr.size());
        // The frame count is filled in when the last frame is known.
        std::vector<unsigned char> actl;
        put32(actl, 0);
        put32(actl, 0);  // plays: forever
        chunk("acTL", actl.data(), actl.size());
    }

    // The frame's control chunk: its rectangle and time.
    void frame_control(const cv::Rect& r, double ms, bool over) {
        const long long delay = std::llround(total_ms + ms) - std::llround(total_ms);
        total_ms += ms;
        std::uint16_t num = 0, den = 1000;
        if (delay <= 65535) {
            num = static_cast<std::uint16_t>(delay);
        } else {
            den = 100;
            num = static_cast<std::uint16_t>(std::min<long long>(65535, (delay + 5) / 10));
        }
        std::vector<unsigned char> fctl;
        put32(fctl, sequence++);
        put32(fctl, static_cast<std::uint32_t>(r.width));
        put32(fctl, static_cast<std::uint32_t>(r.height));
        put32(fctl, static_cast<std::uint32_t>(r.x));
        put32(fctl, static_cast<std::uint32_t>(r.y));
        put16(fctl, num);
        put16(fctl, den);
        fctl.push_back(0);  // dispose: none, the next frame draws over this one
        // Blend: source, the rectangle replaces what was there; over, its
        // clear pixels keep what was there.
        fctl.push_back(over ? 1 : 0);
        chunk("fcTL", fctl.data(), fctl.size());
    }

    // The rectangle's rows filtered and deflated into IDAT (the first frame)
    // or fdAT chunks, a chunk whenever the output fills. A row equal to the
    // one above is filtered "up" and deflates to almost nothing; the others
    // go unfiltered (APNG_ROWS).
    void image_data(const cv::Mat& picture, const cv::Rect& r, bool first) {
        const PngCompression how = APNG_ROWS;
        z_stream z{};
        if (deflateInit2(&z, how.level, Z_DEFLATED, 15, 8, how.strategy) != Z_OK)
            throw AnimationError("cannot start compressing a frame");
        struct End {
            z_stream* z;
            ~End() { deflateEnd(z); }
        } end{&z};
        const size_t row_bytes = static_cast<size_t>(r.width) * channels;
        std::vector<unsigned char> above(row_bytes, 0), row(row_bytes), filtered(row_bytes + 1);
        std::vector<unsigned char> out, buffer(CHUNK_BYTES);
        const auto emit = [&](const unsigned char* data, size_t n) {
            if (first) {
                chunk("IDAT", data, n);
                return;
            }
            out.clear();
            put32(out, sequence++);
            out.insert(out.end(), data, data + n);
            chunk("fdAT", out.data(), out.size());
        };
        std::vector<unsigned char> pending;
        const auto pump = [&](int flush) {
            do {
                z.next_out = buffer.data();
                z.avail_out = static_cast<uInt>(buffer.size());
                if (deflate(&z, flush) == Z_STREAM_ERROR)
                    throw AnimationError("cannot compress a frame");
                pending.insert(pending.end(), buffer.data(),
                               buffer.data() + (buffer.size() - z.avail_out));
                if (pending.size() >= CHUNK_BYTES) {
                    emit(pending.data(), pending.size());
                    pending.clear();
                }
            } while (z.avail_out == 0);
        };
        // RGB(A) in PNG's order.
        cv::Mat rgb;
        cv::cvtColor(picture(r), rgb, cv::COLOR_BGRA2RGBA);
        for (int y = 0; y < r.height; ++y) {
            std::memcpy(row.data(), rgb.ptr<uchar>(y), row_bytes);
            if (y > 0 && row == above) {
                filtered[0] = 2;
                std::fill(filtered.begin() + 1, filtered.end(), 0);
            } else {
                filtered[0] = 0;
                std::copy(row.begin(), row.end(), filtered.begin() + 1);
            }
            z.next_in = filtered.data();
            z.avail_in = static_cast<uInt>(filtered.size());
            pump(Z_NO_FLUSH);
            std::swap(row, above);
        }
        pump(Z_FINISH);
        if (!pending.empty()) {
            emit(pending.data(), pending.size());
            pending.clear();
        }
    }

    // The rectangle with every pixel that stays as shown made clear, for
    // blending over what is shown (clear runs deflate to almost nothing);
    // empty when a changed pixel is not fully opaque, as blending would mix
    // it with what is under it.
    cv::Mat unchanged_cleared(const cv::Mat& frame, const cv::Rect& r) const {
        cv::Mat out(r.size(), CV_8UC4);
        for (int y = 0; y < r.height; ++y) {
            const uchar* p = frame.ptr<uchar>(r.y + y) + static_cast<size_t>(r.x) * 4;
            const uchar* q = shown.ptr<uchar>(r.y + y) + static_cast<size_t>(r.x) * 4;
            uchar* d = out.ptr<uchar>(y);
            for (int x = 0; x < r.width * 4; x += 4) {
                if (!std::memcmp(p + x, q + x, 4)) {
                    std::memset(d + x, 0, 4);
                } else {
                    if (p[x + 3] != 255) return {};
                    std::memcpy(d + x, p + x, 4);
                }
            }
        }
        return out;
    }

    void add(const cv::Mat& given, double ms) {
        if (finished) throw AnimationError("the APNG is already finished");
        const bool first = size.empty();
        check_animation_frame(given, ms, size, APNG_LARGEST);
        cv::Mat frame = given;
        if (given.channels() == 3) cv::cvtColor(given, frame, cv::COLOR_BGR2BGRA);
        if (first) {
            start();
            const cv::Rect whole({}, size);
            frame_control(whole, ms, false);
            image_data(frame, whole, true);
        } else {
            cv::Rect changed;
            for (int y = 0; y < size.height; ++y) {
                const auto [a, b] =
                    changed_columns(frame.ptr<uchar>(y), shown.ptr<uchar>(y), size.width, channels);
                if (a >= 0) changed |= cv::Rect(a, y, b - a + 1, 1);
            }
            // Nothing changed: one pixel drawn as it is carries the time.
            if (changed.empty()) changed = cv::Rect(0, 0, 1, 1);
            const cv::Mat over = unchanged_cleared(frame, changed);
            frame_control(changed, ms, !over.empty());
            if (over.empty())
                image_data(frame, changed, false);
            else
                image_data(over, cv::Rect({}, changed.size()), false);
        }
        frame.copyTo(shown);
        ++frames;
    }

    void finish() {
        if (finished) throw AnimationError("the APNG is already finished");
        if (frames == 0) throw AnimationError("no frames to write");
        chunk("IEND", nullptr, 0);
        // The frame count, and the acTL's checksum over it.
        std::vector<unsigned char> actl = {'a', 'c', 'T', 'L'};
        put32(actl, frames);
        put32(actl, 0);
        std::vector<unsigned char> patch;
        put32(patch, frames);
        put32(patch, 0);
        put32(patch,
              static_cast<std::uint32_t>(crc32(0, actl.data(), static_cast<uInt>(actl.size()))));
        if (std::fseek(file, FRAME_COUNT_AT, SEEK_SET) != 0) failed = true;
        write(patch.data(), patch.size());
        const bool flushed = !failed && std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        finished = true;
        std::error_code ec;
        if (!flushed || !closed) {
            fs::remove(temporary, ec);
            throw AnimationError("cannot write " + target.string() + ": the disk refused the data");
        }
        if (auto e = place_file(temporary, target, mode); !e.empty()) {
            fs::remove(temporary, ec);
            throw AnimationError("cannot write " + target.string() + ": " + e);
        }
    }
};

ApngWriter::ApngWriter(const fs::path& path, WriteMode mode) : state_(std::make_unique<State>()) {
    state_->target = path;
    state_->mode = mode;
    std::error_code ec;
    if (mode == WriteMode::keep_existing && fs::exists(fs::symlink_status(path, ec)))
        throw AnimationError("cannot write " + path.string() + ": file exists");
    state_->temporary = temporary_sibling(path);
    const int fd = ::open(state_->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw AnimationError("cannot write " + path.string() + ": " + std::strerror(errno));
    state_->file = ::fdopen(fd, "wb");
    if (!state_->file) {
        ::close(fd);
        fs::remove(state_->temporary, ec);
        throw AnimationError("cannot write " + path.string());
    }
}

ApngWriter::~ApngWriter() = default;

void ApngWriter::add_frame(const cv::Mat& frame, double duration_ms) {
    state_->add(frame, duration_ms);
}

void ApngWriter::finish() {
    try {
        state_->finish();
    } catch (...) {
        state_->abandon();
        throw;
    }
}

}  // namespace tilvane
