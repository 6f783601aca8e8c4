// Private to template_package_broker/: the first failed field read of a record, for readers that read every field
// and then report the first reason in declared order.
#pragma once

#include <optional>
#include <string>

namespace template_package_broker {

template <class... Results>
[[nodiscard]] std::optional<std::string> first_field_error(Results const&... results)
{
    std::optional<std::string> error;
    ((error = error ? error : (results ? std::nullopt : std::optional<std::string>(results.error()))), ...);
    return error;
}

} // namespace template_package_broker
