// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/gif/gif_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gif_lib.h>

#include <opencv2/imgproc.hpp>

#include "engine/formats/file_io.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Decodes GIFs through giflib, from memory or a file, into full-screen pictures with durations,
// and also answers cheaper questions such as frame count and screen size. Both sources feed giflib
// through a read callback, after which records are read strictly in order: extensions set the
// graphics control block for the next image, and an image's data must be drawn or skipped before
// the next record is read. Drawing goes through one canvas that carries over from frame to frame,
// so a picture depends on those drawn before it. Streaming and full decoding report damage as
// GifError, while counting and still decoding absorb it.
struct MemoryReader {
    const std::vector<unsigned char>* bytes;
    size_t pos = 0;
};

// Copies at most what is left and returns that count, so a short result tells giflib the data ran
// out. With 10 bytes and pos at 8, a request for 5 copies 2 and moves pos to 10; the next request
// returns 0.
int read_from_memory(GifFileType* gif, GifByteType* buf, int len) {
    auto* r = static_cast<MemoryReader*>(gif->UserData);
    // pos never passes the size, which keeps this unsigned subtraction from wrapping. A negative
    // len is raised to 0 before the cast, which would otherwise make it huge.
    const size_t n = std::min(static_cast<size_t>(std::max(len, 0)), r->bytes->size() - r->pos);
    if (n > 0) std::memcpy(buf, r->bytes->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

// Frees giflib's own state only. The byte source behind UserData belongs to the caller and has to
// outlive the handle.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        DGifCloseFile(gif, &err);
    }
};
using GifReader = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps the address of the reader, not a copy, so the reader must stay in place for as long
// as the handle lives.
GifReader open_reader(MemoryReader& reader) {
    int err = 0;
    GifFileType* gif = DGifOpen(&reader, read_from_memory, &err);
    if (!gif) throw GifError("not a readable GIF: " + gif_error_text(err));
    return GifReader(gif);
}

// Takes the reason from the handle, so it suits failures after opening; a failed open has no
// handle and reports through its err variable instead.
[[noreturn]] void fail(GifFileType* gif, const char* what) {
    throw GifError(std::string(what) + ": " + gif_error_text(gif->Error));
}

// Reads the sub-blocks of an extension; hands a graphics control block back.
void read_extension(GifFileType* gif, std::optional<GraphicsControlBlock>& gcb) {
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) fail(gif, "damaged extension");
    // ext[0] is the length of the sub-block and the data starts at ext + 1, so the length is
    // checked before the control fields are parsed.
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock block{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &block) == GIF_OK) gcb = block;
    }
    // Drains the remaining sub-blocks even when the control block is already parsed, because the
    // next record type can only be read once the extension is finished.
    while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) fail(gif, "damaged extension");
    }
}

// Steps over the compressed blocks without decompressing them, leaving giflib at the next record.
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
    std::optional<GraphicsControlBlock> gcb;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif, "damaged GIF");
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif, "damaged frame header");
                if (!on_frame(gcb)) return;
                // A control block applies to one image only; without the reset, a later frame
                // lacking its own would inherit this delay, transparency and disposal.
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
        // The previous frame's disposal runs just before the next draw, not right after its own,
        // so canvas() still shows that frame in between. It also has to precede the clone below,
        // which must save the canvas as this frame finds it.
        dispose_previous();
        const GifImageDesc& d = gif->Image;
        const int disposal = gcb ? gcb->DisposalMode : DISPOSAL_UNSPECIFIED;
        if (disposal == DISPOSE_PREVIOUS) saved_ = canvas_.clone();
        // A frame's own colour table wins over the global one. With neither, every pixel counts as
        // a gap.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        const int transparent = gcb ? gcb->TransparentColor : NO_TRANSPARENT_COLOR;

        const cv::Rect frame(d.Left, d.Top, d.Width, d.Height);
        // Frames may reach past the screen, so writes are limited to the overlap. On a 100 wide
        // screen, a frame at Left 90 with Width 20 draws columns 90 to 99 from line entries 0 to
        // 9.
        const cv::Rect visible = frame & cv::Rect(0, 0, canvas_.cols, canvas_.rows);
        covers_screen_ = visible == cv::Rect(0, 0, canvas_.cols, canvas_.rows);
        has_transparent_pixel_ = false;
        std::vector<GifPixelType> line(static_cast<size_t>(std::max(d.Width, 1)));
        auto put_row = [&](int row) {
            // Decodes the row even if it lies off the screen, since the compressed data is
            // sequential and later rows depend on reading this one.
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) fail(gif, "damaged frame");
            const int y = d.Top + row;
            if (y < visible.y || y >= visible.y + visible.height) return;
            uchar* dst = canvas_.ptr<uchar>(y);
            for (int x = visible.x; x < visible.x + visible.width; ++x) {
                const int idx = line[static_cast<size_t>(x - d.Left)];
                // Transparent indexes and those beyond the colour table leave the canvas pixel as
                // it was, letting earlier frames show through.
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
            // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4,
            // then 2, 6, then 1, 3, 5, 7, 9, so each row is visited once.
            if (d.Interlace) {
                static constexpr int start[] = {0, 4, 2, 1};
                static constexpr int step[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass)
                    for (int row = start[pass]; row < d.Height; row += step[pass]) put_row(row);
            } else {
                for (int row = 0; row < d.Height; ++row) put_row(row);
            }
        }
        // Kept for the next draw, which needs to know what area to clear and how.
        last_rect_ = visible;
        last_disposal_ = disposal;
    }

    // Refers to the live canvas, which the next draw changes; callers clone it to keep a picture.
    const cv::Mat& canvas() const { return canvas_; }
    // Describes the latest frame alone, not the canvas. It tells whether the picture has
    // transparency only for a first frame, drawn on an empty canvas.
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
    // Canvas as it was before the latest frame that asked for "restore to previous"; empty until
    // one does.
    cv::Mat saved_;
    cv::Rect last_rect_;
    int last_disposal_ = DISPOSAL_UNSPECIFIED;
    bool covers_screen_ = true;
    bool has_transparent_pixel_ = false;
};

