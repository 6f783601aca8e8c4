/*
 * Streams a compressed buffer through two fixed staging arrays into a growing output vector. Each
 * pass refills the input stage if it is empty, runs the decoder once, appends what it produced and
 * then acts on the result code. The bytes are returned only if the decoder reports the end exactly
 * where the input ends.
 */
#include "core/context/brotli_decode.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace app_context {

namespace {

// Both staging buffers are this size, so a request never holds more than the output plus 8 KiB.
constexpr std::size_t STAGING_SIZE = 4096;

// Lets unique_ptr release the decoder on every return path, including the early failures.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> output;
    // Only a starting capacity; the decoded size is not known here and the vector grows as needed.
    output.reserve(stream.size());
    std::array<std::uint8_t, STAGING_SIZE> input_stage {};
    std::array<std::uint8_t, STAGING_SIZE> output_stage {};

    std::size_t consumed = 0;
    std::size_t available_in = 0;
    std::uint8_t const* next_in = input_stage.data();
    for (;;) {
        // Refills only when the decoder has used up the stage, since next_in points into it and
        // overwriting would lose unread bytes. A stream of 10000 bytes arrives as chunks of 4096,
        // 4096 and 1808.
        if (available_in == 0 && consumed < stream.size()) {
            std::size_t const chunk = std::min(STAGING_SIZE, stream.size() - consumed);
            std::copy_n(stream.data() + consumed, chunk, input_stage.data());
            consumed += chunk;
            available_in = chunk;
            next_in = input_stage.data();
        }
        std::size_t available_out = output_stage.size();
        std::uint8_t* next_out = output_stage.data();
        BrotliDecoderResult const result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Must come before the switch, because the last bytes can arrive in the same call that
        // reports success. The decoder advanced next_out past what it wrote, so the range may be
        // empty.
        output.insert(output.end(), output_stage.data(), next_out);

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // NB: Bytes after the end of the stream mean the stored entry is not what the build wrote.
            if (available_in != 0 || consumed != stream.size())
                return std::nullopt;
            return output;
        // There may still be unread input; the next pass offers an empty output stage and leaves
        // that input in place.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The decoder wants more but nothing is left, so the stream is cut short. An empty
            // stream also ends here on the first pass.
            if (consumed == stream.size())
                return std::nullopt;
            continue;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

} // namespace app_context
