// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/gif_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include <gif_lib.h>
#include <libimagequant.h>
#include <tbb/parallel_for.h>

#include <opencv2/imgproc.hpp>
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// ---- reading ---------------------------------------------------------------

struct MemoryReader {
    // Borrowed, not owned. The vector must outlive the giflib handle, which keeps a pointer to
    // this reader as its UserData.
    const std::vector<unsigned char>* bytes;
    size_t pos = 0;
};

// Copies what is left when giflib asks for more than that: with 10 bytes remaining and 256 wanted
// it returns 10, and giflib takes the short count as a read error. Since `pos` grows only by the
// clamped count it stays within the size, so the unsigned subtraction cannot wrap.
int read_from_memory(GifFileType* gif, GifByteType* buf, int len) {
    auto* r = static_cast<MemoryReader*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(len, 0)), r->bytes->size() - r->pos);
    if (n > 0) std::memcpy(buf, r->bytes->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

// Closes the handle however a reading function is left, by return or by exception. The close error
// is dropped, because by then the frames have been either delivered or refused. Callers declare
// the MemoryReader before the handle, so that it is destroyed after it.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        DGifCloseFile(gif, &err);
    }
};
using GifReader = std::unique_ptr<GifFileType, GifCloser>;

// GifErrorString gives null for codes it does not know, and a std::string cannot be built from
// null, so the number is reported instead.
std::string gif_error_text(int code) {
    const char* s = GifErrorString(code);
    return s ? s : "unknown GIF error " + std::to_string(code);
}

GifReader open_reader(MemoryReader& reader) {
    int err = 0;
    GifFileType* gif = DGifOpen(&reader, read_from_memory, &err);
    if (!gif) throw GifError("not a readable GIF: " + gif_error_text(err));
    return GifReader(gif);
}

// Reads the error code from the handle, so it needs an open one. A failed open has no handle and
// reports through the separate `err` variable instead.
[[noreturn]] void fail(GifFileType* gif, const char* what) {
    throw GifError(std::string(what) + ": " + gif_error_text(gif->Error));
}

// Reads the sub-blocks of an extension; hands a graphics control block back.
void read_extension(GifFileType* gif, std::optional<GraphicsControlBlock>& gcb) {
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) fail(gif, "damaged extension");
    // The first byte of a sub-block is its length and the data starts at `ext + 1`. The length is
    // checked so that the four bytes of a control block are there before they are parsed.
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock block{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &block) == GIF_OK) gcb = block;
    }
    // The remaining sub-blocks are read up to the terminator, where giflib sets `ext` to null.
    // Stopping earlier would leave the next record type to be read from the middle of the
    // extension.
    while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) fail(gif, "damaged extension");
    }
}

// Steps over a frame's compressed blocks without unpacking them, which makes counting frames far
// cheaper than decoding them. Damage inside the compressed codes therefore goes unnoticed here and
// shows only in a real decode.
void skip_image_data(GifFileType* gif) {
    int size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &size, &block) == GIF_ERROR) fail(gif, "damaged frame");
    while (block) {
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) fail(gif, "damaged frame");
    }
}

// Walks the records: `on_frame` is called after each image descriptor and
// must consume the frame's data; returning false stops the walk.
template <typename OnFrame>
void walk_gif(GifFileType* gif, OnFrame&& on_frame) {
    // Holds the latest control block until an image arrives. Other extensions may come in between
    // without clearing it.
    std::optional<GraphicsControlBlock> gcb;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif, "damaged GIF");
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif, "damaged frame header");
                // When the walk stops here, the frame's data may still be unread, so the handle is
                // good for nothing but closing.
                if (!on_frame(gcb)) return;
                // A control block applies to one image only. Without the reset, a following frame
                // that has none would inherit this one's delay, transparency and disposal.
                gcb.reset();
                break;
            case EXTENSION_RECORD_TYPE:
                read_extension(gif, gcb);
                break;
            case TERMINATE_RECORD_TYPE:
                return;
            default:
                throw GifError("damaged GIF: unknown record");
        }
    }
}

