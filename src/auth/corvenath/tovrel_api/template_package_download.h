// One template package archive from the usage service into memory: a GET on an admitted template path, the body
// streamed under the package size limit (checked on the declared Content-Length and again while reading) and the
// bytes held against the expected SHA-256. Nothing is written to disk. Blocks the calling thread; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/tovrel_api/request_rules.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace auth_corvenath {

inline constexpr std::uint64_t TEMPLATE_PACKAGE_SIZE_LIMIT = 104'857'600;

struct TemplatePackageDownload {
    std::string token = {};
    std::string path = {};
    std::string expected_sha256 = {};
    std::optional<std::string> base = {};
    std::optional<std::string> execution_id = {};
    std::optional<ForwardedHeaders> headers = {};
};

// The archive's bytes (1 to 104,857,600). Errors: "invalid Tovrel template package install request" (nothing
// sent), the transport's texts, "template.package.total_size_exceeded", "read Tovrel template package failed",
// "template.package.digest_mismatch".
[[nodiscard]] std::expected<std::string, std::string>
download_template_package_bytes(TemplatePackageDownload request, TovrelRequestRules const& rules);

} // namespace auth_corvenath
