#include "support/test_certificate.h"

#include "support/program_runner.h"

#include <fstream>

namespace test_support {

bool make_test_certificate(std::filesystem::path const& folder, std::vector<std::string> const& dns_names)
{
    auto const at = [&](char const* name) { return (folder / name).string(); };
    std::string names = "IP:127.0.0.1";
    for (auto const& name : dns_names)
        names += ",DNS:" + name;
    std::ofstream(at("server.ext")) << "subjectAltName=" << names
                                    << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    auto openssl = [](std::string const& arguments) {
        return run_program({"/bin/sh", "-c", "exec /usr/bin/openssl " + arguments}).exit_code == 0;
    };
    auto const quoted = [&](char const* name) { return "'" + at(name) + "'"; };
    std::string const ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return openssl("req -x509" + ec + " -keyout " + quoted("ca.key") + " -out " + quoted("ca.pem") +
                   " -days 2 -subj '/CN=kelvo test CA' -addext basicConstraints=critical,CA:TRUE"
                   " -addext keyUsage=critical,keyCertSign,cRLSign") &&
           openssl("req" + ec + " -keyout " + quoted("server.key") + " -out " + quoted("server.csr") +
                   " -subj '/CN=kelvo test server'") &&
           openssl("x509 -req -in " + quoted("server.csr") + " -CA " + quoted("ca.pem") + " -CAkey " + quoted("ca.key") +
                   " -CAcreateserial -out " + quoted("server.pem") + " -days 2 -extfile " + quoted("server.ext"));
}

} // namespace test_support
