// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/gif/gif_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>

#include <fcntl.h>
#include <gif_lib.h>
#include <libimagequant.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <opencv2/imgproc.hpp>

#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// ---- reading ---------------------------------------------------------------

struct MemoryReader {
    // Borrowed, not owned: the vector must outlive the giflib handle that reads through it.
    const std::vector<unsigned char>* bytes;
    // Stays at or below the vector's size, so the subtraction in read_from_memory cannot wrap
    // around.
    size_t pos = 0;
};

// giflib's input callback over a byte vector. Near the end it hands back fewer bytes than asked,
// and then 0, which giflib takes as a read error; a negative length counts as 0.
int read_from_memory(GifFileType* gif, GifByteType* buf, int len) {
    auto* r = static_cast<MemoryReader*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(len, 0)), r->bytes->size() - r->pos);
    if (n > 0) std::memcpy(buf, r->bytes->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

// Lets a unique_ptr close the giflib handle on every way out, exceptions included. The close error
// is dropped, since a destructor has nobody to report it to.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        DGifCloseFile(gif, &err);
    }
};
using GifReader = std::unique_ptr<GifFileType, GifCloser>;

// GifErrorString returns null for codes it does not know, so the number is put in the message
// instead.
std::string gif_error_text(int code) {
    const char* s = GifErrorString(code);
    return s ? s : "unknown GIF error " + std::to_string(code);
}

// Opens a GIF held in memory. giflib keeps the address of `reader` as its user data, so the reader
// must stay where it is for as long as the returned handle is in use.
GifReader open_reader(MemoryReader& reader) {
    int err = 0;
    GifFileType* gif = DGifOpen(&reader, read_from_memory, &err);
    if (!gif) throw GifError("not a readable GIF: " + gif_error_text(err));
    return GifReader(gif);
}

// Throws with giflib's reason for the last failed call on this handle; a call that yields no
// handle reports through its own error code instead.
[[noreturn]] void fail(GifFileType* gif, const char* what) {
    throw GifError(std::string(what) + ": " + gif_error_text(gif->Error));
}

// Reads the sub-blocks of an extension; hands a graphics control block back.
void read_extension(GifFileType* gif, std::optional<GraphicsControlBlock>& gcb) {
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) fail(gif, "damaged extension");
    // The first byte of an extension block is its length, so the four bytes of a graphics control
    // block start at ext + 1. A shorter block is passed over and leaves `gcb` as it was.
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock block{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &block) == GIF_OK) gcb = block;
    }
    // Runs on until giflib hands back a null block, the end of the extension. Stopping sooner
    // would leave the stream inside it, and the next record could not be read.
    while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) fail(gif, "damaged extension");
    }
}

// Moves past a frame's compressed sub-blocks without unpacking them, which is enough for counting
// and skipping. Damage inside the LZW codes therefore goes unnoticed here; a stream that ends too
// soon does not.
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
    // A graphics control block comes before the image it belongs to, so it is kept here until that
    // image arrives.
    std::optional<GraphicsControlBlock> gcb;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif, "damaged GIF");
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif, "damaged frame header");
                if (!on_frame(gcb)) return;
                // Timing, disposal and transparency hold for one image; without the reset a
                // following frame that has no control block would inherit them.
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
    // All zero bytes mean transparent black, so areas that no frame has drawn come out with alpha
    // 0.
    Compositor(int w, int h) : canvas_(h, w, CV_8UC4, cv::Scalar::all(0)) {}

    // Reads the current frame's pixels from giflib and draws them.
    void draw(GifFileType* gif, const std::optional<GraphicsControlBlock>& gcb) {
        // The previous frame's disposal has to come first: what this frame is drawn on, and what
        // it may save for its own disposal, is the canvas after that step.
        dispose_previous();
        const GifImageDesc& d = gif->Image;
        const int disposal = gcb ? gcb->DisposalMode : DISPOSAL_UNSPECIFIED;
        // A deep copy, since the pixels below are drawn into the same canvas buffer.
        if (disposal == DISPOSE_PREVIOUS) saved_ = canvas_.clone();
        // A frame's own table takes precedence over the global one. Both may be missing, and then
        // every pixel of the frame counts as transparent.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        const int transparent = gcb ? gcb->TransparentColor : NO_TRANSPARENT_COLOR;

        const cv::Rect frame(d.Left, d.Top, d.Width, d.Height);
        // A frame may reach beyond the logical screen; just the overlap is drawn. On a 100 pixel
        // wide screen, a frame at left 90 and 20 wide shows its first 10 columns.
        const cv::Rect visible = frame & cv::Rect(0, 0, canvas_.cols, canvas_.rows);
        covers_screen_ = visible == cv::Rect(0, 0, canvas_.cols, canvas_.rows);
        has_transparent_pixel_ = false;
        // Holds a full row of the frame, hidden columns included, because giflib unpacks whole
        // rows. At least one element keeps data() usable for a zero width.
        std::vector<GifPixelType> line(static_cast<size_t>(std::max(d.Width, 1)));
        auto put_row = [&](int row) {
            // The row is read even if it lies off the screen: the LZW data is one sequence, and
            // rows after it depend on its being consumed.
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) fail(gif, "damaged frame");
            const int y = d.Top + row;
            if (y < visible.y || y >= visible.y + visible.height) return;
            uchar* dst = canvas_.ptr<uchar>(y);
            for (int x = visible.x; x < visible.x + visible.width; ++x) {
                const int idx = line[static_cast<size_t>(x - d.Left)];
                // An index beyond the table is treated like the transparent one and leaves the
                // canvas as it is, so a bad index cannot read past the colours.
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
            if (d.Interlace) {
                // Interlaced rows arrive in four passes. With a height of 10 the order is 0, 8,
                // then 4, then 2, 6, then 1, 3, 5, 7, 9.
                static constexpr int start[] = {0, 4, 2, 1};
                static constexpr int step[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass)
                    for (int row = start[pass]; row < d.Height; row += step[pass]) put_row(row);
            } else {
                for (int row = 0; row < d.Height; ++row) put_row(row);
            }
        }
        // Remembered for the next draw: disposal takes effect when the following frame comes, so
        // the canvas shows this frame until then.
        last_rect_ = visible;
        last_disposal_ = disposal;
    }

    const cv::Mat& canvas() const { return canvas_; }
    // True when the last frame alone does not fill the screen with opaque pixels. decode_gif_still
    // uses it to choose between a picture with alpha and one without.
    bool frame_left_gaps() const { return !covers_screen_ || has_transparent_pixel_; }

  private:
    void dispose_previous() {
        // Clears just the part the frame covered. A frame wholly off the screen has an empty
        // rectangle and leaves nothing to clear.
        if (last_disposal_ == DISPOSE_BACKGROUND && !last_rect_.empty()) {
            canvas_(last_rect_).setTo(cv::Scalar::all(0));
        } else if (last_disposal_ == DISPOSE_PREVIOUS && !saved_.empty()) {
            // Puts back the whole canvas as it was saved before the frame was drawn.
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
cv::Size gif_screen_size(GifFileType* gif) {
    // These are the header's fields as they stand, so either may be zero; State::start and
    // decode_gif_still turn such a GIF away.
    return {static_cast<int>(gif->SWidth), static_cast<int>(gif->SHeight)};
}

double duration_seconds(const std::optional<GraphicsControlBlock>& gcb) {
    // The delay is stored in hundredths of a second: 7 becomes 70 ms and so 0.07 s. A missing
    // block or a delay of 0 gives 0.1 s.
    const int ms = gcb ? gcb->DelayTime * 10 : 100;
    return ms <= 0 ? 0.1 : ms / 1000.0;
}

}  // namespace

namespace {

// Counts image descriptors, with `stop_after` as the ceiling when above 0: asked for 2, it returns
// at the second descriptor without reading that frame's data. Damage ends the count quietly and
// what was found so far is returned, including a frame whose data turned out to be broken.
int count_frames(GifFileType* gif, int stop_after) {
    int count = 0;
    try {
        walk_gif(gif, [&](const std::optional<GraphicsControlBlock>&) {
            ++count;
            if (stop_after > 0 && count >= stop_after) return false;
            // walk_gif expects the data to be consumed before it looks for the next record.
            skip_image_data(gif);
            return true;
        });
    } catch (const GifError&) {
    }
    return count;
}

// giflib's input callback over a C file. A short count at the end of the file goes back to giflib
// as it is.
int read_from_file(GifFileType* gif, GifByteType* buf, int len) {
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(std::max(len, 0)), file));
}

}  // namespace

