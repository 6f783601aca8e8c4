#include "support/sha256.h"

#include "support/hex.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace sha256 {

namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 1024 * 1024;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// NB: Starting a digest fails only when memory runs out or the crypto library lacks SHA-256; neither is
// something a caller could recover from, so the program stops with a message.
[[noreturn]] void digest_unavailable(char const* step)
{
    std::fprintf(stderr, "SHA-256 is unavailable: %s failed\n", step);
    std::abort();
}

// NB: Fetched once: EVP_sha256() makes every start look the algorithm up in the library's provider store again,
// under a lock that threads hashing many small files side by side would wait on.
EVP_MD const* sha256_method()
{
    static EVP_MD const* const method = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!fetched)
            digest_unavailable("EVP_MD_fetch");
        return fetched;
    }();
    return method;
}

void start_digest(EVP_MD_CTX* context)
{
    if (EVP_DigestInit_ex2(context, sha256_method(), nullptr) != 1)
        digest_unavailable("EVP_DigestInit_ex2");
}

} // namespace

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> digest;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    m_context->digest.reset(EVP_MD_CTX_new());
    if (!m_context->digest)
        digest_unavailable("EVP_MD_CTX_new");
    start_digest(m_context->digest.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<std::uint8_t const> bytes)
{
    if (bytes.empty())
        return;
    if (EVP_DigestUpdate(m_context->digest.get(), bytes.data(), bytes.size()) != 1)
        digest_unavailable("EVP_DigestUpdate");
}

void Sha256::update(std::string_view bytes)
{
    update(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

Digest Sha256::finish()
{
    Digest digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->digest.get(), digest.data(), &length) != 1 || length != DIGEST_SIZE)
        digest_unavailable("EVP_DigestFinal_ex");
    start_digest(m_context->digest.get());
    return digest;
}

std::string Sha256::finish_hex()
{
    auto const digest = finish();
    return hex::to_lower_hex(digest);
}

std::string sha256_hex(std::span<std::uint8_t const> bytes)
{
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

std::expected<std::string, SystemError> sha256_fd_hex(int fd)
{
    Sha256 digest;
    std::vector<std::uint8_t> block(FILE_BLOCK_SIZE);
    for (;;) {
        ssize_t const got = ::read(fd, block.data(), block.size());
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError { "read", errno });
        }
        digest.update(std::span(block.data(), static_cast<std::size_t>(got)));
    }
    return digest.finish_hex();
}

} // namespace sha256
