// Text that only grows, kept in blocks that never move: the bytes written stay
// where they are, so a reader of an earlier length shares them while the
// writer goes on appending, and growing never copies what is there. A block
// holds whole UTF-8 characters only, so each block can be escaped on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velantrine::server::local {

class GrowingText {
public:
    static constexpr std::size_t kFirstBlock = 4096;
    static constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

    void append(std::string_view piece) {
        std::lock_guard lock(mutex_);
        while (!piece.empty()) {
            if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) add_block();
            Block& block = blocks_.back();
            std::size_t take = std::min(piece.size(), block.capacity - block.used);
            // Never part of a character: the rest starts the next block.
            while (take < piece.size() && take > 0 && (static_cast<unsigned char>(piece[take]) & 0xC0) == 0x80) --take;
            if (take == 0) {
                add_block();
                continue;
            }
            std::memcpy(block.bytes.get() + block.used, piece.data(), take);
            block.used += take;
            size_ += take;
            piece.remove_prefix(take);
        }
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return size_;
    }

    // The first `length` bytes (at most what there is), block by block. The
    // views stay valid as long as this text lives.
    std::vector<std::string_view> pieces(std::size_t length) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string_view> out;
        for (const Block& block : blocks_) {
            if (length == 0) break;
            const std::size_t n = std::min(length, block.used);
            out.emplace_back(block.bytes.get(), n);
            length -= n;
        }
        return out;
    }

    std::string copy(std::size_t length) const {
        const auto parts = pieces(length);
        std::size_t total = 0;
        for (const auto part : parts) total += part.size();
        std::string out;
        out.reserve(total);
        for (const auto part : parts) out.append(part);
        return out;
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0;
        std::size_t capacity = 0;
    };
    // Each block as large as the text so far, within bounds: the slack stays
    // under one large block.
    void add_block() {
        const std::size_t capacity = std::clamp(size_, kFirstBlock, kLargestBlock);
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
    }

    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace velantrine::server::local
