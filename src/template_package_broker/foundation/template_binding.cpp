/*
 * Pairs the current identity with its template root, and later compares a fresh pair with the one
 * an operation kept. Both readers fetch the same two values and differ only in which they read
 * first, hence in whose error is returned when both would fail. The check keeps nothing between
 * calls: the caller passes in the pair it started with.
 */
#include "template_package_broker/foundation/template_binding.h"

#include "template_package_broker/foundation/broker_foundation.h"

namespace template_package_broker {

std::expected<TemplateBinding, std::string> current_template_binding()
{
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    auto root = current_template_root();
    if (!root)
        return std::unexpected(std::move(root.error()));
    return TemplateBinding { std::move(*identity), std::move(*root) };
}

std::expected<TemplateBinding, std::string> current_root_and_identity()
{
    auto root = current_template_root();
    if (!root)
        return std::unexpected(std::move(root.error()));
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    return TemplateBinding { std::move(*identity), std::move(*root) };
}

std::expected<void, std::string> check_template_binding(
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::filesystem::path const& root,
    std::string_view changed)
{
    auto const current = mcp_editable_config::current_template_maintenance_identity();
    if (!current)
        return std::unexpected(current.error());
    // A changed identity answers with the caller's text at once, so an error from reading the root
    // cannot mask it.
    if (*current != identity)
        return std::unexpected(std::string(changed));
    auto const current_root = current_template_root();
    if (!current_root)
        return std::unexpected(current_root.error());
    if (*current_root != root)
        return std::unexpected(std::string(changed));
    return {};
}

} // namespace template_package_broker
