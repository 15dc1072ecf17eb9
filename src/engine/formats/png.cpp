// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/png.hpp"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include <png.h>

#include "engine/formats/image_codecs.hpp"
#include "engine/formats/limits.hpp"

namespace tilvane {

namespace {

struct PngImage {
    png_image img;
    PngImage() {
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&img); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

std::optional<cv::Size> png_header_size(const std::vector<unsigned char>& bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.img, bytes.data(), bytes.size()))
        return std::nullopt;
    return cv::Size(static_cast<int>(png.img.width), static_cast<int>(png.img.height));
}

std::optional<cv::Mat> decode_png(const std::vector<unsigned char>& bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.img, bytes.data(), bytes.size()))
        return std::nullopt;
    const std::int64_t pixels = std::int64_t{png.img.width} * png.img.height;
    if (png.img.width == 0 || png.img.height == 0 || pixels > MAX_IMAGE_PIXELS ||
        png.img.width > INT32_MAX / 4 || png.img.height > INT32_MAX)
        return std::nullopt;
    // Transparency in any form (alpha channel, tRNS colour or palette index)
    // is reported as the alpha flag.
    const bool alpha = (png.img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.img.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    // 16-bit files without gAMA/sRGB are taken as sRGB, as viewers show them,
    // so they come down to 8 bits by scaling rather than through a linear curve.
    png.img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    cv::Mat out(static_cast<int>(png.img.height), static_cast<int>(png.img.width),
                alpha ? CV_8UC4 : CV_8UC3);
    if (!png_image_finish_read(&png.img, nullptr, out.data, static_cast<png_int_32>(out.step[0]),
                               nullptr))
        return std::nullopt;
    return out;
}

namespace {

// A pixel as one value: B, G, R from the low byte up, alpha on top (255 for
// three channels).
std::uint32_t bgra_key(const uchar* p, int cn) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t(cn == 4 ? p[3] : 255) << 24;
}

bool opaque(std::uint32_t key) {
    return key >> 24 == 255;
}

// Up to 256 keys and their table positions in open addressing: the keys of a
// 12 MP picture are looked up millions of times, so no node-based map.
class KeyIndex {
  public:
    KeyIndex() { slots_.fill(Slot{0, -1}); }
    int find(std::uint32_t key) const {
        for (std::size_t i = hash(key);; i = (i + 1) & (SLOTS - 1)) {
            if (slots_[i].position < 0) return -1;
            if (slots_[i].key == key) return slots_[i].position;
        }
    }
    // The first position given to a key stays.
    void insert(std::uint32_t key, int position) {
        for (std::size_t i = hash(key);; i = (i + 1) & (SLOTS - 1)) {
            if (slots_[i].position < 0) {
                slots_[i] = Slot{key, position};
                return;
            }
            if (slots_[i].key == key) return;
        }
    }

  private:
    static constexpr std::size_t SLOTS = 1024;  // at most a quarter full
    struct Slot {
        std::uint32_t key;
        int position;
    };
    static std::size_t hash(std::uint32_t key) { return (key * 2654435761u) >> 22; }
    std::array<Slot, SLOTS> slots_;
};

bool same_row(const cv::Mat& image, int y) {
    return y > 0 && std::memcmp(image.ptr(y), image.ptr(y - 1), image.cols * image.elemSize()) == 0;
}

// The picture's distinct keys in the order met, or no value past 256. Rows
// equal to the one above and runs of one colour (a dot's width) are skipped.
std::optional<std::vector<std::uint32_t>> distinct_keys(const cv::Mat& image) {
    const int cn = image.channels();
    std::vector<std::uint32_t> keys;
    KeyIndex seen;
    for (int y = 0; y < image.rows; ++y) {
        if (same_row(image, y)) continue;
        const uchar* p = image.ptr(y);
        std::uint32_t last = ~bgra_key(p, cn);
        for (int x = 0; x < image.cols; ++x, p += cn) {
            const std::uint32_t k = bgra_key(p, cn);
            if (k == last) continue;
            last = k;
            if (seen.find(k) >= 0) continue;
            if (keys.size() == 256) return std::nullopt;
            seen.insert(k, static_cast<int>(keys.size()));
            keys.push_back(k);
        }
    }
    return keys;
}

// The table of a picture written without a palette: entries that are not
// fully opaque first, so the tRNS chunk stops where they end.
std::vector<std::uint32_t> own_table(std::vector<std::uint32_t> keys) {
    std::stable_partition(keys.begin(), keys.end(), [](std::uint32_t k) { return !opaque(k); });
    return keys;
}

// The palette's colours in order (only those used, when all of them leave
// no room), then the other values; no value when an opaque colour is not in
// the palette or the entries would be more than 256.
std::optional<std::vector<std::uint32_t>> palette_table(const std::vector<std::uint32_t>& keys,
                                                        const Palette& palette) {
    KeyIndex in_palette;
    for (std::size_t i = 0; i < palette.colors.size(); ++i)
        in_palette.insert(bgra_key(palette.colors[i].val, 3), static_cast<int>(i));
    if (palette.colors.size() > 256) return std::nullopt;  // more than the index can hold
    std::vector<bool> used(palette.colors.size(), false);
    std::vector<std::uint32_t> others;
    for (std::uint32_t k : keys) {
        if (!opaque(k)) {
            others.push_back(k);
            continue;
        }
        const int i = in_palette.find(k);
        if (i < 0) return std::nullopt;
        used[static_cast<std::size_t>(i)] = true;
    }
    const bool all = palette.colors.size() + others.size() <= 256;
    std::vector<std::uint32_t> table;
    for (std::size_t i = 0; i < palette.colors.size(); ++i)
        if (all || used[i]) table.push_back(bgra_key(palette.colors[i].val, 3));
    table.insert(table.end(), others.begin(), others.end());
    if (table.size() > 256) return std::nullopt;
    return table;
}

