// SPDX-License-Identifier: GPL-3.0-or-later
// A GIF frame's colours: counting them, the colour tables written and the
// giflib colour map made from one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <gif_lib.h>

#include <opencv2/core.hpp>

namespace tilvane {

inline constexpr std::uint32_t NO_KEY = 0xFFFFFFFF;

// Colours as 0xRRGGBB from a BGR pixel.
inline std::uint32_t colour_key(const uchar* bgr) {
    return std::uint32_t(bgr[2]) << 16 | std::uint32_t(bgr[1]) << 8 | bgr[0];
}

inline int distance2(const cv::Vec3b& a, const uchar* b) {
    const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// No channel of `a` and `b` differs by more than `tolerance`.
inline bool close_enough(const uchar* a, const uchar* b, int tolerance) {
    return std::abs(a[0] - b[0]) <= tolerance && std::abs(a[1] - b[1]) <= tolerance &&
           std::abs(a[2] - b[2]) <= tolerance;
}

// Colour key -> number, open addressing; a frame's distinct colours.
class ColourCounts {
  public:
    ColourCounts() { reset(); }

    void reset() {
        keys_.assign(1024, NO_KEY);
        values_.assign(1024, 0);
        shift_ = 10;
        size_ = 0;
    }

    std::uint32_t& operator[](std::uint32_t key) {
        if ((size_ + 1) * 2 > keys_.size()) grow();
        size_t i = slot(key);
        if (keys_[i] == NO_KEY) {
            keys_[i] = key;
            values_[i] = 0;
            ++size_;
        }
        return values_[i];
    }

    const std::uint32_t* find(std::uint32_t key) const {
        const size_t i = slot(key);
        return keys_[i] == NO_KEY ? nullptr : &values_[i];
    }

    size_t size() const { return size_; }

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
        size_t i = (std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> (64 - shift_);
        while (keys_[i] != NO_KEY && keys_[i] != key) i = (i + 1) & mask;
        return i;
    }

    void grow() {
        std::vector<std::uint32_t> keys(keys_.size() * 2, NO_KEY), values(keys_.size() * 2);
        keys.swap(keys_);
        values.swap(values_);
        ++shift_;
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
    std::vector<cv::Vec3b> colors;
    int transparent = -1;
    ColourCounts index;

    void add(const cv::Vec3b& c) {
        index[std::uint32_t(c[2]) << 16 | std::uint32_t(c[1]) << 8 | c[0]] =
            static_cast<std::uint32_t>(colors.size());
        colors.push_back(c);
    }
    void add_transparent() {
        transparent = static_cast<int>(colors.size());
        colors.push_back({0, 0, 0});
    }
    int find(std::uint32_t key) const {
        const std::uint32_t* v = index.find(key);
        return v ? static_cast<int>(*v) : -1;
    }
    // Nearest opaque entry by squared RGB distance, and that distance.
    std::pair<int, int> nearest(std::uint32_t key) const;
};

// The table as a giflib colour map, padded to a power of two; the caller
// frees it with GifFreeMapObject. Throws GifError when out of memory.
ColorMapObject* make_map(const std::vector<cv::Vec3b>& table);

// Counts the colours of the opaque pixels of the BGRA `frame` in `r` that
// differ from `canvas` (when given) by more than `tolerance`. With `fit`,
// gives up (returns false) once the colours can fit neither it nor a table
// of their own.
bool count_opaque(const cv::Mat& frame, const cv::Rect& r, ColourCounts& counts,
                  const cv::Mat* canvas = nullptr, int tolerance = 0,
                  const ColourTable* fit = nullptr);

// Each counted colour's nearest entry into `remap`; returns the mean
// squared error per channel.
double map_colours(const ColourTable& table, const ColourCounts& counts, ColourCounts& remap);

}  // namespace tilvane
