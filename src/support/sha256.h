// SHA-256 digests through the crypto library (which uses the processor's SHA instructions where present).
// A Sha256 object belongs to one thread at a time; the free functions may be called from any thread.
#pragma once

#include "support/system_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sha256 {

inline constexpr std::size_t DIGEST_SIZE = 32;
using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

// A digest fed in pieces. After finish() the object starts over, ready for a new input. A moved-from object may
// only be assigned to or destroyed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<std::uint8_t const> bytes);
    void update(std::string_view bytes);
    [[nodiscard]] Digest finish();
    [[nodiscard]] std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The lower-case hex digest of the bytes.
[[nodiscard]] std::string sha256_hex(std::span<std::uint8_t const> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The lower-case hex digest of the rest of an open file's contents, read in 1 MiB blocks.
[[nodiscard]] std::expected<std::string, SystemError> sha256_fd_hex(int fd);

} // namespace sha256