// Composes frames onto a BGRA canvas the size of the logical screen. The
// canvas starts transparent; "restore to background" clears to transparent.
class Compositor {
  public:
    Compositor(int w, int h) : canvas_(h, w, CV_8UC4, cv::Scalar::all(0)) {}

    // Reads the current frame's pixels from giflib and draws them.
    void draw(GifFileType* gif, const std::optional<GraphicsControlBlock>& gcb) {
        // The previous frame's disposal is put off until now so that the caller can copy the
        // canvas in between, with that frame still on it. It must come before the saving below, or
        // the saved copy would hold pixels due to be removed.
        dispose_previous();
        const GifImageDesc& d = gif->Image;
        const int disposal = gcb ? gcb->DisposalMode : DISPOSAL_UNSPECIFIED;
        // The state to return to is the canvas just before this frame is drawn. The copy costs a
        // whole screen, so it is taken only for this mode.
        if (disposal == DISPOSE_PREVIOUS) saved_ = canvas_.clone();
        // A frame's own colour table takes precedence over the global one. Both may be absent, and
        // then every pixel counts as transparent.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        const int transparent = gcb ? gcb->TransparentColor : NO_TRANSPARENT_COLOR;

        const cv::Rect frame(d.Left, d.Top, d.Width, d.Height);
        // Frames may reach past the screen. On a 100x100 screen, a 50x50 frame at left 80, top 0
        // has a visible part 20 wide and 50 high.
        const cv::Rect visible = frame & cv::Rect(0, 0, canvas_.cols, canvas_.rows);
        covers_screen_ = visible == cv::Rect(0, 0, canvas_.cols, canvas_.rows);
        has_transparent_pixel_ = false;
        std::vector<GifPixelType> line(static_cast<size_t>(std::max(d.Width, 1)));
        auto put_row = [&](int row) {
            // Every row is read, even one outside the screen, because giflib hands rows out in
            // sequence and skipping one would shift all those after it.
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) fail(gif, "damaged frame");
            const int y = d.Top + row;
            if (y < visible.y || y >= visible.y + visible.height) return;
            uchar* dst = canvas_.ptr<uchar>(y);
            for (int x = visible.x; x < visible.x + visible.width; ++x) {
                const int idx = line[static_cast<size_t>(x - d.Left)];
                // Indices beyond the colour table are treated as transparent rather than read out
                // of bounds. The canvas keeps what it had at such pixels, which is how a frame can
                // change only part of the picture.
                if (idx == transparent || !map || idx >= map->ColorCount) {
                    has_transparent_pixel_ = true;
                    continue;
                }
                const GifColorType& c = map->Colors[idx];
                uchar* p = dst + x * 4;
                p[0] = c.Blue;
                p[1] = c.Green;
                p[2] = c.Red;
                p[3] = 255;
            }
        };
        if (d.Width > 0 && d.Height > 0) {
            // Interlaced rows are stored in four passes. For a height of 10 they come as 0, 8,
            // then 4, then 2, 6, then 1, 3, 5, 7, 9, and `put_row` places each at its real
            // position.
            if (d.Interlace) {
                static constexpr int start[] = {0, 4, 2, 1};
                static constexpr int step[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass)
                    for (int row = start[pass]; row < d.Height; row += step[pass]) put_row(row);
            } else {
                for (int row = 0; row < d.Height; ++row) put_row(row);
            }
        }
        // Kept for the disposal at the next draw. The clipped rectangle is stored, so clearing it
        // cannot reach outside the canvas.
        last_rect_ = visible;
        last_disposal_ = disposal;
    }

    const cv::Mat& canvas() const { return canvas_; }
    // Speaks of the last drawn frame alone, not of the canvas as a whole. After the first frame
    // the two agree, since the canvas started out transparent.
    bool frame_left_gaps() const { return !covers_screen_ || has_transparent_pixel_; }

  private:
    void dispose_previous() {
        if (last_disposal_ == DISPOSE_BACKGROUND && !last_rect_.empty()) {
            canvas_(last_rect_).setTo(cv::Scalar::all(0));
        } else if (last_disposal_ == DISPOSE_PREVIOUS && !saved_.empty()) {
            saved_.copyTo(canvas_);
        }
    }

    cv::Mat canvas_;
    cv::Mat saved_;
    cv::Rect last_rect_;
    int last_disposal_ = DISPOSAL_UNSPECIFIED;
    bool covers_screen_ = true;
    bool has_transparent_pixel_ = false;
};