// Logical screen, or the first frame's extent when the header gives none.
cv::Size gif_screen_size(GifFileType* gif) {
    return {static_cast<int>(gif->SWidth), static_cast<int>(gif->SHeight)};
}

// Delays are in hundredths of a second: 7 gives 70 ms, or 0.07. A zero delay or a missing control
// block gives 0.1.
double duration_seconds(const std::optional<GraphicsControlBlock>& gcb) {
    const int ms = gcb ? gcb->DelayTime * 10 : 100;
    return ms <= 0 ? 0.1 : ms / 1000.0;
}

// Counts image descriptors, stopping early at stop_after when it is positive. Damage ends the
// count and keeps what was found, and since counting comes before the data is skipped, a frame
// with truncated data is included.
int count_frames(GifFileType* gif, int stop_after) {
    int count = 0;
    try {
        walk_gif(gif, [&](const std::optional<GraphicsControlBlock>&) {
            ++count;
            if (stop_after > 0 && count >= stop_after) return false;
            skip_image_data(gif);
            return true;
        });
    } catch (const GifError&) {
    }
    return count;
}

int read_from_file(GifFileType* gif, GifByteType* buf, int len) {
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(std::max(len, 0)), file));
}

}  // namespace

int count_gif_frames(const std::vector<unsigned char>& bytes, int stop_after) {
    MemoryReader reader{&bytes};
    int err = 0;
    // Opened without open_reader so that unreadable data yields 0 rather than an exception.
    GifReader gif(DGifOpen(&reader, read_from_memory, &err));
    return gif ? count_frames(gif.get(), stop_after) : 0;
}

int count_gif_frames(const fs::path& path, int stop_after) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return 0;
    int err = 0;
    // Declared after the file, so it is destroyed first and giflib lets go of the stream before it
    // closes.
    GifReader gif(DGifOpen(file.get(), read_from_file, &err));
    return gif ? count_frames(gif.get(), stop_after) : 0;
}

std::optional<cv::Size> read_gif_screen_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return std::nullopt;
    int err = 0;
    GifReader gif(DGifOpen(file.get(), read_from_file, &err));
    if (!gif) return std::nullopt;
    return gif_screen_size(gif.get());
}

std::optional<GifInfo> gif_info(const std::vector<unsigned char>& bytes) {
    MemoryReader reader{&bytes};
    int err = 0;
    GifReader gif(DGifOpen(&reader, read_from_memory, &err));
    if (!gif) return std::nullopt;
    GifInfo info{gif_screen_size(gif.get()), 0};
    // Counts through a second handle that starts again from the first byte, leaving this one just
    // past the header.
    info.frames = count_gif_frames(bytes);
    return info;
}

// Lives on the heap behind state_, which gives memory a fixed address for giflib to point at. Only
// one of memory and file is in use, depending on the constructor.
struct GifStreamReader::State {
    MemoryReader memory{nullptr};
    std::FILE* file = nullptr;
    GifReader gif;
    std::optional<Compositor> compositor;
    std::optional<GraphicsControlBlock> gcb;
    // Set at the trailer so that further calls report the end again instead of reading past it.
    bool ended = false;

    ~State() {
        // Members are destroyed after this body, so the handle is closed by hand here, before the
        // file it reads from.
        gif.reset();
        if (file) std::fclose(file);
    }

