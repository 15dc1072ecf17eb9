// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/gif/gif_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <opencv2/imgproc.hpp>

#include "engine/filter/adaptive_palette.hpp"
#include "engine/formats/gif/color_tables.hpp"
#include "engine/formats/gif/lzw_encoder.hpp"
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// At most 255 colours for the counted ones, leaving room for transparency.
// The quantiser may choose fewer when they serve as well. Its failures come
// out as GifError, as every other failure of the writer does.
std::vector<cv::Vec3b> frame_colours(const ColourCounts& counts) {
    std::vector<ColourCount> list;
    list.reserve(counts.size());
    counts.for_each([&](std::uint32_t key, std::uint32_t count) {
        list.push_back(
            {{static_cast<uchar>(key), static_cast<uchar>(key >> 8), static_cast<uchar>(key >> 16)},
             count});
    });
    try {
        return quantised_colours(std::move(list), 255);
    } catch (const std::runtime_error& e) {
        throw GifError(e.what());
    }
}

// Where the GIF's bytes go: a temporary file or memory.
struct Sink {
    std::FILE* file = nullptr;
    std::vector<unsigned char> memory;
    bool failed = false;
};

int write_to_sink(GifFileType* gif, const GifByteType* buf, int len) {
    auto* sink = static_cast<Sink*>(gif->UserData);
    if (len <= 0) return 0;
    if (sink->file) {
        if (std::fwrite(buf, 1, static_cast<size_t>(len), sink->file) != static_cast<size_t>(len)) {
            sink->failed = true;
            return 0;
        }
        return len;
    }
    sink->memory.insert(sink->memory.end(), buf, buf + len);
    return len;
}

// BGRA with alpha 0 or 255 and transparent pixels all zero, so that equal
// pictures compare equal byte for byte; `has_clear` says whether any pixel
// is transparent.
cv::Mat normalised(const cv::Mat& frame, bool& has_clear) {
    cv::Mat out;
    has_clear = false;
    if (frame.channels() == 3) {
        cv::cvtColor(frame, out, cv::COLOR_BGR2BGRA);
        return out;
    }
    out.create(frame.size(), CV_8UC4);
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* s = frame.ptr<uchar>(y);
        uchar* d = out.ptr<uchar>(y);
        for (int x = 0; x < frame.cols * 4; x += 4) {
            if (s[x + 3] < 128) {
                std::memset(d + x, 0, 4);
                has_clear = true;
            } else {
                d[x] = s[x];
                d[x + 1] = s[x + 1];
                d[x + 2] = s[x + 2];
                d[x + 3] = 255;
            }
        }
    }
    return out;
}

// Tells ThreadSanitizer that a worker's writes are visible after the join.
struct WorkDone {
    const void* token;
    ~WorkDone() { synced_before(token); }
};

// Bounding box of the pixels for which `pick(frame pixel, canvas pixel)`
// holds; bands of rows in parallel, as the writer's thread would otherwise
// work alone.
template <typename Pick>
cv::Rect bounding_box(const cv::Mat& a, const cv::Mat& b, Pick&& pick) {
    synced_before(&a);
    const cv::Rect found = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, a.rows, 32), cv::Rect(),
        [&](const tbb::blocked_range<int>& rows, cv::Rect box) {
            synced_after(&a);
            const WorkDone done{&b};
            for (int y = rows.begin(); y < rows.end(); ++y) {
                const uchar* p = a.ptr<uchar>(y);
                const uchar* q = b.ptr<uchar>(y);
                // From the left to the first pick, then from the right to
                // the last: a row that changes near both ends is read little.
                int first = 0;
                while (first < a.cols && !pick(p + first * 4, q + first * 4)) ++first;
                if (first == a.cols) continue;
                int last = a.cols - 1;
                while (last > first && !pick(p + last * 4, q + last * 4)) --last;
                box |= cv::Rect(first, y, last - first + 1, 1);
            }
            return box;
        },
        [](const cv::Rect& l, const cv::Rect& r) { return l | r; });
    synced_after(&b);
    return found;
}

}  // namespace

struct GifStreamWriter::State {
    GifWriteOptions options;
    Sink sink;
    fs::path target, temporary;
    WriteMode mode = WriteMode::keep_existing;
    GifFileType* gif = nullptr;
    bool finished = false;