// Logical screen, or the first frame's extent when the header gives none.
cv::Size screen_size(GifFileType* gif) {
    return {static_cast<int>(gif->SWidth), static_cast<int>(gif->SHeight)};
}

// The delay is stored in hundredths of a second: 7 becomes 70 ms, or 0.07 s. A missing control
// block and a delay of zero both give 0.1 s, so no frame has a zero duration.
double duration_seconds(const std::optional<GraphicsControlBlock>& gcb) {
    const int ms = gcb ? gcb->DelayTime * 10 : 100;
    return ms <= 0 ? 0.1 : ms / 1000.0;
}

}  // namespace

// Damage ends the count without an error, and the frames found so far are returned. A frame counts
// once its descriptor is read, even when its data turns out to be cut off. A `stop_after` of zero
// or less counts to the end.
int count_gif_frames(const std::vector<unsigned char>& bytes, int stop_after) {
    MemoryReader reader{&bytes};
    int err = 0;
    GifReader gif(DGifOpen(&reader, read_from_memory, &err));
    if (!gif) return 0;
    int count = 0;
    try {
        walk_gif(gif.get(), [&](const std::optional<GraphicsControlBlock>&) {
            ++count;
            // Stops before the last wanted frame's data is touched, so asking whether there are at
            // least two frames reads little more than the first.
            if (stop_after > 0 && count >= stop_after) return false;
            skip_image_data(gif.get());
            return true;
        });
    } catch (const GifError&) {
    }
    return count;
}

std::optional<GifInfo> gif_info(const std::vector<unsigned char>& bytes) {
    MemoryReader reader{&bytes};
    int err = 0;
    GifReader gif(DGifOpen(&reader, read_from_memory, &err));
    if (!gif) return std::nullopt;
    GifInfo info{screen_size(gif.get()), 0};
    // The count opens a reader of its own over the same bytes, starting from the beginning, so
    // this handle's position does not matter.
    info.frames = count_gif_frames(bytes);
    return info;
}

GifFrames decode_gif_frames(const std::vector<unsigned char>& bytes, std::uint64_t memory_budget) {
    MemoryReader reader{&bytes};
    GifReader gif = open_reader(reader);
    const cv::Size screen = screen_size(gif.get());
    if (screen.width <= 0 || screen.height <= 0) throw GifError("GIF has an empty screen size");
    const std::uint64_t frame_bytes =
        std::uint64_t(screen.width) * std::uint64_t(screen.height) * 4;
    // Refuse before decoding when the frames cannot fit.
    const int planned = count_gif_frames(bytes);
    // The two extra frames leave room for the compositor's canvas and its saved copy. Ten frames
    // of 500x400 take 800,000 bytes each, so the budget must hold 12 of them, 9,600,000 bytes.
    if (frame_bytes * std::uint64_t(std::max(planned, 1)) + frame_bytes * 2 > memory_budget)
        throw GifError("GIF too large: " + std::to_string(planned) + " frames of " +
                       std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                       " need " + std::to_string((frame_bytes * planned) >> 20) + " MiB");

    GifFrames out;
    Compositor compositor(screen.width, screen.height);
    walk_gif(gif.get(), [&](const std::optional<GraphicsControlBlock>& gcb) {
        // The same sum taken as frames arrive: those already stored, the one about to be added and
        // the compositor's two.
        if (frame_bytes * (out.frames.size() + 3) > memory_budget) throw GifError("GIF too large");
        compositor.draw(gif.get(), gcb);
        // The canvas is drawn over by the next frame, and copying a cv::Mat shares its pixels, so
        // each stored frame needs a clone.
        out.frames.push_back(compositor.canvas().clone());
        out.durations.push_back(duration_seconds(gcb));
        return true;
    });
    if (out.frames.empty()) throw GifError("GIF has no frames");
    return out;
}