    // Checks the size before any canvas is allocated. A 1920x1080 screen takes 8294400 bytes a
    // frame, so three need 24883200, reported as 23 MiB because the shift rounds down.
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
                    // giflib stores the next header at index ImageCount, so the count has to drop
                    // to 0 together with the freed array. The current header remains readable
                    // through gif->Image.
                    gif->ImageCount = 0;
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

GifStreamReader::GifStreamReader(const fs::path& path, std::uint64_t frame_budget)
    : state_(std::make_unique<State>()) {
    // A FIFO or device would block the reader until something writes to it.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw GifError("cannot open " + path.string());
    // From here State owns the file, so a throw further down still closes it.
    state_->file = std::fopen(path.c_str(), "rb");
    if (!state_->file) throw GifError("cannot open " + path.string());
    int err = 0;
    GifFileType* gif = DGifOpen(state_->file, read_from_file, &err);
    if (!gif) throw GifError("not a readable GIF: " + gif_error_text(err));
    state_->gif.reset(gif);
    state_->start(frame_budget);
}

// Keeps a pointer to the caller's bytes, which must outlive the reader and stay unchanged.
GifStreamReader::GifStreamReader(const std::vector<unsigned char>& bytes,
                                 std::uint64_t frame_budget)
    : state_(std::make_unique<State>()) {
    state_->memory.bytes = &bytes;
    state_->gif = open_reader(state_->memory);
    state_->start(frame_budget);
}

GifStreamReader::~GifStreamReader() = default;

cv::Size GifStreamReader::screen_size() const {
    return state_->compositor->canvas().size();
}

// Returns a clone, so the caller's picture survives later draws. The control block is cleared only
// after both the drawing and the duration have used it.
std::optional<GifFrame> GifStreamReader::next_frame() {
    if (!state_->to_next_frame()) return std::nullopt;
    state_->compositor->draw(state_->gif.get(), state_->gcb);
    GifFrame frame{state_->compositor->canvas().clone(), duration_seconds(state_->gcb)};
    state_->gcb.reset();
    return frame;
}

// Leaves the canvas and the pending disposal as the last drawn frame left them; only the position
// in the stream moves.
bool GifStreamReader::skip_frame() {
    if (!state_->to_next_frame()) return false;
    skip_image_data(state_->gif.get());
    state_->gcb.reset();
    return true;
}

GifFrames decode_gif_frames(const std::vector<unsigned char>& bytes, std::uint64_t memory_budget) {
    GifStreamReader reader(bytes, memory_budget);
    const cv::Size screen = reader.screen_size();
    const std::uint64_t frame_bytes =
        std::uint64_t(screen.width) * std::uint64_t(screen.height) * 4;
    // Refuse before decoding when the frames cannot fit.
    const int planned = count_gif_frames(bytes);
    // Room for all kept frames plus the canvas and the saved picture. Ten frames of 100x100 need
    // 40000 * 10 + 80000 = 480000 bytes.
    if (frame_bytes * std::uint64_t(std::max(planned, 1)) + frame_bytes * 2 > memory_budget)
        throw GifError("GIF too large: " + std::to_string(planned) + " frames of " +
                       std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                       " need " + std::to_string((frame_bytes * planned) >> 20) + " MiB");

    GifFrames out;
    while (auto frame = reader.next_frame()) {
        // The same sum for the frames actually decoded: those kept, this one, and the two working
        // pictures.
        if (frame_bytes * (out.frames.size() + 3) > memory_budget) throw GifError("GIF too large");
        out.frames.push_back(std::move(frame->image));
        out.durations.push_back(frame->duration);
    }
    if (out.frames.empty()) throw GifError("GIF has no frames");
    return out;
}

GifFrames decode_gif_frames(const fs::path& path, std::uint64_t memory_budget) {
    const auto bytes = read_file_bytes(path);
    if (!bytes) throw GifError("cannot read " + path.string());
    return decode_gif_frames(*bytes, memory_budget);
}

// Decodes only the first frame. The result has four channels when that frame leaves gaps and three
// when it fills the screen opaquely; an empty or oversized screen, damage or a GIF without frames
// gives nullopt.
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
            if (compositor.frame_left_gaps()) {
                out = compositor.canvas().clone();
            } else {
                cv::Mat bgr;
                cv::cvtColor(compositor.canvas(), bgr, cv::COLOR_BGRA2BGR);
                out = bgr;
            }
            // Ends the walk after one frame, so damage later in the data goes unnoticed.
            return false;
        });
        return out;
    } catch (const GifError&) {
        return std::nullopt;
    }
}

}  // namespace tilvane
