// The usage-service path rules read paths and queries the interface sends. On any bytes (a method line, then the
// path): no crash, and an admitted path, once trimmed, never holds a raw dot segment, a backslash, "#" or a
// control character.
#include "fuzz_check.h"

#include "auth/corvenath/tovrel_allow_lists.h"
#include "support/unicode_trim.h"

#include <cstdint>
#include <string>

namespace {

bool has_odd_byte(std::string_view text)
{
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '#')
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const split = text.find('\n');
    auto const method = split == std::string::npos ? std::string_view("POST") : std::string_view(text).substr(0, split);
    auto const path = split == std::string::npos ? std::string_view(text) : std::string_view(text).substr(split + 1);

    bool const template_path = auth_corvenath::is_allowed_corvenath_tovrel_template_path(path);
    bool const connector_path = auth_corvenath::is_allowed_corvenath_tovrel_connector_json_path(path, method);
    bool const package_path = auth_corvenath::is_allowed_corvenath_tovrel_enterprise_connector_package_path(path);
    if (template_path || connector_path || package_path) {
        auto const trimmed = string_utils::trim_white_space(path);
        auto const part = trimmed.substr(0, trimmed.find('?'));
        FUZZ_CHECK(part.find("/../") == std::string_view::npos && part.find("/./") == std::string_view::npos);
        FUZZ_CHECK(!part.ends_with("/..") && !part.ends_with("/."));
        FUZZ_CHECK(!has_odd_byte(trimmed));
    }
    (void)auth_corvenath::tovrel_query_parameter_equals(path);
    (void)auth_corvenath::is_valid_connector_lineage_ref(path);
    return 0;
}
