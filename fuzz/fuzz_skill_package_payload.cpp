// A marketplace reply for a shared skill package: whatever the checks accept is exactly as long as declared,
// within the package limit, and has the declared SHA-256; everything else is refused with a download code.
#include "fuzz_check.h"

#include "gateway/commands/skill_package_download.h"
#include "support/sha256.h"
#include "support/strict_json.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const parsed = strict_json::parse_outside(fuzz_check::text_of(data, size));
    if (!parsed)
        return 0;
    Json const& payload = *parsed;
    auto const bytes = gateway_commands::checked_skill_package_bytes(payload);
    if (!bytes) {
        FUZZ_CHECK(bytes.error().starts_with("skill.download."));
        return 0;
    }
    FUZZ_CHECK(payload["size_bytes"].get<std::uint64_t>() == bytes->size());
    FUZZ_CHECK(bytes->size() <= 20'971'520);
    std::string digest = payload["archive_digest"].get<std::string>();
    for (char& c : digest)
        c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(digest.find(sha256::sha256_hex(*bytes)) != std::string::npos);
    return 0;
}