GifFrames decode_gif_frames(const fs::path& path, std::uint64_t memory_budget) {
    const auto bytes = read_file_bytes(path);
    if (!bytes) throw GifError("cannot read " + path.string());
    return decode_gif_frames(*bytes, memory_budget);
}

// Draws the first frame only. GIF errors become no value, while OpenCV exceptions and failed
// allocations pass through to `read_still_bytes`, which handles them separately.
std::optional<cv::Mat> decode_gif_still(const std::vector<unsigned char>& bytes,
                                        std::int64_t max_pixels) {
    try {
        MemoryReader reader{&bytes};
        GifReader gif = open_reader(reader);
        const cv::Size screen = screen_size(gif.get());
        if (screen.width <= 0 || screen.height <= 0 ||
            std::int64_t(screen.width) * screen.height > max_pixels)
            return std::nullopt;
        std::optional<cv::Mat> out;
        Compositor compositor(screen.width, screen.height);
        walk_gif(gif.get(), [&](const std::optional<GraphicsControlBlock>& gcb) {
            compositor.draw(gif.get(), gcb);
            // Alpha is kept only when the frame left part of the canvas transparent. A frame that
            // fills the screen with opaque pixels comes back as three-channel BGR.
            if (compositor.frame_left_gaps()) {
                out = compositor.canvas().clone();
            } else {
                cv::Mat bgr;
                cv::cvtColor(compositor.canvas(), bgr, cv::COLOR_BGRA2BGR);
                out = bgr;
            }
            // Ends the walk, so damage in later frames cannot spoil a readable first one.
            return false;
        });
        return out;
    } catch (const GifError&) {
        return std::nullopt;
    }
}

// ---- writing ---------------------------------------------------------------

namespace {

struct QuantisedFrame {
    std::vector<unsigned char> indices;
    std::vector<GifColorType> palette;  // empty: the global table
    int transparent = NO_TRANSPARENT_COLOR;
};

// The global colour table made from a palette, and each colour's index.
class GlobalTable {
  public:
    // Palette colours are BGR while giflib stores RGB, hence the swap. Callers keep the palette to
    // 256 colours, so an index fits in one byte.
    GlobalTable(const Palette& palette, bool needs_transparency) {
        for (size_t i = 0; i < palette.colors.size(); ++i) {
            const cv::Vec3b c = palette.colors[i];
            colors_.push_back({c[2], c[1], c[0]});
            // `emplace` keeps the first entry, so a colour listed twice maps to its lower index.
            index_.emplace(key(c[0], c[1], c[2]), static_cast<unsigned char>(i));
        }
        // The transparent slot goes after the colours: with 16 of them it is index 16. It is left
        // out of `index_`, so opaque black never lands on it. A full table of 256 has no room for
        // it, and `transparent_` stays -1.
        if (needs_transparency && colors_.size() < 256) {
            transparent_ = static_cast<int>(colors_.size());
            colors_.push_back({0, 0, 0});
        }
    }

    const std::vector<GifColorType>& colors() const { return colors_; }