int count_gif_frames(const std::vector<unsigned char>& bytes, int stop_after) {
    MemoryReader reader{&bytes};
    int err = 0;
    GifReader gif(DGifOpen(&reader, read_from_memory, &err));
    // Bytes that do not open as a GIF count as no frames rather than raising an error.
    return gif ? count_frames(gif.get(), stop_after) : 0;
}

int count_gif_frames(const fs::path& path, int stop_after) {
    // Declared before the giflib handle and so destroyed after it, which keeps the file open for
    // as long as the handle refers to it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return 0;
    int err = 0;
    GifReader gif(DGifOpen(file.get(), read_from_file, &err));
    return gif ? count_frames(gif.get(), stop_after) : 0;
}

// The size comes from the header and the frame count from a second reader that starts again at the
// first byte. No pixels are unpacked. Bytes that do not open give no value, while a GIF damaged
// later still gives its size and the frames counted up to there.
std::optional<GifInfo> gif_info(const std::vector<unsigned char>& bytes) {
    MemoryReader reader{&bytes};
    int err = 0;
    GifReader gif(DGifOpen(&reader, read_from_memory, &err));
    if (!gif) return std::nullopt;
    GifInfo info{gif_screen_size(gif.get()), 0};
    info.frames = count_gif_frames(bytes);
    return info;
}

struct GifStreamReader::State {
    // One of `memory` and `file` feeds giflib, depending on the constructor. giflib holds the
    // address of `memory`, so State lives behind a pointer and stays put.
    MemoryReader memory{nullptr};
    std::FILE* file = nullptr;
    GifReader gif;
    // Empty until start has accepted the screen size, as its canvas is allocated on construction.
    std::optional<Compositor> compositor;
    // The control block read ahead of the next image; next_frame and skip_frame clear it once that
    // image is dealt with.
    std::optional<GraphicsControlBlock> gcb;
    bool ended = false;

    ~State() {
        // The giflib handle refers to the file, so it goes first.
        gif.reset();
        if (file) std::fclose(file);
    }

    // Both constructors call this once the header is read. It refuses an empty or oversized screen
    // before any canvas is allocated. A screen of 1000x1000 takes 4,000,000 bytes per picture, so
    // a budget under 12,000,000 is refused with "needs 11 MiB".
    void start(std::uint64_t frame_budget) {
        const cv::Size screen = gif_screen_size(gif.get());
        if (screen.width <= 0 || screen.height <= 0) throw GifError("GIF has an empty screen size");
        const std::uint64_t frame_bytes =
            std::uint64_t(screen.width) * std::uint64_t(screen.height) * 4;
        // The canvas, the picture a "restore to previous" frame saves, and
        // the frame handed out.
        if (frame_bytes * 3 > frame_budget)
            throw GifError("GIF too large: one frame of " + std::to_string(screen.width) + "x" +
                           std::to_string(screen.height) + " needs " +
                           std::to_string((frame_bytes * 3) >> 20) + " MiB");
        compositor.emplace(screen.width, screen.height);
    }

    // Reads records up to the next image descriptor; false at the end.
    bool to_next_frame() {
        // Once the terminator has been read, further calls keep reporting the end instead of
        // reading whatever follows it.
        if (ended) return false;
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) fail(gif.get(), "damaged GIF");
            switch (type) {
                case IMAGE_DESC_RECORD_TYPE:
                    if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
                        fail(gif.get(), "damaged frame header");
                    // giflib keeps a record of every frame header; only the
                    // current one is needed, so memory stays flat.
                    GifFreeSavedImages(gif.get());
                    // giflib uses this count as the position of the next saved header. With the
                    // list just freed, an old count would make it write beyond the new one-entry
                    // list.
                    gif->ImageCount = 0;
                    // The stream now stands at the frame's data, which the caller must draw or
                    // skip before coming here again.
                    return true;
                case EXTENSION_RECORD_TYPE:
                    read_extension(gif.get(), gcb);
                    break;
                case TERMINATE_RECORD_TYPE:
                    ended = true;
                    return false;
                default:
                    throw GifError("damaged GIF: unknown record");
            }
        }
    }
};

namespace {}  // namespace

GifStreamReader::GifStreamReader(const fs::path& path, std::uint64_t frame_budget)
    : state_(std::make_unique<State>()) {
    // From here State owns the file: if a later step throws, its destructor closes it.
    state_->file = std::fopen(path.c_str(), "rb");
    if (!state_->file) throw GifError("cannot open " + path.string());
    int err = 0;
    GifFileType* gif = DGifOpen(state_->file, read_from_file, &err);
    if (!gif) throw GifError("not a readable GIF: " + gif_error_text(err));
    state_->gif.reset(gif);
    state_->start(frame_budget);
}

GifStreamReader::GifStreamReader(const std::vector<unsigned char>& bytes,
                                 std::uint64_t frame_budget)
    : state_(std::make_unique<State>()) {
    // The address is kept, not a copy, so the caller's vector must stay alive and unchanged while
    // frames are read.
    state_->memory.bytes = &bytes;
    state_->gif = open_reader(state_->memory);
    state_->start(frame_budget);
}

// Defined here because destroying the unique_ptr needs the complete State.
GifStreamReader::~GifStreamReader() = default;

// The canvas was created at the logical screen's size, so every frame handed out has these
// dimensions.
cv::Size GifStreamReader::screen_size() const {
    return state_->compositor->canvas().size();
}