    cv::Size size;
    cv::Mat canvas;  // what a decoder shows after the frames written so far
    // The source colour each shown pixel stands for: a pixel counts as
    // unchanged by what it stands for, not by its quantised colour, so
    // quantisation error alone never makes a still area be written again.
    cv::Mat shown_source;
    cv::Mat pending;  // the frame not yet written (its successor decides its disposal)
    double pending_ms = 0;
    bool pending_clear = false;  // it has transparent pixels
    double total_ms = 0;
    long long written_cs = 0;
    int frames_written = 0;

    std::optional<ColourTable> global;
    double global_error = 0;  // mean squared error of the first frame against it
    LzwEncoder lzw;

    ~State() { abandon(); }

    void abandon() {
        if (gif) {
            int err = 0;
            EGifCloseFile(gif, &err);
            gif = nullptr;
        }
        if (sink.file) {
            std::fclose(sink.file);
            sink.file = nullptr;
            std::error_code ec;
            fs::remove(temporary, ec);
        }
    }

    void check(int result, const char* what) {
        if (sink.failed) throw GifError(std::string(what) + ": the disk refused the data");
        if (result == GIF_ERROR)
            throw GifError(std::string(what) + ": " + gif_error_text(gif->Error));
    }

    void add(const cv::Mat& frame, double ms) {
        if (finished) throw GifError("the GIF is already finished");
        if (frame.empty() || frame.depth() != CV_8U ||
            (frame.channels() != 3 && frame.channels() != 4))
            throw GifError("frames must be 8-bit BGR or BGRA");
        if (!(ms > 0) || !std::isfinite(ms)) throw GifError("a frame needs a time above zero");
        if (size.empty()) {
            if (frame.cols > 65535 || frame.rows > 65535) throw GifError("frame too large for GIF");
            size = frame.size();
        } else if (frame.size() != size) {
            throw GifError("all frames must have the same size");
        }
        bool next_clear = false;
        cv::Mat next = normalised(frame, next_clear);
        if (!pending.empty()) write_pending(&next, next_clear);
        pending = std::move(next);
        pending_clear = next_clear;
        pending_ms = ms;
    }

    void finish() {
        if (finished) throw GifError("the GIF is already finished");
        if (pending.empty()) throw GifError("no frames to write");
        write_pending(nullptr, false);
        pending.release();
        int err = 0;
        const int closed = EGifCloseFile(gif, &err);
        gif = nullptr;
        if (closed == GIF_ERROR || sink.failed)
            throw GifError("cannot finish GIF: " + (sink.failed
                                                        ? std::string("the disk refused the data")
                                                        : gif_error_text(err)));
        finished = true;
        if (sink.file) {
            const bool flushed = std::fflush(sink.file) == 0 && ::fsync(fileno(sink.file)) == 0;
            const bool closed_file = std::fclose(sink.file) == 0;
            sink.file = nullptr;
            if (!flushed || !closed_file) {
                std::error_code ec;
                fs::remove(temporary, ec);
                throw GifError("cannot write " + target.string());
            }
            if (auto e = place_file(temporary, target, mode); !e.empty())
                throw GifError("cannot write " + target.string() + ": " + e);
        }
    }

