// Collision keys and template folder names.
#include "template_package_broker/package/package_path.h"

#include "support/ascii.h"
#include "support/unicode.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

namespace template_package_broker::package::package_path {

namespace {

constexpr std::size_t MAX_DIRECTORY_ID_BYTES = 255;
constexpr std::size_t MAX_SANITIZED_ID_BYTES = 96;

bool is_cjk_unified_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// ASCII letters and digits, "-", "_" and the ideographs: folder names that every file system of a template's
// users spells and compares alike.
bool is_directory_id_code_point(char32_t c)
{
    if (c < 0x80)
        return ascii::is_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    return is_cjk_unified_ideograph(c);
}

// Characters that become "-" in a derived name. U+0085 has the White_Space property but is dropped instead, and
// U+FEFF (a stray byte-order mark) separates like a space.
bool is_title_separator(char32_t c)
{
    if (c == 0x85)
        return false;
    return c == 0xFEFF || string_utils::is_white_space(c);
}

} // namespace

std::string collision_key(std::string_view path) { return unicode::to_lower_each(unicode::to_nfc(path)); }

bool valid_template_directory_id(std::string_view id)
{
    if (id.empty() || id.size() > MAX_DIRECTORY_ID_BYTES)
        return false;
    for (std::size_t at = 0; at < id.size();) {
        auto const decoded = utf8::decode(id, at);
        if (decoded.length == 0 || !is_directory_id_code_point(decoded.value))
            return false;
        at += decoded.length;
    }
    std::string const lower = ascii::to_lower(id);
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul")
        return false;
    bool const numbered_device = lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt"))
        && lower[3] >= '1' && lower[3] <= '9';
    return !numbered_device;
}

std::string sanitize_template_id(std::string_view title)
{
    std::string const lowered = unicode::to_lower(unicode::to_nfkc(title));
    std::string out;
    for (std::size_t at = 0; at < lowered.size();) {
        auto const decoded = utf8::decode(lowered, at);
        at += decoded.length == 0 ? utf8::measure_sequence(lowered, at).length : decoded.length;
        if (decoded.length == 0)
            continue;
        char32_t const c = decoded.value;
        if (c == '-' || is_title_separator(c)) {
            if (!out.empty() && out.back() != '-')
                out.push_back('-');
            continue;
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || is_cjk_unified_ideograph(c))
            utf8::append(out, c);
    }
    // Cut at 96 bytes on a character boundary: every kept character is ASCII or a 3-byte ideograph.
    auto const trim_hyphens = [](std::string& text) {
        while (!text.empty() && text.back() == '-')
            text.pop_back();
    };
    trim_hyphens(out);
    std::size_t cut = 0;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t const length = utf8::measure_sequence(out, at).length;
        if (at + length > MAX_SANITIZED_ID_BYTES)
            break;
        at += length;
        cut = at;
    }
    out.resize(cut);
    trim_hyphens(out);
    if (out.empty())
        return "template";
    if (valid_template_directory_id(out))
        return out;
    return "template-" + out;
}

} // namespace template_package_broker::package::package_path