// Gives the full picture shown after the next frame, together with its time in seconds, or no
// value at the end. Damaged data throws GifError.
std::optional<GifFrame> GifStreamReader::next_frame() {
    if (!state_->to_next_frame()) return std::nullopt;
    state_->compositor->draw(state_->gif.get(), state_->gcb);
    // Cloned because the next draw changes the canvas in place; without it, pictures already
    // handed out would change too.
    GifFrame frame{state_->compositor->canvas().clone(), duration_seconds(state_->gcb)};
    state_->gcb.reset();
    return frame;
}

// Steps over a frame without unpacking it. The frame is not drawn on the canvas either, so
// pictures from later next_frame calls are composed without it.
bool GifStreamReader::skip_frame() {
    if (!state_->to_next_frame()) return false;
    skip_image_data(state_->gif.get());
    state_->gcb.reset();
    return true;
}

// Decodes every frame into memory, with the budget checked once against the planned count and
// again as frames come in. A damaged frame makes the whole call throw, and the frames before it
// are dropped.
GifFrames decode_gif_frames(const std::vector<unsigned char>& bytes, std::uint64_t memory_budget) {
    GifStreamReader reader(bytes, memory_budget);
    const cv::Size screen = reader.screen_size();
    const std::uint64_t frame_bytes =
        std::uint64_t(screen.width) * std::uint64_t(screen.height) * 4;
    // Refuse before decoding when the frames cannot fit.
    const int planned = count_gif_frames(bytes);
    // The two extra pictures are the canvas and the saved one. At 1000x1000 and a budget of 2 GiB,
    // 534 frames pass and 535 are refused.
    if (frame_bytes * std::uint64_t(std::max(planned, 1)) + frame_bytes * 2 > memory_budget)
        throw GifError("GIF too large: " + std::to_string(planned) + " frames of " +
                       std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                       " need " + std::to_string((frame_bytes * planned) >> 20) + " MiB");

    GifFrames out;
    while (auto frame = reader.next_frame()) {
        // The 3 stands for the frame just decoded, the canvas and the saved picture, so the limit
        // is the one tested above, now applied to the real number of frames.
        if (frame_bytes * (out.frames.size() + 3) > memory_budget) throw GifError("GIF too large");
        out.frames.push_back(std::move(frame->image));
        out.durations.push_back(frame->duration);
    }
    if (out.frames.empty()) throw GifError("GIF has no frames");
    return out;
}

// Reads the whole file first and decodes from that copy, which lives until the call returns.
GifFrames decode_gif_frames(const fs::path& path, std::uint64_t memory_budget) {
    const auto bytes = read_file_bytes(path);
    if (!bytes) throw GifError("cannot read " + path.string());
    return decode_gif_frames(*bytes, memory_budget);
}

// Decodes the first frame alone. A screen above `max_pixels`, a GIF without frames and damaged
// data all give no value instead of an exception.
std::optional<cv::Mat> decode_gif_still(const std::vector<unsigned char>& bytes,
                                        std::int64_t max_pixels) {
    try {
        MemoryReader reader{&bytes};
        GifReader gif = open_reader(reader);
        const cv::Size screen = gif_screen_size(gif.get());
        if (screen.width <= 0 || screen.height <= 0 ||
            std::int64_t(screen.width) * screen.height > max_pixels)
            return std::nullopt;
        std::optional<cv::Mat> out;
        Compositor compositor(screen.width, screen.height);
        walk_gif(gif.get(), [&](const std::optional<GraphicsControlBlock>& gcb) {
            compositor.draw(gif.get(), gcb);
            // An opaque first frame is returned as three-channel BGR, one with gaps as BGRA, so
            // the channel count tells the caller whether there is transparency.
            if (compositor.frame_left_gaps()) {
                out = compositor.canvas().clone();
            } else {
                cv::Mat bgr;
                cv::cvtColor(compositor.canvas(), bgr, cv::COLOR_BGRA2BGR);
                out = bgr;
            }
            // Ends the walk after one frame; the rest of the data is not read.
            return false;
        });
        return out;
    } catch (const GifError&) {
        return std::nullopt;
    }
}

// ---- writing ---------------------------------------------------------------

namespace {

// Marks a free slot. It cannot clash with a colour, as keys go no higher than 0xFFFFFF.
constexpr std::uint32_t NO_KEY = 0xFFFFFFFF;

// Colours as 0xRRGGBB from a BGR pixel.
inline std::uint32_t colour_key(const uchar* bgr) {
    // Blue 0x10, green 0x20 and red 0x30 make 0x302010. Alpha is left out, so callers must deal
    // with transparent pixels first.
    return std::uint32_t(bgr[2]) << 16 | std::uint32_t(bgr[1]) << 8 | bgr[0];
}

inline int distance2(const cv::Vec3b& a, const uchar* b) {
    // At most 3 * 255 * 255 = 195075, well inside an int.
    const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// Colour key -> number, open addressing; a frame's distinct colours.
class ColourCounts {
  public:
    ColourCounts() { reset(); }

    void reset() {
        // The size must stay a power of two with shift_ as its logarithm: 1024 and 10 belong
        // together, or slot computes positions outside the table.
        keys_.assign(1024, NO_KEY);
        values_.assign(1024, 0);
        shift_ = 10;
        size_ = 0;
    }

    // Finds a key or inserts it with the number 0. The reference holds until the next call that
    // may grow the table, so it must not be kept across another insertion.
    std::uint32_t& operator[](std::uint32_t key) {
        // Keeps the table at most half full, so probing finds a free slot soon: with 1024 slots
        // and 512 keys, the next call doubles it to 2048.
        if ((size_ + 1) * 2 > keys_.size()) grow();
        size_t i = slot(key);
        if (keys_[i] == NO_KEY) {
            keys_[i] = key;
            values_[i] = 0;
            ++size_;
        }
        return values_[i];
    }

    // Looks a key up without inserting it. The pointer is null for an unknown key and goes stale
    // when the table grows or is reset.
    const std::uint32_t* find(std::uint32_t key) const {
        const size_t i = slot(key);
        return keys_[i] == NO_KEY ? nullptr : &values_[i];
    }

    size_t size() const { return size_; }

    // Visits keys in slot order, which depends on the hash and the table size and not on the order
    // of insertion. Callers that need a fixed order must sort.
    template <typename F>
    void for_each(F&& f) const {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] != NO_KEY) f(keys_[i], values_[i]);
    }

  private:
    // The product's high bits: its low ones depend only on the key's low
    // bits, which are few for level-reduced colours (multiples of a step).
    size_t slot(std::uint32_t key) const {
        const size_t mask = keys_.size() - 1;
        // With shift_ at 10 the product moves right by 54, leaving its top 10 bits, 0 to 1023. On
        // a clash the search steps on and wraps at the end.
        size_t i = (std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> (64 - shift_);
        while (keys_[i] != NO_KEY && keys_[i] != key) i = (i + 1) & mask;
        return i;
    }

    void grow() {
        std::vector<std::uint32_t> keys(keys_.size() * 2, NO_KEY), values(keys_.size() * 2);
        keys.swap(keys_);
        values.swap(values_);
        // The new arrays and the new shift must be in place before the loop, since each old key is
        // inserted again under its new position.
        ++shift_;
        // The insertions below count the keys afresh. They cannot set off another growth, as the
        // old keys fill about a quarter of the doubled table.
        size_ = 0;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != NO_KEY) (*this)[keys[i]] = values[i];
    }