    void start_file() {
        if (options.palette) {
            const auto& colors = options.palette->colors;
            if (colors.empty() || colors.size() > static_cast<size_t>(MAX_PALETTE_COLORS))
                throw GifError("a palette holds 1 to 256 colours");
            global.emplace();
            for (const auto& c : colors) global->add(c);
            if (global->colors.size() < 256) global->add_transparent();
        } else {
            // The first frame's colours: exact when they fit, else quantised.
            ColourCounts counts;
            count_opaque(pending, cv::Rect({}, size), counts);
            global.emplace();
            if (counts.size() <= 255) {
                counts.for_each([&](std::uint32_t k, std::uint32_t) {
                    global->add({static_cast<uchar>(k), static_cast<uchar>(k >> 8),
                                 static_cast<uchar>(k >> 16)});
                });
            } else {
                for (const auto& c : frame_colours(counts)) global->add(c);
                ColourCounts remap;
                global_error = map_colours(*global, counts, remap);
            }
            global->add_transparent();
        }
        int err = 0;
        gif = EGifOpen(&sink, write_to_sink, &err);
        if (!gif) throw GifError("cannot start GIF: " + gif_error_text(err));
        EGifSetGifVersion(gif, true);
        ColorMapObject* map = make_map(global->colors);
        const int put = EGifPutScreenDesc(gif, size.width, size.height, 8, 0, map);
        GifFreeMapObject(map);
        check(put, "cannot write GIF header");
        // NETSCAPE2.0 application block: loop count 0, repeat forever.
        static const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        static const GifByteType loop[] = {1, 0, 0};
        check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), "cannot write loop block");
        check(EGifPutExtensionBlock(gif, sizeof app, app), "cannot write loop block");
        check(EGifPutExtensionBlock(gif, sizeof loop, loop), "cannot write loop block");
        check(EGifPutExtensionTrailer(gif), "cannot write loop block");
        canvas = cv::Mat(size, CV_8UC4, cv::Scalar::all(0));
        shown_source = canvas.clone();
    }

    // count_opaque over bands of rows in parallel.
    static void count_opaque_in_bands(const cv::Mat& frame, const cv::Rect& r, ColourCounts& counts,
                                      const cv::Mat* canvas_, int tolerance) {
        synced_before(&frame);
        counts = tbb::parallel_reduce(
            tbb::blocked_range<int>(r.y, r.br().y, 32), ColourCounts(),
            [&](const tbb::blocked_range<int>& rows, ColourCounts band) {
                synced_after(&frame);
                const WorkDone done{&counts};
                count_opaque(frame, cv::Rect(r.x, rows.begin(), r.width, int(rows.size())), band,
                             canvas_, tolerance);
                return band;
            },
            [](ColourCounts a, const ColourCounts& b) {
                b.for_each([&](std::uint32_t k, std::uint32_t n) { a[k] += n; });
                return a;
            });
        synced_after(&counts);
    }

    void write_pending(const cv::Mat* next, bool next_clear) {
        const bool first = frames_written == 0;
        if (first) start_file();
        const cv::Rect screen({}, size);
        // Pixels the next frame uncovers are cleared by this frame's disposal.
        cv::Rect uncover;
        if (next && next_clear)
            uncover = bounding_box(pending, *next,
                                   [](const uchar* p, const uchar* n) { return p[3] && !n[3]; });
        auto changed = [&](int tolerance) {
            return bounding_box(pending, shown_source, [tolerance](const uchar* p, const uchar* c) {
                return p[3] != c[3] || (p[3] && !close_enough(p, c, tolerance));
            });
        };
        cv::Rect rect = first ? screen : (changed(0) | uncover);
        // Nothing changed: one pixel that stays as it is carries the time.
        if (rect.empty()) rect = cv::Rect(0, 0, 1, 1);

        // The table: the global one when every colour is in it, else one of
        // this frame's own, exact when the colours fit, else quantised.
        ColourCounts counts;
        const bool complete =
            count_opaque(pending, rect, counts, first ? nullptr : &shown_source, 0, &*global);
        bool needs_clear = false;
        for (int y = rect.y; pending_clear && y < rect.br().y && !needs_clear; ++y) {
            const uchar* p = pending.ptr<uchar>(y) + rect.x * 4;
            for (int x = 0; x < rect.width; ++x)
                if (!p[x * 4 + 3]) {
                    needs_clear = true;
                    break;
                }
        }
        const ColourTable* table = nullptr;
        ColourTable local;
        remap.reset();
        bool exact = true;
        bool fits_global = complete && (global->transparent >= 0 || !needs_clear);
        if (fits_global)
            counts.for_each([&](std::uint32_t k, std::uint32_t) {
                if (fits_global && global->find(k) < 0) fits_global = false;
            });
        if (fits_global) {
            table = &*global;
        } else if (complete && counts.size() <= 255) {
            counts.for_each([&](std::uint32_t k, std::uint32_t) {
                local.add({static_cast<uchar>(k), static_cast<uchar>(k >> 8),
                           static_cast<uchar>(k >> 16)});
            });
            local.add_transparent();
            table = &local;
        } else {
            exact = false;
            // Quantised anyway: pixels close to what is shown stay as shown.
            if (!first) rect = changed(options.lossy_tolerance) | uncover;
            count_opaque_in_bands(pending, rect, counts, first ? nullptr : &shown_source,
                                  options.lossy_tolerance);
            if (!options.palette && global->transparent >= 0 &&
                map_colours(*global, counts, remap) <= std::max(global_error * 1.5, 2.0)) {
                table = &*global;
            } else {
                for (const auto& c : frame_colours(counts)) local.add(c);
                local.add_transparent();
                map_colours(local, counts, remap);
                table = &local;
            }
        }
        if (rect.empty()) rect = cv::Rect(0, 0, 1, 1);
        write_rect(rect, *table, table == &*global, exact,
                   uncover.empty() ? DISPOSE_DO_NOT : DISPOSE_BACKGROUND);
    }

    ColourCounts remap;  // a quantised frame's colours to table entries

    void write_rect(const cv::Rect& rect, const ColourTable& table, bool is_global, bool exact,
                    int disposal) {
        const size_t n = rect.area();
        std::vector<unsigned char> indices(n);
        std::vector<std::int16_t> alt(n, -1);
        const int tolerance = exact ? 0 : options.lossy_tolerance;
        const int t = table.transparent;
        bool used_transparent = false;
        // Rows are independent; the tables are only read here.
        synced_before(&indices);
        tbb::parallel_for(tbb::blocked_range<int>(0, rect.height, 16), [&](const auto& rows) {
            synced_after(&indices);
            const WorkDone done{&alt};
            std::uint32_t last_key = NO_KEY;
            int last_index = 0;
            auto index_of = [&](std::uint32_t k) {
                if (k != last_key) {
                    last_key = k;
                    last_index = table.find(k);
                    const std::uint32_t* mapped = exact ? nullptr : remap.find(k);
                    if (last_index < 0)
                        last_index = mapped ? static_cast<int>(*mapped) : table.nearest(k).first;
                }
                return last_index;
            };
            for (int y = rows.begin(); y < rows.end(); ++y) {
                const uchar* p = pending.ptr<uchar>(rect.y + y) + rect.x * 4;
                const uchar* c = canvas.ptr<uchar>(rect.y + y) + rect.x * 4;
                const uchar* was = shown_source.ptr<uchar>(rect.y + y) + rect.x * 4;
                for (int x = 0; x < rect.width; ++x, p += 4, c += 4, was += 4) {
                    const size_t i = size_t(y) * size_t(rect.width) + size_t(x);
                    if (!p[3]) {
                        // The canvas is clear here already (see the disposal).
                        indices[i] = static_cast<unsigned char>(t);
                        continue;
                    }
                    const bool same = was[3] && close_enough(p, was, tolerance);
                    if (same) {
                        const int shown = table.find(colour_key(c));
                        if (t >= 0) {
                            indices[i] = static_cast<unsigned char>(t);
                            alt[i] = static_cast<std::int16_t>(shown);
                            continue;
                        }
                        if (shown >= 0) {
                            indices[i] = static_cast<unsigned char>(shown);
                            continue;
                        }
                    }
                    const int idx = index_of(colour_key(p));
                    indices[i] = static_cast<unsigned char>(idx);
                    // The colour shown there may stay when it is as close to the
                    // source as the table's best: no worse, and the runs of the
                    // transparent index grow.
                    const cv::Vec3b& col = table.colors[size_t(idx)];
                    if (t >= 0 && c[3] &&
                        distance2(cv::Vec3b(c[0], c[1], c[2]), p) <= distance2(col, p)) {
                        indices[i] = static_cast<unsigned char>(t);
                        alt[i] = static_cast<std::int16_t>(idx);
                    }
                }
            }
        });
        synced_after(&alt);

        // The codes come before the header can say whether the transparent
        // index is used, so they are kept until the frame's header is out.
        std::vector<unsigned char> data;
        lzw.encode(indices.data(), alt.data(), n, lzw_min_code_size(table.colors.size()), data);
        for (size_t i = 0; i < n && t >= 0; ++i)
            if (indices[i] == t) used_transparent = true;

        // Centiseconds from the running total, so no rounding error builds up.
        total_ms += pending_ms;
        const long long wanted = std::llround(total_ms / 10.0) - written_cs;
        const long long cs = std::clamp(wanted, 1LL, 65535LL);
        written_cs += cs;
        // A time the format cannot hold (over 655.35 s, or under 1 cs) is
        // cut to what it can; the difference is not passed on to later frames.
        if (cs != wanted) total_ms = double(written_cs) * 10.0;

        GraphicsControlBlock gcb{};
        gcb.DisposalMode = disposal;
        gcb.UserInputFlag = false;
        gcb.DelayTime = static_cast<int>(cs);
        // A frame restored to the background names its table's transparent
        // index even when it draws none: decoders that fill the background
        // with a colour otherwise fill it opaque.
        gcb.TransparentColor = used_transparent || (disposal == DISPOSE_BACKGROUND && t >= 0)
                                   ? t
                                   : NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        const size_t len = EGifGCBToExtension(&gcb, ext);
        check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext),
              "cannot write frame timing");
        ColorMapObject* map = is_global ? nullptr : make_map(table.colors);
        const int put = EGifPutImageDesc(gif, rect.x, rect.y, rect.width, rect.height, false, map);
        if (map) GifFreeMapObject(map);
        check(put, "cannot write frame header");
        // giflib wrote the code size; the data follows as ready sub-blocks.
        for (size_t at = 0; at < data.size(); at += size_t(data[at]) + 1)
            check(EGifPutCodeNext(gif, data.data() + at), "cannot write frame");
        check(EGifPutCodeNext(gif, nullptr), "cannot write frame");
        // giflib keeps its own copy of a frame's local table and frees it
        // only when the next frame brings one: the last would be lost.
        if (gif->Image.ColorMap) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }

        for (int y = 0; y < rect.height; ++y) {
            uchar* c = canvas.ptr<uchar>(rect.y + y) + rect.x * 4;
            uchar* was = shown_source.ptr<uchar>(rect.y + y) + rect.x * 4;
            const uchar* p = pending.ptr<uchar>(rect.y + y) + rect.x * 4;
            for (int x = 0; x < rect.width; ++x, c += 4, was += 4, p += 4) {
                const int idx = indices[size_t(y) * size_t(rect.width) + size_t(x)];
                if (idx == t) continue;
                const cv::Vec3b& col = table.colors[size_t(idx)];
                // The same colour shown again still stands for its old source.
                if (c[3] && c[0] == col[0] && c[1] == col[1] && c[2] == col[2]) continue;
                c[0] = col[0];
                c[1] = col[1];
                c[2] = col[2];
                c[3] = 255;
                std::memcpy(was, p, 4);
            }
        }
        if (disposal == DISPOSE_BACKGROUND) {
            canvas(rect).setTo(cv::Scalar::all(0));
            shown_source(rect).setTo(cv::Scalar::all(0));
        }
        ++frames_written;
    }
};