    // The frame as indices into the table; no value when a pixel has no
    // entry (a colour outside the palette, or transparency with no room).
    std::optional<QuantisedFrame> index(const cv::Mat& frame) const {
        QuantisedFrame q;
        q.indices.resize(frame.total());
        const int cn = frame.channels();
        bool transparent_used = false;
        // Flat dots repeat a colour, so the last one found is tried first.
        std::uint32_t last_key = 0xFFFFFFFF;
        // Keys use only 24 bits, so the starting `last_key` matches no colour and the first opaque
        // pixel is always looked up.
        unsigned char last_index = 0;
        unsigned char* out = q.indices.data();
        for (int y = 0; y < frame.rows; ++y) {
            const uchar* p = frame.ptr<uchar>(y);
            for (int x = 0; x < frame.cols; ++x, p += cn) {
                if (cn == 4 && p[3] < 128) {
                    if (transparent_ < 0) return std::nullopt;
                    *out++ = static_cast<unsigned char>(transparent_);
                    transparent_used = true;
                    continue;
                }
                const std::uint32_t k = key(p[0], p[1], p[2]);
                if (k != last_key) {
                    const auto it = index_.find(k);
                    if (it == index_.end()) return std::nullopt;
                    last_key = k;
                    last_index = it->second;
                }
                *out++ = last_index;
            }
        }
        // Set only when a pixel used the slot. The palette stays empty, which tells the writer to
        // use the global table.
        if (transparent_used) q.transparent = transparent_;
        return q;
    }

  private:
    static std::uint32_t key(int b, int g, int r) {
        return std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
    }

    std::vector<GifColorType> colors_;
    std::unordered_map<std::uint32_t, unsigned char> index_;
    int transparent_ = -1;
};

// The threshold of 128 must match the ones in `index` and `quantise`. If they differed, the table
// could lack a slot for pixels that `index` treats as transparent.
bool has_transparent_pixel(const cv::Mat& frame) {
    if (frame.channels() != 4) return false;
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* p = frame.ptr<uchar>(y);
        for (int x = 0; x < frame.cols; ++x)
            if (p[x * 4 + 3] < 128) return true;
    }
    return false;
}

// GIF colour tables hold a power of two entries, at least 2, so the rest is padded with black: 5
// colours make a table of 8. The caller owns the map and must free it.
ColorMapObject* make_map(std::vector<GifColorType> colors) {
    int size = 2;
    while (size < static_cast<int>(colors.size())) size *= 2;
    colors.resize(static_cast<size_t>(size), GifColorType{0, 0, 0});
    ColorMapObject* map = GifMakeMapObject(size, colors.data());
    if (!map) throw GifError("out of memory for palette");
    return map;
}

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

QuantisedFrame quantise(const cv::Mat& frame, const GifWriteOptions& options) {
    const int w = frame.cols;
    const int h = frame.rows;
    // RGBA with binary alpha: GIF pixels are opaque or fully transparent.
    std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
    const int cn = frame.channels();
    for (int y = 0; y < h; ++y) {
        const uchar* s = frame.ptr<uchar>(y);
        unsigned char* d = rgba.data() + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x, s += cn, d += 4) {
            if (cn == 4 && s[3] < 128) {
                // Clear pixels are all set to the same value, so colours hidden beneath
                // transparency take no palette entries.
                d[0] = d[1] = d[2] = d[3] = 0;
            } else {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = 255;
            }
        }
    }
    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr) throw GifError("palette quantiser unavailable");
    liq_set_max_colors(attr.get(), 256);
    std::unique_ptr<liq_image, LiqDeleter> image(
        liq_image_create_rgba(attr.get(), rgba.data(), w, h, 0));
    if (!image) throw GifError("palette quantiser rejected the frame");
    liq_result* raw_result = nullptr;
    if (liq_image_quantize(image.get(), attr.get(), &raw_result) != LIQ_OK)
        throw GifError("palette quantisation failed");
    std::unique_ptr<liq_result, LiqDeleter> result(raw_result);
    // Must be set before the remapping below, which is where dithering is applied.
    liq_set_dithering_level(result.get(), options.dither ? 1.0f : 0.0f);

    QuantisedFrame q;
    q.indices.resize(static_cast<size_t>(w) * h);
    if (liq_write_remapped_image(result.get(), image.get(), q.indices.data(), q.indices.size()) !=
        LIQ_OK)
        throw GifError("palette remapping failed");
    // Read after the remapping, since libimagequant may still adjust the palette while it remaps.
    const liq_palette* pal = liq_get_palette(result.get());
    // GIF allows one transparent index per frame, so all clear entries share a slot. Entries red,
    // clear, blue, clear give the remap 0, 1, 2, 1 and a palette of three colours.
    std::vector<int> remap(pal->count);
    for (unsigned i = 0; i < pal->count; ++i) {
        const liq_color c = pal->entries[i];
        if (c.a < 128) {
            if (q.transparent == NO_TRANSPARENT_COLOR) {
                q.transparent = static_cast<int>(q.palette.size());
                q.palette.push_back({0, 0, 0});
            }
            remap[i] = q.transparent;
        } else {
            remap[i] = static_cast<int>(q.palette.size());
            q.palette.push_back({c.r, c.g, c.b});
        }
    }
    for (auto& idx : q.indices) idx = static_cast<unsigned char>(remap[idx]);
    return q;
}

