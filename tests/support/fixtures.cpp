// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fixtures.hpp"

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <gif_lib.h>
#include <png.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace tilvane::testing {

namespace fs = std::filesystem;

// Builds the inputs the tests need: scratch folders, byte files, and PNG, GIF and JPEG images
// encoded from small descriptions. The PNG and GIF builders register a callback that appends to a
// local vector, so the whole file comes back as bytes without touching the disk; that vector is
// complete only once the encoder has been ended or closed. The folder constructor tries random
// names, and since create_directory returns false for a folder that exists, it adopts only one it
// made itself, and destruction removes nothing but that.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("tilvane-test-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    fs::remove_all(path_, ec);
}

void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open or write only sets the stream's state, so this one test catches both.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<unsigned char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators pass on each byte as it is, white space included; a file that cannot
    // be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

void png_write_to_vector(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

}  // namespace

std::vector<unsigned char> make_png(const PngSpec& layout) {
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where setjmp then returns non-zero and the
    // write struct is freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng write failed");
    }
    png_set_write_fn(png, &out, png_write_to_vector, nullptr);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    for (const auto& c : layout.palette) palette.push_back({c[0], c[1], c[2]});
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!layout.trns_alpha.empty())
        png_set_tRNS(png, info, layout.trns_alpha.data(),
                     static_cast<int>(layout.trns_alpha.size()), nullptr);
    if (layout.trns_colour) {
        // The colour type decides which fields libpng writes: grey images use gray, RGB images the
        // other three, so the first value goes to both.
        png_color_16 c{};
        c.gray = (*layout.trns_colour)[0];
        c.red = (*layout.trns_colour)[0];
        c.green = (*layout.trns_colour)[1];
        c.blue = (*layout.trns_colour)[2];
        png_set_tRNS(png, info, nullptr, 0, &c);
    }
    png_write_info(png, info);
    // Rows are packed to whole bytes: 10 pixels of 1-bit grey take 2 bytes, so 3 rows need exactly
    // 6.
    const size_t row_bytes = png_get_rowbytes(png, info);
    if (layout.samples.size() != row_bytes * layout.height)
        throw std::runtime_error("PNG sample count does not match the header");
    for (int y = 0; y < layout.height; ++y)
        png_write_row(png, const_cast<unsigned char*>(layout.samples.data() + row_bytes * y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

int gif_write_to_vector(GifFileType* gif, const GifByteType* data, int len) {
    auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
    out->insert(out->end(), data, data + len);
    return len;
}

ColorMapObject* color_map(const std::vector<Rgb>& colours) {
    if (colours.empty()) return nullptr;
    // A GIF colour table holds a power of two entries, at least 2, so 5 colours become 8 with
    // three black ones added.
    int n = 2;
    while (n < static_cast<int>(colours.size())) n *= 2;
    std::vector<GifColorType> c(static_cast<size_t>(n), GifColorType{0, 0, 0});
    for (size_t i = 0; i < colours.size(); ++i)
        c[i] = {colours[i][0], colours[i][1], colours[i][2]};
    return GifMakeMapObject(n, c.data());
}

}  // namespace

std::vector<unsigned char> make_gif(const GifSpec& layout) {
    std::vector<unsigned char> out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_write_to_vector, &err);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    // The version goes out with the screen descriptor, so it must be set first; graphics control
    // blocks belong to GIF89a.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = color_map(layout.global_palette);
    EGifPutScreenDesc(gif, layout.width, layout.height, 8, 0, global);
    GifFreeMapObject(global);
    for (const auto& f : layout.frames) {
        if (f.graphics_control) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = f.disposal;
            gcb.DelayTime = f.delay_cs;
            gcb.TransparentColor = f.transparent;
            GifByteType ext[4];
            EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        }
        ColorMapObject* local = color_map(f.local_palette);
        if (!local && gif->Image.ColorMap) {
            // giflib 5.2.1 drops (and leaks) the previous frame's table here.
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local);
        GifFreeMapObject(local);
        std::vector<int> order;
        // The encoder stores lines in the order they arrive, so interlaced rows are put in order
        // here: a height of 10 gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        if (f.interlace) {
            const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int r = start[p]; r < f.height; r += step[p]) order.push_back(r);
        } else {
            for (int r = 0; r < f.height; ++r) order.push_back(r);
        }
        for (int r : order)
            EGifPutLine(gif, const_cast<GifPixelType*>(f.indices.data() + r * f.width), f.width);
    }
    // Closing writes the trailer into out and frees the encoder, so out is returned only
    // afterwards.
    if (EGifCloseFile(gif, &err) == GIF_ERROR) throw std::runtime_error("EGifCloseFile failed");
    return out;
}

std::vector<unsigned char> make_jpeg_with_orientation(const cv::Mat& image, int orientation) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
    // APP1 "Exif": big-endian TIFF header, one IFD entry 0x0112 SHORT.
    const std::vector<unsigned char> tiff = {
        'M',  'M',  0, 42, 0, 0, 0, 8,  // header, IFD at offset 8
        0,    1,                        // one entry
        0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<unsigned char>(orientation),
        0,    0,    0, 0,  0, 0};  // no next IFD
    std::vector<unsigned char> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment length counts its own two bytes but not the marker: 36 bytes in all give 34,
    // stored high byte first.
    const size_t len = app1.size() - 2;
    app1[2] = static_cast<unsigned char>(len >> 8);
    app1[3] = static_cast<unsigned char>(len & 0xFF);
    // Offset 2 is just past the start-of-image marker, ahead of the segments OpenCV wrote.
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

cv::Mat photo_like(int width, int height, unsigned variant) {
    cv::Mat img(height, width, CV_8UC3);
    // The max calls avoid dividing by zero for a side of 1; a width of 5 gives 0, 63, 127, 191,
    // 255.
    for (int y = 0; y < height; ++y) {
        auto* p = img.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
            p[x] = cv::Vec3b(static_cast<uchar>((x * 255) / std::max(1, width - 1)),
                             static_cast<uchar>((y * 255) / std::max(1, height - 1)),
                             static_cast<uchar>(((x + y) * 3) & 255));
    }
    cv::Mat noise(height, width, CV_8UC3);
    // Seeding from variant makes the noise repeat; cv::add then clips its sums at 255 rather than
    // wrapping.
    cv::RNG rng(variant);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
    cv::add(img, noise, img);
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    return img;
}

}  // namespace tilvane::testing