    std::vector<std::uint32_t> keys_, values_;
    int shift_ = 10;  // log2 of the table's size
    size_t size_ = 0;
};

// A colour table as written: BGR entries, an optional transparent entry,
// and each colour's index.
struct ColourTable {
    // The position in this vector is the pixel index written to the GIF.
    std::vector<cv::Vec3b> colors;
    // -1 means the table has no transparent entry, and then a clear pixel cannot be expressed with
    // it.
    int transparent = -1;
    ColourCounts index;

    void add(const cv::Vec3b& c) {
        // Must run before push_back, while the size is still the new entry's position. A colour
        // added twice keeps both entries, and find gives the later one.
        index[std::uint32_t(c[2]) << 16 | std::uint32_t(c[1]) << 8 | c[0]] =
            static_cast<std::uint32_t>(colors.size());
        colors.push_back(c);
    }
    void add_transparent() {
        // The black placeholder is not put into `index`, so find never takes it for a real black
        // and nearest skips it by number.
        transparent = static_cast<int>(colors.size());
        colors.push_back({0, 0, 0});
    }
    // An exact match or -1; nearest is there for colours outside the table.
    int find(std::uint32_t key) const {
        const std::uint32_t* v = index.find(key);
        return v ? static_cast<int>(*v) : -1;
    }
    // Nearest opaque entry by squared RGB distance.
    std::pair<int, int> nearest(std::uint32_t key) const {
        const uchar px[3] = {static_cast<uchar>(key), static_cast<uchar>(key >> 8),
                             static_cast<uchar>(key >> 16)};
        // A table without opaque entries gives {-1, INT32_MAX}, so callers need at least one
        // colour before using the index.
        int best = -1, best_d = INT32_MAX;
        for (size_t i = 0; i < colors.size(); ++i) {
            if (static_cast<int>(i) == transparent) continue;
            const int d = distance2(colors[i], px);
            // A strict comparison, so of two entries equally far away the first wins and the
            // result does not vary.
            if (d < best_d) {
                best_d = d;
                best = static_cast<int>(i);
            }
        }
        return {best, best_d};
    }
};

ColorMapObject* make_map(const std::vector<cv::Vec3b>& table) {
    // GIF tables hold a power of two of entries: 5 colours are padded to 8 and 200 to 256.
    int size = 2;
    while (size < static_cast<int>(table.size())) size *= 2;
    std::vector<GifColorType> colors(static_cast<size_t>(size), GifColorType{0, 0, 0});
    // The table is in OpenCV's BGR order, giflib wants red first.
    for (size_t i = 0; i < table.size(); ++i) colors[i] = {table[i][2], table[i][1], table[i][0]};
    ColorMapObject* map = GifMakeMapObject(size, colors.data());
    if (!map) throw GifError("out of memory for palette");
    return map;
}

// The number of bits a pixel index needs: 5 entries give 3, 200 give 8. Two entries would need one
// bit, but GIF's LZW starts at 2. The result has to agree with the code size giflib derives from
// the padded map and writes into the frame.
int code_size_of(size_t table_size) {
    int bits = 1;
    while ((size_t{1} << bits) < table_size) ++bits;
    return std::max(bits, 2);
}

// One deleter for the three libimagequant handles, so an exception partway through frees those
// already made.
struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_histogram* p) const { liq_histogram_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

// At most 255 colours for the counted ones, leaving room for transparency.
// libimagequant may choose fewer when they serve as well.
std::vector<cv::Vec3b> quantise_colours(const ColourCounts& counts) {
    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr) throw GifError("palette quantiser unavailable");
    liq_set_max_colors(attr.get(), 255);
    liq_set_speed(attr.get(), 7);
    std::unique_ptr<liq_histogram, LiqDeleter> hist(liq_histogram_create(attr.get()));
    std::vector<liq_histogram_entry> entries;
    entries.reserve(counts.size());
    counts.for_each([&](std::uint32_t key, std::uint32_t count) {
        // libimagequant takes red first. Alpha is fixed at 255 because only opaque pixels were
        // counted.
        entries.push_back(
            {{static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
              static_cast<unsigned char>(key), 255},
             count});
    });
    // The same colours give the same palette whatever order they were
    // counted in (the count may be made in parallel).
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::tie(a.color.r, a.color.g, a.color.b) <
               std::tie(b.color.r, b.color.g, b.color.b);
    });
    if (!hist || liq_histogram_add_colors(hist.get(), attr.get(), entries.data(),
                                          static_cast<int>(entries.size()), 0) != LIQ_OK)
        throw GifError("palette quantiser rejected the frame");
    liq_result* raw = nullptr;
    if (liq_histogram_quantize(hist.get(), attr.get(), &raw) != LIQ_OK)
        throw GifError("palette quantisation failed");
    std::unique_ptr<liq_result, LiqDeleter> result(raw);
    // The palette belongs to `result`, so its colours are copied out before that is destroyed.
    const liq_palette* pal = liq_get_palette(result.get());
    std::vector<cv::Vec3b> out;
    for (unsigned i = 0; i < pal->count; ++i)
        out.emplace_back(pal->entries[i].b, pal->entries[i].g, pal->entries[i].r);
    return out;
}

// LZW compression of one frame's indices into GIF data sub-blocks, the
// greedy longest match of giflib's encoder with one twist: where a pixel
// may take either of two indices (stay as shown through the transparent
// index, or the colour shown there), the match takes whichever continues
// the string, so runs grow across them. The indices written are handed
// back in place.
class LzwEncoder {
  public:
    // The hash table is allocated once and reused, which is why the writer keeps a single encoder
    // for all its frames.
    LzwEncoder() : table_(HASH_SIZE, EMPTY) {}

    // Calls `put` with each sub-block (its length byte first).
    template <typename Put>
    void encode(unsigned char* indices, const std::int16_t* alt, size_t total, int min_code_size,
                Put&& put) {
        // Each frame is a stream of its own, so no bits or partial block may carry over from the
        // last one.
        bits_ = 0;
        nbits_ = 0;
        block_len_ = 0;
        // For 2-bit pixels the clear code is 4 and the end code 5, so new strings are numbered
        // from 6 and codes begin 3 bits wide.
        clear_ = 1 << min_code_size;
        eoi_ = clear_ + 1;
        min_size_ = min_code_size;
        reset();
        // Decoders expect a clear code at the start of the data.
        emit(clear_, put);
        // Needs at least one pixel; the writer sees to that by turning an empty rectangle into one
        // of 1x1.
        int cur = indices[0];
        for (size_t i = 1; i < total; ++i) {
            // The first choice is tried before the alternative, and the alternative is taken just
            // when it continues a known string and the first choice does not. That pixel's index
            // is overwritten, so the caller can later see what was really sent.
            int next = lookup(cur, indices[i]);
            if (next < 0 && alt[i] >= 0 && (next = lookup(cur, alt[i])) >= 0)
                indices[i] = static_cast<unsigned char>(alt[i]);
            if (next >= 0) {
                cur = next;
                continue;
            }
            // The longest known string ends here. Its code goes out, and the string plus the
            // current pixel becomes a new entry.
            emit(cur, put);
            // A full table starts over, as giflib's encoder does.
            if (next_code_ >= MAX_CODES - 1) {
                // Sent at the current width, which the decoder still expects; reset goes back to
                // the narrow codes only afterwards.
                emit(clear_, put);
                reset();
            } else {
                add(cur, indices[i]);
            }
            // The pixel that broke the string opens the next one, with its first-choice index.
            cur = indices[i];
        }
        emit(cur, put);
        emit(eoi_, put);
        // Fewer than 8 bits can be left over; they go out as a last byte filled up with zeros.
        if (nbits_ > 0) byte(static_cast<unsigned char>(bits_ & 0xFF), put);
        if (block_len_ > 0) flush_block(put);
    }