struct MemoryWriter {
    std::vector<unsigned char> bytes;
};

// giflib takes a return value other than `len` as a failed write.
int write_to_memory(GifFileType* gif, const GifByteType* buf, int len) {
    auto* w = static_cast<MemoryWriter*>(gif->UserData);
    w->bytes.insert(w->bytes.end(), buf, buf + len);
    return len;
}

// Rounds to the nearest hundredth of a second and never goes below one: 25 ms gives 3, 4 ms gives
// 1. A zero would be read back by `duration_seconds` as 0.1 s.
int gif_centiseconds(int ms) {
    return std::max(1, static_cast<int>(std::lround(ms / 10.0)));
}

}  // namespace

std::vector<unsigned char> encode_animated_gif(const std::vector<cv::Mat>& frames,
                                               const std::vector<int>& durations_ms,
                                               const GifWriteOptions& options) {
    if (frames.empty()) throw GifError("no frames to write");
    if (durations_ms.size() != frames.size()) throw GifError("one duration per frame is needed");
    const cv::Size size = frames.front().size();
    // The format stores width and height in 16 bits each.
    if (size.width > 65535 || size.height > 65535) throw GifError("frame too large for GIF");
    for (const auto& f : frames) {
        if (f.size() != size) throw GifError("all frames must have the same size");
        if (f.depth() != CV_8U || (f.channels() != 3 && f.channels() != 4))
            throw GifError("frames must be 8-bit BGR or BGRA");
    }

    std::optional<GlobalTable> table;
    if (options.palette) {
        if (options.palette->colors.empty() ||
            options.palette->colors.size() > static_cast<size_t>(MAX_PALETTE_COLORS))
            throw GifError("a palette holds 1 to 256 colours");
        // The global table is written once, ahead of the frames, so all of them are searched for
        // transparency before it is built.
        table.emplace(*options.palette,
                      std::any_of(frames.begin(), frames.end(), has_transparent_pixel));
    }

    MemoryWriter writer;
    int err = 0;
    GifFileType* gif = EGifOpen(&writer, write_to_memory, &err);
    if (!gif) throw GifError("cannot start GIF: " + gif_error_text(err));
    // For the error path, where an exception is already on its way, so the close error is ignored.
    auto close = [&] {
        int e = 0;
        EGifCloseFile(gif, &e);
        gif = nullptr;
    };
    try {
        // Must come before the screen descriptor, because the version is part of the header. The
        // loop and timing extensions below belong to GIF89a.
        EGifSetGifVersion(gif, true);
        ColorMapObject* global = table ? make_map(table->colors()) : nullptr;
        const int put_screen = EGifPutScreenDesc(gif, size.width, size.height, 8, 0, global);
        // Freed before the result is checked, since `fail` throws and would otherwise leak the
        // map.
        if (global) GifFreeMapObject(global);
        if (put_screen == GIF_ERROR) fail(gif, "cannot write GIF header");
        // NETSCAPE2.0 application block: loop count 0, repeat forever.
        static const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        static const GifByteType loop[] = {1, 0, 0};
        if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
            EGifPutExtensionBlock(gif, sizeof app, app) == GIF_ERROR ||
            EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_ERROR ||
            EGifPutExtensionTrailer(gif) == GIF_ERROR)
            fail(gif, "cannot write loop block");

        // Quantise a batch of frames in parallel, then write them in order.
        const size_t batch = 8;
        // Working in batches bounds the memory: at most 8 quantised frames are held at once. 20
        // frames go as 8, 8 and 4.
        std::vector<QuantisedFrame> quantised(batch);
        for (size_t start = 0; start < frames.size(); start += batch) {
            const size_t n = std::min(batch, frames.size() - start);
            synced_before(&quantised);
            // Each task writes only its own slot, so no lock is needed. An exception thrown in a
            // task is rethrown here by TBB and reaches the catch block below.
            tbb::parallel_for(size_t{0}, n, [&](size_t i) {
                synced_after(&quantised);
                std::optional<QuantisedFrame> q;
                if (table) q = table->index(frames[start + i]);
                // A frame the global table cannot express exactly gets a palette of its own, so
                // one file can mix both kinds.
                quantised[i] = q ? std::move(*q) : quantise(frames[start + i], options);
                synced_before(&quantised);
            });
            synced_after(&quantised);
            for (size_t i = 0; i < n; ++i) {
                QuantisedFrame& q = quantised[i];
                GraphicsControlBlock gcb{};
                // Each frame covers the whole screen and is cleared before the next, so
                // transparent pixels do not let the previous frame show through.
                gcb.DisposalMode = DISPOSE_BACKGROUND;
                gcb.UserInputFlag = false;
                gcb.DelayTime = gif_centiseconds(durations_ms[start + i]);
                gcb.TransparentColor = q.transparent;
                GifByteType ext[4];
                const size_t len = EGifGCBToExtension(&gcb, ext);
                if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) ==
                    GIF_ERROR)
                    fail(gif, "cannot write frame timing");
                // A null map makes the frame use the global table.
                ColorMapObject* map = q.palette.empty() ? nullptr : make_map(q.palette);
                const int put = EGifPutImageDesc(gif, 0, 0, size.width, size.height, false, map);
                if (map) GifFreeMapObject(map);
                if (put == GIF_ERROR) fail(gif, "cannot write frame header");
                for (int y = 0; y < size.height; ++y) {
                    if (EGifPutLine(gif, q.indices.data() + static_cast<size_t>(y) * size.width,
                                    size.width) == GIF_ERROR)
                        fail(gif, "cannot write frame");
                }
                // Releases the frame's pixels as soon as they are written, rather than when the
                // slot is next filled.
                q = {};
            }
        }
        // Closing writes the trailer, so it must happen before the bytes are returned, and it can
        // fail. The handle is gone even then, so `gif` is cleared before the throw to keep the
        // catch block from closing it twice.
        if (EGifCloseFile(gif, &err) == GIF_ERROR) {
            gif = nullptr;
            throw GifError("cannot finish GIF: " + gif_error_text(err));
        }
        gif = nullptr;
    } catch (...) {
        if (gif) close();
        throw;
    }
    // A member of a local object is not moved by a plain return, so without `std::move` the whole
    // file would be copied.
    return std::move(writer.bytes);
}

void write_animated_gif(const fs::path& path, const std::vector<cv::Mat>& frames,
                        const std::vector<int>& durations_ms, WriteMode mode,
                        const GifWriteOptions& options) {
    // The whole GIF is encoded before the path is touched, so an encoding error leaves an existing
    // file as it was.
    const auto bytes = encode_animated_gif(frames, durations_ms, options);
    if (auto err = write_file_atomically(path, bytes, mode); !err.empty())
        throw GifError("cannot write " + path.string() + ": " + err);
}

}  // namespace tilvane
