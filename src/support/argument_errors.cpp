#include "support/argument_errors.h"

#include "support/str_cat.h"

namespace argument_errors {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason)
{
    return str_cat("invalid args `", key, "` for command `", command, "`: ", reason);
}

std::string missing_required_key(std::string_view command, std::string_view key)
{
    return str_cat("command ", command, " missing required key ", key);
}

std::string bytes_payload(std::string_view command, std::string_view key)
{
    return str_cat("command ", command, " expected a value for key ", key, " but the IPC call used a bytes payload");
}

static std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return str_cat("boolean `", value.get<bool>(), "`");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return str_cat("integer `", value.dump(), "`");
    case Json::value_t::number_float:
        return str_cat("floating point `", value.dump(), "`");
    case Json::value_t::string:
        return str_cat("string ", value.dump());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "unknown value";
    }
}

std::string invalid_type(Json const& found, std::string_view expected)
{
    return str_cat("invalid type: ", describe(found), ", expected ", expected);
}

std::string invalid_value(Json const& found, std::string_view expected)
{
    return str_cat("invalid value: ", describe(found), ", expected ", expected);
}

std::string invalid_length(std::size_t length, std::string_view expected)
{
    return str_cat("invalid length ", length, ", expected ", expected);
}

std::string unknown_variant(std::string_view found, std::span<std::string_view const> choices)
{
    std::string out = str_cat("unknown variant `", found, "`, expected ");
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0)
            out += i + 1 == choices.size() ? " or " : ", ";
        out += str_cat("`", choices[i], "`");
    }
    return out;
}

std::string missing_field(std::string_view field) { return str_cat("missing field `", field, "`"); }

std::string duplicate_field(std::string_view field) { return str_cat("duplicate field `", field, "`"); }

std::string command_not_found(std::string_view command) { return str_cat("Command ", command, " not found"); }

} // namespace argument_errors