  private:
    static constexpr int MAX_CODES = 4096;
    static constexpr size_t HASH_SIZE = 16384;
    // No entry can equal this value: add is not reached once the next number is 4095, so the lower
    // 12 bits of an entry stop at 4094.
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

    void reset() {
        // Old strings must be gone when codes are numbered anew, or lookup would return codes the
        // decoder has forgotten.
        std::fill(table_.begin(), table_.end(), EMPTY);
        next_code_ = eoi_ + 1;
        code_size_ = min_size_ + 1;
    }

    // The string table as a small hash (it stays in cache): prefix code and
    // pixel in the upper 20 bits of an entry, the string's code in the lower 12.
    static size_t slot_of(std::uint32_t key) { return (key * 2654435761u >> 18) & (HASH_SIZE - 1); }

    int lookup(int prefix, int pixel) const {
        const std::uint32_t key = std::uint32_t(prefix) << 8 | std::uint32_t(pixel);
        // The search ends at a free slot, and there is one: at most 4096 codes share 16384 slots.
        for (size_t i = slot_of(key);; i = (i + 1) & (HASH_SIZE - 1)) {
            const std::uint32_t v = table_[i];
            if (v == EMPTY) return -1;
            if ((v >> 12) == key) return static_cast<int>(v & 0xFFF);
        }
    }

    // Expects a pair that lookup did not find. The prefix needs 12 bits and the pixel 8, which
    // together with the 12-bit code fill the 32 bits exactly.
    void add(int prefix, int pixel) {
        const std::uint32_t key = std::uint32_t(prefix) << 8 | std::uint32_t(pixel);
        size_t i = slot_of(key);
        while (table_[i] != EMPTY) i = (i + 1) & (HASH_SIZE - 1);
        table_[i] = key << 12 | std::uint32_t(next_code_++);
    }

    // Writes a code, then widens the codes as giflib's encoder does, so
    // every decoder agrees on the width of the next one.
    template <typename Put>
    void emit(int code, Put& put) {
        // Codes are packed from the lowest bit up. At most 7 bits are waiting here and a code has
        // up to 12, so 32 bits are plenty.
        bits_ |= std::uint32_t(code) << nbits_;
        nbits_ += code_size_;
        while (nbits_ >= 8) {
            byte(static_cast<unsigned char>(bits_ & 0xFF), put);
            bits_ >>= 8;
            nbits_ -= 8;
        }
        // With 2-bit pixels, strings start at number 6 and codes at 3 bits. After two strings have
        // been added the next number is 8; the third code after the clear still goes out in 3 bits
        // and the fourth in 4.
        if (next_code_ >= (1 << code_size_) && code_size_ < 12) ++code_size_;
    }

    template <typename Put>
    void byte(unsigned char b, Put& put) {
        // Byte 0 is kept for the length. A sub-block holds at most 255 bytes, so a full one is
        // handed over at once.
        block_[1 + block_len_++] = b;
        if (block_len_ == 255) flush_block(put);
    }

    template <typename Put>
    void flush_block(Put& put) {
        block_[0] = static_cast<unsigned char>(block_len_);
        // `put` gets this object's own buffer, which the next block overwrites; it must copy what
        // it wants to keep.
        put(block_);
        block_len_ = 0;
    }

    std::vector<std::uint32_t> table_;
    int clear_ = 0, eoi_ = 0, min_size_ = 2, next_code_ = 0, code_size_ = 3;
    std::uint32_t bits_ = 0;
    int nbits_ = 0;
    unsigned char block_[256]{};
    int block_len_ = 0;
};

// Where the GIF's bytes go: a temporary file or memory.
struct Sink {
    // Null means the bytes go into `memory`.
    std::FILE* file = nullptr;
    std::vector<unsigned char> memory;
    // Set on a short write and not cleared again, so check and finish notice the loss whatever
    // giflib reports.
    bool failed = false;
};

