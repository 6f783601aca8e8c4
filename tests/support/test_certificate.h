// A throw-away CA and a server certificate for the given host names, made with the openssl CLI into `folder` as
// ca.pem, server.key and server.pem (the layout fake_http_service.mjs reads with --tls-dir=). False when openssl
// failed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

[[nodiscard]] bool make_test_certificate(std::filesystem::path const& folder, std::vector<std::string> const& dns_names);

} // namespace test_support
