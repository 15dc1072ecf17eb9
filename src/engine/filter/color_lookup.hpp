// SPDX-License-Identifier: GPL-3.0-or-later
// The nearest palette colour of any 24-bit colour by perceptual distance
// (OKLab or CIEDE2000, chosen per palette), through a table built once per
// palette. Toolkit-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/filter/palette.hpp"

namespace tilvane {

struct Oklab {
    float l, a, b;
};

// OKLab of an 8-bit sRGB colour given as BGR.
Oklab to_oklab(cv::Vec3b bgr);

// How a colour is compared with a palette's colours. OKLab distance keeps
// lightness best, which is all that a palette of one hue (a grey ramp, the
// Game Boy's greens) can give; on a palette of many hues it may take a
// colour of another hue that is nearer in lightness (greens turn grey-blue),
// which CIEDE2000 avoids by weighing hue against chroma.
enum class ColorMetric { oklab, ciede2000 };

// CIEDE2000 for palettes whose colours spread over hues: their OKLab hues,
// each weighted by its chroma, do not mostly point one way. OKLab for the
// others and for palettes of (nearly) greys only.
ColorMetric palette_metric(const std::vector<cv::Vec3b>& colors);

// Safe to share between threads once constructed.
class PaletteLookup {
  public:
    // `colors` holds 1..256 BGR entries. In OKLab, construction decides
    // every box of 8x8x8 colours that has one nearest colour; the others are
    // resolved on first use. By CIEDE2000, whose bounds are too loose to
    // decide boxes ahead, each bin of 4x4x4 colours takes the colour nearest
    // to its centre, decided on first use. Either way the cost follows the
    // colours a picture holds. See palette_lookup() for a shared one.
    explicit PaletteLookup(std::vector<cv::Vec3b> colors, ColorMetric metric = ColorMetric::oklab);
    ~PaletteLookup();
    PaletteLookup(const PaletteLookup&) = delete;
    PaletteLookup& operator=(const PaletteLookup&) = delete;

    // Index of the nearest colour by metric() (by CIEDE2000, to the centre
    // of the colour's bin); ties go to the lower index.
    int nearest(uchar b, uchar g, uchar r) const {
        if (bins_) {
            const std::uint16_t bin =
                bins_[(r >> 2) << 12 | (g >> 2) << 6 | (b >> 2)].load(std::memory_order_relaxed);
            if (bin & DECIDED) return static_cast<int>(bin & 0xFF);
            return nearest_in_undecided_bin(b, g, r);
        }
        const std::uint32_t box =
            boxes_[(r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)].load(std::memory_order_acquire);
        if (box & UNIFORM) return static_cast<int>(box & 0xFF);
        if (box & UNFILLED) return nearest_in_unfilled_box(box & ~UNFILLED, b, g, r);
        // A filled box: the few colours that occur in it, then one code of
        // 1, 2, 4 or 8 bits per colour of the box.
        const unsigned shift = box >> OFFSET_BITS;
        const std::uint8_t* block = pool_.get() + (box & OFFSET_MASK);
        const unsigned at = ((r & 7u) << 6 | (g & 7u) << 3 | (b & 7u)) << shift;
        const unsigned code =
            (block[CODE_TABLE_SIZE[shift] + (at >> 3)] >> (at & 7)) & ((1u << (1u << shift)) - 1);
        return block[code];
    }
    const std::vector<cv::Vec3b>& colors() const { return colors_; }
    ColorMetric metric() const { return metric_; }
    // A typical distance between neighbouring palette colours, per channel,
    // in 8-bit units: the spread of ordered dithering.
    int spread() const { return spread_; }

  private:
    class Builder;
    // A box's entry: one index for all its colours (UNIFORM set); the number
    // of an open box (UNFILLED set) until its codes are written on first
    // use; then the offset of its codes in the pool, with log2 of the code
    // width above OFFSET_BITS.
    static constexpr std::uint32_t UNIFORM = 0x80000000u;
    static constexpr std::uint32_t UNFILLED = 0x40000000u;
    static constexpr int OFFSET_BITS = 28;
    static constexpr std::uint32_t OFFSET_MASK = (1u << OFFSET_BITS) - 1;
    // Room for the palette indices that codes of each width can name.
    static constexpr unsigned CODE_TABLE_SIZE[4] = {2, 4, 16, 256};

    int nearest_in_unfilled_box(std::uint32_t open, uchar b, uchar g, uchar r) const;

    // CIEDE2000: a bin's entry is 0 until it is decided, then its index
    // with DECIDED set. Any thread may decide a bin; all write the same.
    static constexpr std::uint16_t DECIDED = 0x100;
    static constexpr size_t BINS = 64 * 64 * 64;
    int nearest_in_undecided_bin(uchar b, uchar g, uchar r) const;

    std::vector<cv::Vec3b> colors_;
    std::vector<std::array<float, 3>> labs_;
    std::vector<std::array<double, 3>> bound_labs_;
    ColorMetric metric_ = ColorMetric::oklab;
    std::vector<std::array<double, 3>> cielabs_;  // CIELAB, for CIEDE2000
    // CIEDE2000's table: one entry per bin of 4x4x4 colours (6 bits a
    // channel), each bin taking its centre's nearest colour.
    std::unique_ptr<std::atomic<std::uint16_t>[]> bins_;
    // An entry is replaced only after what it points to is written, so a
    // reader that sees it sees the codes.
    std::unique_ptr<std::atomic<std::uint32_t>[]> boxes_;
    // Per open box: its first colour (r, g, b) and its candidate colours.
    struct OpenBox {
        std::uint8_t r, g, b;
        std::uint32_t first, count;
    };
    std::vector<OpenBox> open_;
    std::vector<std::uint8_t> candidates_;
    std::unique_ptr<std::atomic<bool>[]> claimed_;
    // Codes of filled boxes, in the order they were first used (so that
    // boxes used together lie together); room for the widest codes of every
    // open box is reserved, but pages never written are never touched.
    std::unique_ptr<std::uint8_t[]> pool_;
    mutable std::atomic<size_t> pool_used_{0};
    int spread_ = 0;
};

// The lookup of a palette's colours, built on first use and kept for the
// palettes used most recently, so that the frames of a clip share one.
// Thread-safe.
std::shared_ptr<const PaletteLookup> palette_lookup(const Palette& palette);

}  // namespace tilvane
