#include "auth/corvenath/command_arguments.h"

namespace auth_corvenath {

std::optional<std::string> optional_text(CommandContext const& context, std::string_view key)
{
    return context.get_optional<std::string>(key);
}

std::optional<std::string> base_of(CommandContext const& context) { return optional_text(context, "corvenathAuthBase"); }

std::optional<std::string> execution_id_of(CommandContext const& context)
{
    return optional_text(context, "executionId");
}

std::optional<ForwardedHeaders> headers_of(CommandContext const& context)
{
    auto const& headers = context.value("headers");
    if (!headers.is_object())
        return std::nullopt;
    ForwardedHeaders forwarded;
    for (auto const& [name, value] : headers.items())
        forwarded.emplace(name, value.get<std::string>());
    return forwarded;
}

} // namespace auth_corvenath