void append_bytes(png_structp png, png_bytep data, std::size_t size) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void no_flush(png_structp) {}

// libpng reports through this and returns to the setjmp in write_png.
void on_png_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

int row_filter(PngCompression::Rows rows) {
    switch (rows) {
        case PngCompression::Rows::paeth:
            return PNG_FILTER_PAETH;
        case PngCompression::Rows::none:
            return PNG_FILTER_NONE;
        case PngCompression::Rows::adaptive:
            break;
    }
    return PNG_ALL_FILTERS;
}

int index_bits(std::size_t entries) {
    return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

// One row's table indices, one byte each (libpng packs them to the file's
// depth); runs of one colour are looked up once.
void index_row(const cv::Mat& image, int y, const KeyIndex& index, uchar* out) {
    const int cn = image.channels();
    const uchar* p = image.ptr(y);
    std::uint32_t last = ~bgra_key(p, cn);
    uchar position = 0;
    for (int x = 0; x < image.cols; ++x, p += cn) {
        const std::uint32_t k = bgra_key(p, cn);
        if (k != last) {
            last = k;
            position = static_cast<uchar>(index.find(k));
        }
        out[x] = position;
    }
}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter() {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
        if (png) info = png_create_info_struct(png);
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

// Writes the picture, indexed against `table` when one is given. Nothing
// with a destructor lives in this frame after setjmp, so libpng's longjmp
// out of an error leaves nothing behind.
bool write_png(const cv::Mat& image, const std::vector<std::uint32_t>* table,
               const PngCompression& how, PngWriter& w, std::vector<unsigned char>& out,
               std::vector<png_color>& colours, std::vector<png_byte>& alphas,
               std::vector<uchar>& indices, const KeyIndex& index) {
    png_structp png = w.png;
    png_infop info = w.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &out, append_bytes, no_flush);
    // Fewer, larger IDAT chunks.
    png_set_compression_buffer_size(png, 1 << 17);
    png_set_compression_level(png, how.level);
    png_set_compression_strategy(png, how.strategy);
    png_set_compression_mem_level(png, 9);
    const bool alpha = image.channels() == 4;
    if (table) {
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
                     static_cast<png_uint_32>(image.rows), index_bits(table->size()),
                     PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
        if (!alphas.empty())
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    } else {
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
                     static_cast<png_uint_32>(image.rows), 8,
                     alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    }
    png_write_info(png, info);
    if (table) {
        png_set_packing(png);
    } else {
        png_set_bgr(png);
    }
    const int others = row_filter(how.rows);
    for (int y = 0; y < image.rows; ++y) {
        const bool repeat = same_row(image, y);
        // The filters of the first row decide which buffers libpng keeps, so
        // "up" is among them there (on the first row it equals "none").
        png_set_filter(png, PNG_FILTER_TYPE_BASE,
                       y == 0   ? others | PNG_FILTER_UP
                       : repeat ? PNG_FILTER_UP
                                : others);
        if (table && !repeat) index_row(image, y, index, indices.data());
        png_write_row(png, table ? indices.data() : image.ptr(y));
    }
    png_write_end(png, info);
    return true;
}

std::vector<unsigned char> encode(const cv::Mat& image,
                                  const std::optional<std::vector<std::uint32_t>>& table,
                                  std::optional<PngCompression> choice) {
    const PngCompression how = choice.value_or(table ? INDEXED_PNG : TRUECOLOR_PNG);
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    std::vector<uchar> indices;
    KeyIndex index;
    if (table) {
        for (std::size_t i = 0; i < table->size(); ++i) {
            const std::uint32_t k = (*table)[i];
            colours.push_back(png_color{static_cast<png_byte>(k >> 16),
                                        static_cast<png_byte>(k >> 8), static_cast<png_byte>(k)});
            index.insert(k, static_cast<int>(i));
        }
        // tRNS up to the last entry that is not fully opaque.
        std::size_t last = table->size();
        while (last > 0 && opaque((*table)[last - 1])) --last;
        for (std::size_t i = 0; i < last; ++i)
            alphas.push_back(static_cast<png_byte>((*table)[i] >> 24));
        // A four-channel picture is read back with four, also when every
        // entry is opaque.
        if (alphas.empty() && image.channels() == 4) alphas.push_back(255);
        indices.resize(static_cast<std::size_t>(image.cols));
    }
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(image.total()) / 8 + 1024);
    PngWriter w;
    if (!w.info ||
        !write_png(image, table ? &*table : nullptr, how, w, out, colours, alphas, indices, index))
        CV_Error(cv::Error::StsError, "PNG encoding failed");
    return out;
}

bool own_writer_takes(const cv::Mat& image) {
    return image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 4) &&
           !image.empty();
}

}  // namespace

std::vector<unsigned char> encode_png(const cv::Mat& image, std::optional<PngCompression> how) {
    if (!own_writer_takes(image)) {
        // Grey and 16-bit pictures, which the program itself never makes.
        return ImageCodecs::shared().encode(".png", image);
    }
    auto keys = distinct_keys(image);
    if (keys) keys = own_table(std::move(*keys));
    return encode(image, keys, how);
}

std::vector<unsigned char> encode_png(const cv::Mat& image, const Palette& palette,
                                      std::optional<PngCompression> how) {
    CV_Assert(own_writer_takes(image));
    const auto keys = distinct_keys(image);
    if (!keys) return encode(image, std::nullopt, how);
    auto table = palette_table(*keys, palette);
    return encode(image, table ? table : own_table(*keys), how);
}

}  // namespace tilvane
