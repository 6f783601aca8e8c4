#include "support/nginx_server.h"

#include "support/file_text.h"
#include "support/wait_until.h"

#include <sstream>
#include <unistd.h>

namespace test_support {

static constexpr char NGINX_PROGRAM[] = "/usr/sbin/nginx";

std::expected<std::unique_ptr<NginxServer>, std::string> NginxServer::start(std::string const& locations)
{
    if (::access(NGINX_PROGRAM, X_OK) != 0)
        return std::unexpected(std::string("nginx is not installed"));
    std::unique_ptr<NginxServer> server(new NginxServer());
    auto const& dir = server->m_dir.path();
    std::filesystem::create_directories(server->root());
    std::string last_error;
    // NB: nginx cannot listen on port 0 and say which it got, so a free port is picked and taken again if lost.
    for (int tries = 0; tries < 5; ++tries) {
        auto port = free_loopback_port();
        if (!port)
            return std::unexpected(std::string("no free loopback port"));
        auto const at = [&](char const* name) { return (dir / name).string(); };
        std::ostringstream config;
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << at("nginx.pid") << ";\n"
               << "error_log " << at("error.log") << " info;\n"
               << "events { worker_connections 64; }\n"
               << "http {\n"
               << "  log_format ranges '$uri \"$http_range\" $status';\n"
               << "  access_log " << at("access.log") << " ranges;\n"
               << "  client_body_temp_path " << at("client-body") << ";\n"
               << "  proxy_temp_path " << at("proxy") << ";\n  fastcgi_temp_path " << at("fastcgi") << ";\n"
               << "  uwsgi_temp_path " << at("uwsgi") << ";\n  scgi_temp_path " << at("scgi") << ";\n"
               << "  default_type application/octet-stream;\n"
               << "  server {\n    listen 127.0.0.1:" << *port << ";\n    root " << server->root().string() << ";\n"
               << locations << "\n  }\n}\n";
        write_file(dir / "nginx.conf", config.str());
        server->m_program = BackgroundProgram::start(
            {NGINX_PROGRAM, "-p", dir.string(), "-c", at("nginx.conf"), "-e", at("error.log")}, dir / "nginx.out");
        if (!server->m_program)
            return std::unexpected(std::string("cannot start nginx"));
        server->m_port = *port;
        bool const up = wait_until([&] { return accepts_on(*port) || !server->m_program->running(); });
        if (up && server->m_program->running())
            return server;
        last_error = file_text(dir / "error.log") + server->m_program->output();
        server->m_program.reset();
    }
    return std::unexpected("nginx did not start: " + last_error);
}

std::vector<NginxServer::Logged> NginxServer::logged() const
{
    std::vector<Logged> lines;
    std::istringstream in(file_text(m_dir.path() / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
        auto const open = line.find(" \"");
        auto const close = line.rfind("\" ");
        if (open == std::string::npos || close == std::string::npos || close <= open)
            continue;
        auto range = line.substr(open + 2, close - open - 2);
        lines.push_back({line.substr(0, open), range.empty() || range == "-" ? "none" : range,
                         std::atoi(line.c_str() + close + 2)});
    }
    return lines;
}

std::vector<std::string> NginxServer::ranges_to(std::string const& uri) const
{
    std::vector<std::string> ranges;
    for (auto const& entry : logged()) {
        if (entry.uri == uri)
            ranges.push_back(entry.range);
    }
    return ranges;
}

std::vector<int> NginxServer::statuses_to(std::string const& uri) const
{
    std::vector<int> statuses;
    for (auto const& entry : logged()) {
        if (entry.uri == uri)
            statuses.push_back(entry.status);
    }
    return statuses;
}

} // namespace test_support
