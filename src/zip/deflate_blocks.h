// How an entry's data is deflated: in blocks of DEFLATE_BLOCK_BYTES by position (block k holds bytes k*B up to
// (k+1)*B, the last block the rest), each a deflate stream of its own primed with the 32 KiB before it as its
// dictionary and ended with a sync flush, the last one with the stream's end. A block ends only once a byte past it
// exists, so an entry of at most one block is plain zlib output. The blocks of an entry can thus be deflated apart,
// on several threads, and joined in order into the very bytes the writer's own stream gives, whatever the number of
// threads; their CRCs join with crc32_join.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

inline constexpr std::size_t DEFLATE_BLOCK_BYTES = 1024 * 1024;
inline constexpr std::size_t DEFLATE_DICTIONARY_BYTES = 32 * 1024; // deflate's window

// The CRC-32 of two pieces in a row, from each piece's CRC and the second's size.
std::uint32_t crc32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

} // namespace zip
