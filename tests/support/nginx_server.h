// A real nginx (Debian's nginx-light) on 127.0.0.1 for tests, serving static files from its own folder: started
// in the foreground as the current user with a configuration written into a temporary folder (pid file, logs and
// temporary paths all inside it), stopped when the object goes. Its access log records each request's method,
// path, Range header and status. One thread at a time.
#pragma once

#include "support/background_program.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class NginxServer {
public:
    // `locations`: nginx configuration placed inside the server block (location blocks). The error says why
    // nginx could not start; "nginx is not installed" when the program is missing.
    static std::expected<std::unique_ptr<NginxServer>, std::string> start(std::string const& locations = {});

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Files served under base() + "/" + relative.
    std::filesystem::path root() const { return m_dir.path() / "www"; }
    // The Range header of each request to `uri` so far ("none" without one), in order.
    std::vector<std::string> ranges_to(std::string const& uri) const;
    // The statuses of the requests to `uri` so far, in order.
    std::vector<int> statuses_to(std::string const& uri) const;

private:
    NginxServer() = default;
    struct Logged {
        std::string uri;
        std::string range;
        int status = 0;
    };
    std::vector<Logged> logged() const;

    TempDir m_dir{"kelvo-nginx"};
    std::uint16_t m_port = 0;
    std::unique_ptr<BackgroundProgram> m_program;
};

// The message a test skips with when nginx is not there.
inline constexpr char NGINX_MISSING[] = "nginx is not installed (Debian package nginx-light, listed in "
                                        "scripts/debian-packages.txt); this test needs a real server";

} // namespace test_support
