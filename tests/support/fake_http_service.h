// Runs tests/fakes/fake_http_service.mjs as a Node child and talks to it over its standard streams: ports, the CA
// file of its HTTPS side, scripted replies and the requests it recorded. Every wait has a deadline; the child is
// killed when the object goes. One thread at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

// The first value of a header of a recorded request (names compared without ASCII case), or nothing.
std::optional<std::string> recorded_header(nlohmann::json const& request, std::string_view name);

class FakeHttpService {
public:
    enum class Tls { Off, On };

    // Nothing when node cannot start or does not report ready within the deadline.
    static std::unique_ptr<FakeHttpService> start(Tls tls = Tls::Off, std::string const& extra_arg = {});
    // A fake built on this one, by its file name in tests/fakes/ ("fake_identity_service.mjs").
    static std::unique_ptr<FakeHttpService> start_fake(std::string_view fake_file, Tls tls = Tls::Off,
                                                       std::string const& extra_arg = {});
    ~FakeHttpService();

    std::uint16_t http_port() const { return m_http_port; }
    std::uint16_t https_port() const { return m_https_port; }
    std::string const& ca_file() const { return m_ca_file; }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(m_http_port); }
    std::string https_base() const { return "https://127.0.0.1:" + std::to_string(m_https_port); }

    // Queues replies (a JSON array of reply objects) for method and path.
    void script(std::string_view method, std::string_view path, nlohmann::json replies);
    // The requests recorded so far, in arrival order.
    nlohmann::json requests();
    // Forgets the recorded requests and every scripted reply.
    void clear();
    // The recorded requests whose path (without the query) is `path`, in arrival order.
    std::vector<nlohmann::json> requests_to(std::string_view path);

private:
    FakeHttpService() = default;
    nlohmann::json command(nlohmann::json const& line);
    std::string read_line(std::chrono::milliseconds deadline);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::uint16_t m_http_port = 0;
    std::uint16_t m_https_port = 0;
    std::string m_ca_file;
};

} // namespace test_support