// giflib's output callback. Returning 0 for a short file write makes giflib's call fail as well;
// in memory, the vector simply grows.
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
        // Three channels carry no transparency: alpha becomes 255 throughout and `has_clear` stays
        // false.
        cv::cvtColor(frame, out, cv::COLOR_BGR2BGRA);
        return out;
    }
    out.create(frame.size(), CV_8UC4);
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* s = frame.ptr<uchar>(y);
        uchar* d = out.ptr<uchar>(y);
        for (int x = 0; x < frame.cols * 4; x += 4) {
            // GIF has no partial transparency, so alpha is cut at the middle: 127 turns clear, 128
            // turns opaque.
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

inline bool close_enough(const uchar* a, const uchar* b, int tolerance) {
    // Compares colour and not alpha, so callers check alpha themselves. A tolerance of 0 asks for
    // equal colours.
    return std::abs(a[0] - b[0]) <= tolerance && std::abs(a[1] - b[1]) <= tolerance &&
           std::abs(a[2] - b[2]) <= tolerance;
}

// Tells ThreadSanitizer that a worker's writes are visible after the join.
struct WorkDone {
    const void* token;
    // Runs when the worker's block is left, after its last write.
    ~WorkDone() { synced_before(token); }
};

// Bounding box of the pixels for which `pick(frame pixel, canvas pixel)`
// holds; bands of rows in parallel, as the writer's thread would otherwise
// work alone.
template <typename Pick>
cv::Rect bounding_box(const cv::Mat& a, const cv::Mat& b, Pick&& pick) {
    synced_before(&a);
    // Each band starts from an empty box, and joining with an empty box gives the other one, so
    // bands without a pick do not stretch the result. No pick at all gives an empty rectangle.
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
                // The row has no pick and adds nothing to the box.
                if (first == a.cols) continue;
                // The scan from the right can stop at `first`, which is already known to be a
                // pick.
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
    // The data goes to `temporary` and takes the name `target` in finish, after everything has
    // been written.
    fs::path target, temporary;
    WriteMode mode = WriteMode::keep_existing;
    // Null until the first frame is written, because the header needs that frame's size and
    // colours.
    GifFileType* gif = nullptr;
    bool finished = false;

    // Empty until the first frame arrives, which sets it for all later ones.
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
    // The sum of the delays written so far; subtracting it from the rounded running total gives
    // each new delay.
    long long written_cs = 0;
    int frames_written = 0;

    std::optional<ColourTable> global;
    double global_error = 0;  // mean squared error of the first frame against it
    // Kept between frames to reuse its hash table; encode resets the rest.
    LzwEncoder lzw;

    // A writer destroyed before finish has succeeded leaves no temporary file behind.
    ~State() { abandon(); }

    // Drops whatever is unfinished, and can be called repeatedly since each handle is nulled once
    // closed. The GIF is closed before the file, because closing it may still write through the
    // sink.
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
        // The sink's flag is looked at first, as it names the real cause when giflib reports no
        // more than a failed write.
        if (sink.failed) throw GifError(std::string(what) + ": the disk refused the data");
        if (result == GIF_ERROR) fail(gif, what);
    }

    // Takes a frame and its time in milliseconds. The frame is held back, and the one held before
    // it is written now that its successor is known. All checks come before anything is stored, so
    // a refused frame does not change the writer.
    void add(const cv::Mat& frame, double ms) {
        if (finished) throw GifError("the GIF is already finished");
        if (frame.empty() || frame.depth() != CV_8U ||
            (frame.channels() != 3 && frame.channels() != 4))
            throw GifError("frames must be 8-bit BGR or BGRA");
        // Written as !(ms > 0) so that NaN is refused too; isfinite then stops infinity.
        if (!(ms > 0) || !std::isfinite(ms)) throw GifError("a frame needs a time above zero");
        if (size.empty()) {
            // GIF stores width and height in 16 bits.
            if (frame.cols > 65535 || frame.rows > 65535) throw GifError("frame too large for GIF");
            size = frame.size();
        } else if (frame.size() != size) {
            throw GifError("all frames must have the same size");
        }
        bool next_clear = false;
        cv::Mat next = normalised(frame, next_clear);
        // Must come before `pending` is replaced: the older frame is compared with `next` to find
        // the pixels it has to clear.
        if (!pending.empty()) write_pending(&next, next_clear);
        pending = std::move(next);
        pending_clear = next_clear;
        pending_ms = ms;
    }

    void finish() {
        if (finished) throw GifError("the GIF is already finished");
        if (pending.empty()) throw GifError("no frames to write");
        // The last frame has no successor, so it uncovers nothing and is left in place.
        write_pending(nullptr, false);
        pending.release();
        int err = 0;
        const int closed = EGifCloseFile(gif, &err);
        // Nulled before the result is examined: giflib has given up the handle, and abandon must
        // not close it a second time if this throws.
        gif = nullptr;
        if (closed == GIF_ERROR || sink.failed)
            throw GifError("cannot finish GIF: " + (sink.failed
                                                        ? std::string("the disk refused the data")
                                                        : gif_error_text(err)));
        finished = true;
        if (sink.file) {
            // The bytes are forced to disk before the file gets its final name, so a crash does
            // not leave that name on a half-written file.
            const bool flushed = std::fflush(sink.file) == 0 && ::fsync(fileno(sink.file)) == 0;
            const bool closed_file = std::fclose(sink.file) == 0;
            // Cleared even if closing failed, since the handle cannot be used after fclose.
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

    // Runs with the first frame still in `pending`. It settles the global colour table, opens the
    // stream, writes the header and loop block, and sets up the two pictures that later frames are
    // compared with.
    void start_file() {
        if (options.palette) {
            const auto& colors = options.palette->colors;
            if (colors.empty() || colors.size() > static_cast<size_t>(MAX_PALETTE_COLORS))
                throw GifError("a palette holds 1 to 256 colours");
            global.emplace();
            for (const auto& c : colors) global->add(c);
            // A palette of 256 colours leaves no free index. Unchanged pixels are then written
            // with their colour, and a frame with clear pixels gets a table of its own.
            if (global->colors.size() < 256) global->add_transparent();
        } else {
            // The first frame's colours: exact when they fit, else quantised.
            ColourCounts counts;
            count_opaque(pending, cv::Rect({}, size), counts);
            global.emplace();
            // 255 and not 256, because the transparent entry takes one index.
            if (counts.size() <= 255) {
                counts.for_each([&](std::uint32_t k, std::uint32_t) {
                    global->add({static_cast<uchar>(k), static_cast<uchar>(k >> 8),
                                 static_cast<uchar>(k >> 16)});
                });
            } else {
                for (const auto& c : quantise_colours(counts)) global->add(c);
                ColourCounts remap;
                // The first frame's own error is the yardstick: write_pending reuses the global
                // table for later frames that come out about as well. The mapping itself is not
                // needed here.
                global_error = map_colours(*global, counts, remap);
            }
            global->add_transparent();
        }
        int err = 0;
        // giflib keeps the address of `sink`, which is a member of a State held by pointer and so
        // does not move.
        gif = EGifOpen(&sink, write_to_sink, &err);
        if (!gif) throw GifError("cannot start GIF: " + gif_error_text(err));
        // True selects GIF89a, the version that has the extensions used for looping, timing and
        // transparency.
        EGifSetGifVersion(gif, true);
        ColorMapObject* map = make_map(global->colors);
        const int put = EGifPutScreenDesc(gif, size.width, size.height, 8, 0, map);
        // giflib has taken its own copy, and freeing before the check avoids a leak if that
        // throws.
        GifFreeMapObject(map);
        check(put, "cannot write GIF header");
        // NETSCAPE2.0 application block: loop count 0, repeat forever.
        static const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        static const GifByteType loop[] = {1, 0, 0};
        check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), "cannot write loop block");
        check(EGifPutExtensionBlock(gif, sizeof app, app), "cannot write loop block");
        check(EGifPutExtensionBlock(gif, sizeof loop, loop), "cannot write loop block");
        check(EGifPutExtensionTrailer(gif), "cannot write loop block");
        // Matches a decoder's screen before the first frame: fully transparent.
        canvas = cv::Mat(size, CV_8UC4, cv::Scalar::all(0));
        // Cloned, as plain assignment would make both names share one pixel buffer.
        shown_source = canvas.clone();
    }

    // Counts the colours of the opaque pixels in `r` that differ from
    // `canvas_` by more than `tolerance`. With `fit`, gives up (returns
    // false) once the colours can fit neither it nor a table of their own.
    static bool count_opaque(const cv::Mat& frame, const cv::Rect& r, ColourCounts& counts,
                             const cv::Mat* canvas_ = nullptr, int tolerance = 0,
                             const ColourTable* fit = nullptr) {
        bool outside_fit = false;
        for (int y = r.y; y < r.br().y; ++y) {
            // Tested per row to keep the inner loop short. Going on is useful while every colour
            // is in `fit`, however many there are, or while 255 are enough.
            if (fit && outside_fit && counts.size() > 255) return false;
            const uchar* p = frame.ptr<uchar>(y) + r.x * 4;
            const uchar* q = canvas_ ? canvas_->ptr<uchar>(y) + r.x * 4 : nullptr;
            std::uint32_t last = NO_KEY;
            std::uint32_t* slot = nullptr;
            for (int x = 0; x < r.width; ++x, p += 4) {
                if (p[3] == 0) continue;
                // A clear canvas pixel does not count as close, even if its zero bytes resemble a
                // black pixel.
                if (q && q[x * 4 + 3] && close_enough(p, q + x * 4, tolerance)) continue;
                const std::uint32_t k = colour_key(p);
                // Neighbours are often equal, so a run costs one lookup. The pointer survives
                // because nothing is inserted while the colour stays the same.
                if (k != last) {
                    const size_t before = counts.size();
                    slot = &counts[k];
                    last = k;
                    // `fit` is asked just once per distinct colour, at the moment it is first
                    // seen.
                    if (fit && counts.size() != before && fit->find(k) < 0) outside_fit = true;
                }
                ++*slot;
            }
        }
        return !(fit && outside_fit && counts.size() > 255);
    }

    // The same full count, in bands of rows in parallel.
    static void count_opaque_in_bands(const cv::Mat& frame, const cv::Rect& r, ColourCounts& counts,
                                      const cv::Mat* canvas_, int tolerance) {
        synced_before(&frame);
        // Assignment replaces anything counted before, so a count that was given up need not be
        // cleared first. Each band fills a table of its own, and the join adds up the numbers of
        // equal colours.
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

    // Each counted colour's nearest entry into `remap`; returns the mean
    // squared error per channel.
    static double map_colours(const ColourTable& table, const ColourCounts& counts,
                              ColourCounts& remap) {
        remap.reset();
        double sum = 0, n = 0;
        counts.for_each([&](std::uint32_t k, std::uint32_t c) {
            const auto [index, d] = table.nearest(k);
            remap[k] = static_cast<std::uint32_t>(index);
            sum += double(d) * c;
            n += c;
        });
        // Weighted by pixels: three pixels at distance 12 and one at 0 give 36 / 4 / 3 = 3.
        // Nothing counted gives 0.
        return n > 0 ? sum / n / 3 : 0;
    }

    // Writes the held frame in four steps: find the rectangle that must change, count its colours,
    // choose a table, and pass both to write_rect. `next` is null for the last frame.
    void write_pending(const cv::Mat* next, bool next_clear) {
        const bool first = frames_written == 0;
        if (first) start_file();
        const cv::Rect screen({}, size);
        // Pixels the next frame uncovers are cleared by this frame's disposal.
        cv::Rect uncover;
        // Later frames can add pixels but not erase them, so this frame's rectangle has to include
        // whatever the next one needs clear, and its disposal then empties it.
        if (next && next_clear)
            uncover = bounding_box(pending, *next,
                                   [](const uchar* p, const uchar* n) { return p[3] && !n[3]; });
        // The box of pixels that differ from the source colours now on show; a change between
        // clear and opaque counts at any tolerance.
        auto changed = [&](int tolerance) {
            return bounding_box(pending, shown_source, [tolerance](const uchar* p, const uchar* c) {
                return p[3] != c[3] || (p[3] && !close_enough(p, c, tolerance));
            });
        };
        // The first frame covers the whole screen. Later ones start from exact differences; the
        // lossy tolerance comes in just if the colours have to be quantised.
        cv::Rect rect = first ? screen : (changed(0) | uncover);
        // Nothing changed: one pixel that stays as it is carries the time.
        if (rect.empty()) rect = cv::Rect(0, 0, 1, 1);

        // The table: the global one when every colour is in it, else one of
        // this frame's own, exact when the colours fit, else quantised.
        ColourCounts counts;
        const bool complete =
            count_opaque(pending, rect, counts, first ? nullptr : &shown_source, 0, &*global);
        // Looks for a clear pixel inside the rectangle, since a table without a transparent entry
        // cannot write one.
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
        // Emptied so that the last quantised frame's mapping is not applied to this one.
        remap.reset();
        bool exact = true;
        // An abandoned count does not hold all the colours, so no table can be called exact on its
        // strength.
        bool fits_global = complete && (global->transparent >= 0 || !needs_clear);
        if (fits_global)
            counts.for_each([&](std::uint32_t k, std::uint32_t) {
                // The flag in the condition saves the lookups once one colour has failed; for_each
                // itself cannot stop early.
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
            // Counted again because the tolerance drops pixels and may have shrunk the rectangle,
            // and because the first count may have been cut short.
            count_opaque_in_bands(pending, rect, counts, first ? nullptr : &shown_source,
                                  options.lossy_tolerance);
            // Reusing the global table saves writing a local one. It is accepted up to 1.5 times
            // the first frame's error, or 2 if that is more: an error of 4 allows 6, an error of 0
            // allows 2. The call also fills `remap`, which write_rect needs for this table.
            if (!options.palette && global->transparent >= 0 &&
                map_colours(*global, counts, remap) <= std::max(global_error * 1.5, 2.0)) {
                table = &*global;
            } else {
                for (const auto& c : quantise_colours(counts)) local.add(c);
                local.add_transparent();
                // Refills `remap` with indices into the local table, in place of any the test
                // above left for the global one.
                map_colours(local, counts, remap);
                table = &local;
            }
        }
        // The tolerance can leave nothing to draw, yet the frame still has to exist to carry its
        // time.
        if (rect.empty()) rect = cv::Rect(0, 0, 1, 1);
        // Clearing to the background applies to the whole rectangle, not just the uncovered
        // pixels; what should remain is drawn again by the next frame.
        write_rect(rect, *table, table == &*global, exact,
                   uncover.empty() ? DISPOSE_DO_NOT : DISPOSE_BACKGROUND);
    }

    // Filled by write_pending for quantised frames and read by the workers in write_rect; empty
    // for exact ones.
    ColourCounts remap;  // a quantised frame's colours to table entries

    // Turns the rectangle into indices, compresses them, writes the frame, and then brings
    // `canvas` and `shown_source` to the state a decoder would have. Both must match what was
    // written, since the next frame is compared with them.
    void write_rect(const cv::Rect& rect, const ColourTable& table, bool is_global, bool exact,
                    int disposal) {
        const size_t n = rect.area();
        std::vector<unsigned char> indices(n);
        // A second index that would look as good at the same pixel, or -1 for none; 16 bits leave
        // room for the -1 beside 0 to 255.
        std::vector<std::int16_t> alt(n, -1);
        const int tolerance = exact ? 0 : options.lossy_tolerance;
        const int t = table.transparent;
        bool used_transparent = false;
        // Rows are independent; the tables are only read here.
        synced_before(&indices);
        tbb::parallel_for(tbb::blocked_range<int>(0, rect.height, 16), [&](const auto& rows) {
            synced_after(&indices);
            const WorkDone done{&alt};
            // Each worker remembers its last colour, as runs of one colour are common; sharing
            // this between threads would be a race.
            std::uint32_t last_key = NO_KEY;
            int last_index = 0;
            auto index_of = [&](std::uint32_t k) {
                if (k != last_key) {
                    last_key = k;
                    last_index = table.find(k);
                    // Exact frames find each colour in the table itself. Quantised ones use the
                    // mapping made before, and a colour missing there is searched for directly.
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
                    // Compared with the source colour behind the shown pixel, not with the shown
                    // colour, so a still area stays the same despite quantisation.
                    const bool same = was[3] && close_enough(p, was, tolerance);
                    if (same) {
                        // The canvas colour's own index, or -1 if this table lacks it. Writing it
                        // would change nothing on screen, so the encoder may use it in place of
                        // the transparent index.
                        const int shown = table.find(colour_key(c));
                        if (t >= 0) {
                            indices[i] = static_cast<unsigned char>(t);
                            alt[i] = static_cast<std::int16_t>(shown);
                            continue;
                        }
                        // Without a transparent index, staying as shown means writing the shown
                        // colour again. If the table lacks that colour, the pixel gets its own
                        // colour below.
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
                    // The canvas must be opaque here, or the transparent index would leave a hole.
                    // The table's best entry stays available as the alternative.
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
        lzw.encode(indices.data(), alt.data(), n, code_size_of(table.colors.size()),
                   [&](const unsigned char* block) {
                       // The first byte is the length of what follows, so the whole sub-block is
                       // one byte longer.
                       data.insert(data.end(), block, block + block[0] + 1);
                   });
        // Looked at after encoding, because the encoder may have swapped transparent indices in or
        // out.
        for (size_t i = 0; i < n && t >= 0; ++i)
            if (indices[i] == t) used_transparent = true;

        // Centiseconds from the running total, so no rounding error builds up.
        total_ms += pending_ms;
        // Frames of 33 ms add up to 33, 66 and 99 ms, which round to 3, 7 and 10 cs, so the delays
        // are 3, 4 and 3.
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
        // No local map tells decoders to use the global table.
        ColorMapObject* map = is_global ? nullptr : make_map(table.colors);
        const int put = EGifPutImageDesc(gif, rect.x, rect.y, rect.width, rect.height, false, map);
        // giflib works from its own copy, and the check that may throw comes after the free.
        if (map) GifFreeMapObject(map);
        check(put, "cannot write frame header");
        // giflib wrote the code size; the data follows as ready sub-blocks.
        for (size_t at = 0; at < data.size(); at += size_t(data[at]) + 1)
            check(EGifPutCodeNext(gif, data.data() + at), "cannot write frame");
        // A null block writes the terminator that ends the frame's data.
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
                // Read from the indices as the encoder left them, so swapped pixels are followed
                // as well.
                const int idx = indices[size_t(y) * size_t(rect.width) + size_t(x)];
                // The transparent index leaves a decoder's screen alone. With no such entry t is
                // -1, which no index equals.
                if (idx == t) continue;
                const cv::Vec3b& col = table.colors[size_t(idx)];
                // The same colour shown again still stands for its old source.
                if (c[3] && c[0] == col[0] && c[1] == col[1] && c[2] == col[2]) continue;
                c[0] = col[0];
                c[1] = col[1];
                c[2] = col[2];
                c[3] = 255;
                // The true colour is stored beside the quantised one, so the next comparison does
                // not mistake quantisation error for a change.
                std::memcpy(was, p, 4);
            }
        }
        if (disposal == DISPOSE_BACKGROUND) {
            canvas(rect).setTo(cv::Scalar::all(0));
            // With alpha 0 here as well, each opaque pixel the next frame has in this area counts
            // as changed and is drawn again.
            shown_source(rect).setTo(cv::Scalar::all(0));
        }
        ++frames_written;
    }
};

GifStreamWriter::GifStreamWriter(const GifWriteOptions& options)
    : state_(std::make_unique<State>()) {
    // With no file set, the sink collects the GIF in memory for bytes() to hand out.
    state_->options = options;
}

GifStreamWriter::GifStreamWriter(const fs::path& path, WriteMode mode,
                                 const GifWriteOptions& options)
    : state_(std::make_unique<State>()) {
    state_->options = options;
    state_->target = path;
    state_->mode = mode;
    std::error_code ec;
    // The link itself is examined, not its destination, so a symbolic link that points nowhere
    // also counts as existing. This stops early, before any encoding; `mode` goes to place_file
    // again at the end.
    if (mode == WriteMode::keep_existing && fs::exists(fs::symlink_status(path, ec)))
        throw GifError("cannot write " + path.string() + ": file exists");
    state_->temporary = temporary_sibling(path);
    // O_EXCL makes the call fail if the name is already taken, so an existing file is not
    // overwritten.
    const int fd = ::open(state_->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw GifError("cannot write " + path.string() + ": " + std::strerror(errno));
    state_->sink.file = ::fdopen(fd, "wb");
    if (!state_->sink.file) {
        ::close(fd);
        // State removes the temporary file just when it holds an open stream, which it does not
        // here, so it is removed by hand.
        fs::remove(state_->temporary, ec);
        throw GifError("cannot write " + path.string());
    }
}

// Without a successful finish, State closes and removes the temporary file, and the target is not
// touched.
GifStreamWriter::~GifStreamWriter() = default;

void GifStreamWriter::add_frame(const cv::Mat& frame, double duration_ms) {
    state_->add(frame, duration_ms);
}

// Must be called after the last frame: it writes the frame still held back and puts the file in
// place. On failure the partial output is dropped before the exception goes on.
void GifStreamWriter::finish() {
    try {
        state_->finish();
    } catch (...) {
        state_->abandon();
        throw;
    }
}

// Refers to the writer's own buffer, so it must not outlive the writer. It is complete after
// finish, and stays empty when writing to a file.
std::vector<unsigned char>& GifStreamWriter::bytes() {
    return state_->sink.memory;
}

std::vector<unsigned char> encode_animated_gif(const std::vector<cv::Mat>& frames,
                                               const std::vector<int>& durations_ms,
                                               const GifWriteOptions& options) {
    // Checked before a writer is made. The frames must also share one size, which add_frame
    // enforces.
    if (frames.empty()) throw GifError("no frames to write");
    if (durations_ms.size() != frames.size()) throw GifError("one duration per frame is needed");
    GifStreamWriter writer(options);
    // A time of 0 or less is raised to 1 ms, since add_frame would refuse it; write_rect then
    // writes at least one hundredth of a second.
    for (size_t i = 0; i < frames.size(); ++i)
        writer.add_frame(frames[i], std::max(durations_ms[i], 1));
    writer.finish();
    // Moves the buffer out of the writer, which is about to be destroyed, and so saves a copy.
    return std::move(writer.bytes());
}

void write_animated_gif(const fs::path& path, const std::vector<cv::Mat>& frames,
                        const std::vector<int>& durations_ms, WriteMode mode,
                        const GifWriteOptions& options) {
    // Both checks come before the writer is created, so bad arguments leave no temporary file on
    // disk.
    if (frames.empty()) throw GifError("no frames to write");
    if (durations_ms.size() != frames.size()) throw GifError("one duration per frame is needed");
    GifStreamWriter writer(path, mode, options);
    for (size_t i = 0; i < frames.size(); ++i)
        writer.add_frame(frames[i], std::max(durations_ms[i], 1));
    // The target appears in this call; if any frame before it throws, the writer's destructor
    // removes the temporary file.
    writer.finish();
}

}  // namespace tilvane
