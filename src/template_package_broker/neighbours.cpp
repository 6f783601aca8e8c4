#include "template_package_broker/neighbours.h"

#include "support/str_cat.h"
#include "support/utf8.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/package_errors.h"

namespace template_package_broker {

std::optional<std::string> existing_skill_digest(std::filesystem::path const& skill_dir, SkillProofs const* proofs)
{
    if (!proofs)
        return std::nullopt;
    auto const name = skill_dir.filename().native();
    if (!utf8::is_valid(name))
        return std::nullopt;
    auto const found = proofs->find(name);
    if (found == proofs->end())
        return std::nullopt;
    return found->second;
}

std::expected<void, std::string> verify_native_skill_with_digest(shell::AppHandle&, std::filesystem::path const&,
    std::string const&, std::string const&, std::vector<std::string> const&, std::optional<std::string> const&)
{
    return std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE));
}

std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit)
{
    return str_cat(SKILL_RESOURCES_INVALID, ":", object, ":", actual, ":", limit);
}

std::expected<void, std::string> validate_native_skill_tree_preserving(
    std::filesystem::path const&, std::optional<std::string> const&)
{
    return {};
}

std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap)
{
    return import_transaction::hash_regular(path, cap);
}

} // namespace template_package_broker

namespace template_package_broker::capacity {

std::string with_skill_name(std::string error, std::string_view) { return error; }

} // namespace template_package_broker::capacity

namespace template_package_broker::skill_reference {

bool is_reference_error(std::string_view) { return false; }

} // namespace template_package_broker::skill_reference