GifStreamWriter::GifStreamWriter(const GifWriteOptions& options)
    : state_(std::make_unique<State>()) {
    state_->options = options;
}

GifStreamWriter::GifStreamWriter(const fs::path& path, WriteMode mode,
                                 const GifWriteOptions& options)
    : state_(std::make_unique<State>()) {
    state_->options = options;
    state_->target = path;
    state_->mode = mode;
    std::error_code ec;
    if (mode == WriteMode::keep_existing && fs::exists(fs::symlink_status(path, ec)))
        throw GifError("cannot write " + path.string() + ": file exists");
    state_->temporary = temporary_sibling(path);
    const int fd = ::open(state_->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw GifError("cannot write " + path.string() + ": " + std::strerror(errno));
    state_->sink.file = ::fdopen(fd, "wb");
    if (!state_->sink.file) {
        ::close(fd);
        fs::remove(state_->temporary, ec);
        throw GifError("cannot write " + path.string());
    }
}

GifStreamWriter::~GifStreamWriter() = default;

void GifStreamWriter::add_frame(const cv::Mat& frame, double duration_ms) {
    state_->add(frame, duration_ms);
}

void GifStreamWriter::finish() {
    try {
        state_->finish();
    } catch (...) {
        state_->abandon();
        throw;
    }
}

std::vector<unsigned char>& GifStreamWriter::bytes() {
    return state_->sink.memory;
}

std::vector<unsigned char> encode_animated_gif(const std::vector<cv::Mat>& frames,
                                               const std::vector<int>& durations_ms,
                                               const GifWriteOptions& options) {
    if (frames.empty()) throw GifError("no frames to write");
    if (durations_ms.size() != frames.size()) throw GifError("one duration per frame is needed");
    GifStreamWriter writer(options);
    for (size_t i = 0; i < frames.size(); ++i)
        writer.add_frame(frames[i], std::max(durations_ms[i], 1));
    writer.finish();
    return std::move(writer.bytes());
}

void write_animated_gif(const fs::path& path, const std::vector<cv::Mat>& frames,
                        const std::vector<int>& durations_ms, WriteMode mode,
                        const GifWriteOptions& options) {
    if (frames.empty()) throw GifError("no frames to write");
    if (durations_ms.size() != frames.size()) throw GifError("one duration per frame is needed");
    GifStreamWriter writer(path, mode, options);
    for (size_t i = 0; i < frames.size(); ++i)
        writer.add_frame(frames[i], std::max(durations_ms[i], 1));
    writer.finish();
}

}  // namespace tilvane
