// SPDX-License-Identifier: GPL-3.0-or-later
// LZW compression of a GIF frame's colour indices into its data sub-blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilvane {

// The smallest LZW code size a GIF frame with `table_size` colours may
// name (at least 2, as the format asks).
int lzw_min_code_size(size_t table_size);

// The greedy longest match of giflib's encoder with one twist: where a
// pixel may take either of two indices (stay as shown through the
// transparent index, or the colour shown there), the match takes whichever
// continues the string, so runs grow across them. One encoder serves a
// whole file: each frame starts a fresh string table in the same memory.
class LzwEncoder {
  public:
    LzwEncoder();

    // Appends the `total` indices' codes to `out` as sub-blocks, each with
    // its length byte first (no terminating empty block). `alt` holds each
    // pixel's other index or -1; the indices written are handed back in
    // `indices`.
    void encode(unsigned char* indices, const std::int16_t* alt, size_t total, int min_code_size,
                std::vector<unsigned char>& out);

  private:
    void reset();
    int lookup(int prefix, int pixel) const;
    void add(int prefix, int pixel);
    void emit(int code);
    void byte(unsigned char b);
    void flush_block();

    std::vector<std::uint32_t> table_;
    std::vector<unsigned char>* out_ = nullptr;
    int clear_ = 0, eoi_ = 0, min_size_ = 2, next_code_ = 0, code_size_ = 3;
    std::uint32_t bits_ = 0;
    int nbits_ = 0;
    unsigned char block_[256]{};
    int block_len_ = 0;
};

}  // namespace tilvane
