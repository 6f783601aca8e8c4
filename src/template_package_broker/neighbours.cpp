/*
 * Gives package verification its connector and hashing services: the connector functions ignore
 * their arguments and return fixed answers, while hashing is forwarded to the import guards.
 */
#include "template_package_broker/neighbours.h"

#include "support/str_cat.h"
#include "support/utf8.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/package_errors.h"

namespace template_package_broker {

std::expected<void, std::string> verify_native_connector(
    shell::AppHandle&, std::filesystem::path const&, std::string const&)
{
    // Fails for every package file, whatever its digest, so no caller can take a connector as
    // verified.
    return std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE));
}

std::expected<void, std::string> accept_template_connector_packages_for(
    shell::AppHandle&, std::filesystem::path const&, bool, std::optional<std::string_view>)
{
    return {};
}

std::expected<std::optional<std::string>, std::string> read_connector_description(
    std::filesystem::path const&, std::string_view)
{
    // An empty optional inside a success: callers see "no description", not an error.
    return std::optional<std::string>();
}

std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap)
{
    // The `cap` and any error pass through unchanged.
    return import_transaction::hash_regular(path, cap);
}

} // namespace template_package_broker

namespace template_package_broker::connector_checks {

void after_commit(shell::AppHandle&, std::string_view, std::string_view, std::string_view) { }

} // namespace template_package_broker::connector_checks
