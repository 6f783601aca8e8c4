/*
 * Turns optional inputs into JSON members under one shared idea of blank, which trimmed_non_blank
 * defines for the optional, required and list routines alike. Changing that routine therefore
 * changes what several frame builders omit or refuse.
 */
#include "gateway/client/frame_params.h"

#include "support/str_cat.h"
#include "support/unicode_trim.h"

namespace gateway_client {

void insert_optional_string(Json& target, std::string_view key, std::optional<std::string_view> value)
{
    // A skipped value does not erase the key: whatever the target already held under it stays.
    auto const trimmed = trimmed_non_blank(value);
    if (!trimmed)
        return;
    target[std::string(key)] = std::string(*trimmed);
}

void insert_optional_value(Json& target, std::string_view key, std::optional<Json> value)
{
    // Only absence and null are skipped; false, 0, "" and {} are still inserted.
    if (!value || value->is_null())
        return;
    target[std::string(key)] = std::move(*value);
}

std::expected<std::string, std::string> normalize_required_string(std::string_view label,
                                                                  std::optional<std::string_view> value)
{
    if (auto const trimmed = trimmed_non_blank(value))
        return std::string(*trimmed);
    return std::unexpected(str_cat(label, " must be a non-empty string"));
}

bool copy_object_field(Json& target, Json const& source, std::string_view key)
{
    if (!source.is_object())
        return false;
    auto const found = source.find(key);
    if (found == source.end() || !found->is_object())
        return false;
    target[std::string(key)] = *found;
    return true;
}

std::optional<std::string_view> string_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    // The view points into the string stored inside the object, so it is valid only while that
    // member lives unchanged.
    return std::string_view(found->get_ref<std::string const&>());
}

std::optional<std::string_view> trimmed_non_blank(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    // Trimming narrows the view without copying: " main " gives "main" within the caller's text,
    // which must outlive the result.
    std::string_view const trimmed = string_utils::trim_white_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

Json trimmed_non_blank_strings(std::optional<std::vector<std::string>> const& values)
{
    // Starting from an array makes an absent list come out as [] rather than null. As an example,
    // ["a", " ", "a "] gives ["a", "a"].
    Json kept = Json::array();
    if (!values)
        return kept;
    for (std::string const& value : *values) {
        if (auto const trimmed = trimmed_non_blank(value))
            kept.push_back(std::string(*trimmed));
    }
    return kept;
}

} // namespace gateway_client
