#include "cua_actions/unicode_lower.h"

#include "support/ascii.h"
#include "support/utf8.h"

#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <dlfcn.h>

#include <algorithm>
#include <vector>

namespace cua_actions {

namespace {

// ICU's headers rename every entry point after the library's version (u_strToLower_72); the names looked up
// are the renamed ones, so they match the library the headers came with.
#define KELVO_ICU_TEXT(name) #name
#define KELVO_ICU_NAME(name) KELVO_ICU_TEXT(name)

struct IcuCaseMapping {
    decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
    decltype(&u_strToLower) to_lower = nullptr;
    decltype(&u_strToUTF8) to_utf8 = nullptr;
};

// Null when the library or one of its functions is missing.
IcuCaseMapping const* icu_case_mapping()
{
    static IcuCaseMapping const* const loaded = []() -> IcuCaseMapping const* {
        void* library = dlopen("libicuuc.so." KELVO_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        static IcuCaseMapping mapping;
        mapping.from_utf8 = reinterpret_cast<decltype(mapping.from_utf8)>(dlsym(library, KELVO_ICU_NAME(u_strFromUTF8WithSub)));
        mapping.to_lower = reinterpret_cast<decltype(mapping.to_lower)>(dlsym(library, KELVO_ICU_NAME(u_strToLower)));
        mapping.to_utf8 = reinterpret_cast<decltype(mapping.to_utf8)>(dlsym(library, KELVO_ICU_NAME(u_strToUTF8)));
        if (!mapping.from_utf8 || !mapping.to_lower || !mapping.to_utf8)
            return nullptr;
        return &mapping;
    }();
    return loaded;
}

// Runs one ICU conversion with a first guess at the size, and again with the size it asked for. `convert(out,
// capacity, length, status)` stores the length it needs or wrote.
template<typename Unit, typename Convert>
std::vector<Unit> converted(std::size_t guess, Convert const& convert)
{
    std::vector<Unit> out(std::max<std::size_t>(guess, 1));
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    convert(out.data(), static_cast<int32_t>(out.size()), &length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length) + 1);
        status = U_ZERO_ERROR;
        convert(out.data(), static_cast<int32_t>(out.size()), &length, &status);
    }
    if (U_FAILURE(status) || length < 0)
        return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace

std::string unicode_lowered(std::string_view text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii::to_lower(text);
    auto const* icu = icu_case_mapping();
    if (!icu)
        return ascii::to_lower(utf8::lossy(text)); // without the library only ASCII letters change
    auto const wide = converted<UChar>(text.size() + 1, [&](UChar* out, int32_t size, int32_t* length, UErrorCode* status) {
        icu->from_utf8(out, size, length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, status);
    });
    auto const lower = converted<UChar>(wide.size() + 1, [&](UChar* out, int32_t size, int32_t* length, UErrorCode* status) {
        *length = icu->to_lower(out, size, wide.data(), static_cast<int32_t>(wide.size()), "", status);
    });
    auto const bytes = converted<char>(lower.size() * 3 + 1, [&](char* out, int32_t size, int32_t* length, UErrorCode* status) {
        icu->to_utf8(out, size, length, lower.data(), static_cast<int32_t>(lower.size()), status);
    });
    return std::string(bytes.begin(), bytes.end());
}

} // namespace cua_actions
