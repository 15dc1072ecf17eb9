// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/gif/lzw_encoder.hpp"

#include <algorithm>

namespace tilvane {

namespace {

constexpr int MAX_CODES = 4096;
constexpr size_t HASH_SIZE = 16384;
constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

// The string table as a small hash (it stays in cache): prefix code and
// pixel in the upper 20 bits of an entry, the string's code in the lower 12.
size_t slot_of(std::uint32_t key) {
    return (key * 2654435761u >> 18) & (HASH_SIZE - 1);
}

}  // namespace

int lzw_min_code_size(size_t table_size) {
    int bits = 1;
    while ((size_t{1} << bits) < table_size) ++bits;
    return std::max(bits, 2);
}

LzwEncoder::LzwEncoder() : table_(HASH_SIZE, EMPTY) {}

void LzwEncoder::encode(unsigned char* indices, const std::int16_t* alt, size_t total,
                        int min_code_size, std::vector<unsigned char>& out) {
    out_ = &out;
    bits_ = 0;
    nbits_ = 0;
    block_len_ = 0;
    clear_ = 1 << min_code_size;
    eoi_ = clear_ + 1;
    min_size_ = min_code_size;
    reset();
    emit(clear_);
    int cur = indices[0];
    for (size_t i = 1; i < total; ++i) {
        int next = lookup(cur, indices[i]);
        if (next < 0 && alt[i] >= 0 && (next = lookup(cur, alt[i])) >= 0)
            indices[i] = static_cast<unsigned char>(alt[i]);
        if (next >= 0) {
            cur = next;
            continue;
        }
        emit(cur);
        // A full table starts over, as giflib's encoder does.
        if (next_code_ >= MAX_CODES - 1) {
            emit(clear_);
            reset();
        } else {
            add(cur, indices[i]);
        }
        cur = indices[i];
    }
    emit(cur);
    emit(eoi_);
    if (nbits_ > 0) byte(static_cast<unsigned char>(bits_ & 0xFF));
    if (block_len_ > 0) flush_block();
    out_ = nullptr;
}

void LzwEncoder::reset() {
    std::fill(table_.begin(), table_.end(), EMPTY);
    next_code_ = eoi_ + 1;
    code_size_ = min_size_ + 1;
}

int LzwEncoder::lookup(int prefix, int pixel) const {
    const std::uint32_t key = std::uint32_t(prefix) << 8 | std::uint32_t(pixel);
    for (size_t i = slot_of(key);; i = (i + 1) & (HASH_SIZE - 1)) {
        const std::uint32_t v = table_[i];
        if (v == EMPTY) return -1;
        if ((v >> 12) == key) return static_cast<int>(v & 0xFFF);
    }
}

void LzwEncoder::add(int prefix, int pixel) {
    const std::uint32_t key = std::uint32_t(prefix) << 8 | std::uint32_t(pixel);
    size_t i = slot_of(key);
    while (table_[i] != EMPTY) i = (i + 1) & (HASH_SIZE - 1);
    table_[i] = key << 12 | std::uint32_t(next_code_++);
}

// Writes a code, then widens the codes as giflib's encoder does, so every
// decoder agrees on the width of the next one.
void LzwEncoder::emit(int code) {
    bits_ |= std::uint32_t(code) << nbits_;
    nbits_ += code_size_;
    while (nbits_ >= 8) {
        byte(static_cast<unsigned char>(bits_ & 0xFF));
        bits_ >>= 8;
        nbits_ -= 8;
    }
    if (next_code_ >= (1 << code_size_) && code_size_ < 12) ++code_size_;
}

void LzwEncoder::byte(unsigned char b) {
    block_[1 + block_len_++] = b;
    if (block_len_ == 255) flush_block();
}

void LzwEncoder::flush_block() {
    block_[0] = static_cast<unsigned char>(block_len_);
    out_->insert(out_->end(), block_, block_ + block_len_ + 1);
    block_len_ = 0;
}

}  // namespace tilvane
