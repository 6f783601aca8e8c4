/*
 * Works out a URL by precedence and then fits its file name to the platform. A complete URL, built
 * in or from the environment, wins outright; otherwise endpoint, bucket and key are settled
 * separately, each from its built-in value first, and joined. Each successful result passes
 * through with_platform_meta_suffix, so a configured "-mac.json" name still leads to this
 * platform's document. Nothing is cached between calls.
 */
#include "updates/metadata_location.h"

#include "net/url.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "updates/update_platform.h"

#include <cstdlib>

#ifndef KELVO_BUILTIN_UPDATE_METADATA_URL
#define KELVO_BUILTIN_UPDATE_METADATA_URL ""
#endif
#ifndef KELVO_BUILTIN_OSS_ENDPOINT
#define KELVO_BUILTIN_OSS_ENDPOINT ""
#endif
#ifndef KELVO_BUILTIN_OSS_BUCKET
#define KELVO_BUILTIN_OSS_BUCKET ""
#endif
#ifndef KELVO_BUILTIN_OSS_UPDATE_META_KEY
#define KELVO_BUILTIN_OSS_UPDATE_META_KEY "kelvo-app/desktop/v3/enterprise/update-meta-win.json"
#endif

namespace updates {

constexpr std::string_view LAST_RESORT_META_KEY = "desktop/update-meta.json";

UpdateBuildSettings builtin_update_settings()
{
    return {
        .metadata_url = KELVO_BUILTIN_UPDATE_METADATA_URL,
        .oss_endpoint = KELVO_BUILTIN_OSS_ENDPOINT,
        .oss_bucket = KELVO_BUILTIN_OSS_BUCKET,
        .oss_update_meta_key = KELVO_BUILTIN_OSS_UPDATE_META_KEY,
    };
}

// Copies the value at once, since the buffer behind getenv belongs to the environment and a later
// setenv may change it.
static std::optional<std::string> process_environment(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

namespace {

// A variable counts when it is set, valid UTF-8 and not blank; its trimmed value is used.
std::optional<std::string> counted_variable(UpdateEnvironment environment, char const* name)
{
    auto const value = environment(name);
    if (!value || !utf8::is_valid(*value))
        return std::nullopt;
    return string_utils::non_empty_string(*value);
}

// A built-in value that isn't blank beats both variables; a blank or invalid primary falls through
// to the secondary.
std::optional<std::string> first_setting(std::string_view builtin, UpdateEnvironment environment, char const* primary,
                                         char const* secondary)
{
    if (auto value = string_utils::non_empty_string(builtin))
        return value;
    if (auto value = counted_variable(environment, primary))
        return value;
    return counted_variable(environment, secondary);
}

void strip_trailing_slashes(std::string& text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
}

// Tells whether the endpoint already names the bucket, so that it isn't added twice. With bucket
// "pkg", a host starting with "pkg." matches in any ASCII case, and so does the path "/pkg/x", but
// not "/pkgs". A base that can't be parsed counts as not naming it.
bool base_addresses_bucket(std::string const& base, std::string const& bucket)
{
    auto const url = net::Url::parse_any_scheme(base);
    if (!url)
        return false;
    if (ascii::to_lower(url->host()).starts_with(ascii::to_lower(bucket) + "."))
        return true;
    std::string const whole_path = url->path();
    std::string_view path = whole_path;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    // Without a further slash find gives npos, and substr then takes the whole rest as the first
    // segment.
    return path.substr(0, path.find('/')) == bucket;
}

} // namespace

std::expected<std::string, std::string> update_metadata_url()
{
    return update_metadata_url(builtin_update_settings(), process_environment);
}

std::expected<std::string, std::string> update_metadata_url(UpdateBuildSettings const& settings,
                                                             UpdateEnvironment environment)
{
    if (auto builtin = string_utils::non_empty_string(settings.metadata_url))
        return with_platform_meta_suffix(*builtin);
    if (auto configured = counted_variable(environment, "KELVO_UPDATE_METADATA_URL"))
        return with_platform_meta_suffix(*configured);
    auto const endpoint = first_setting(settings.oss_endpoint, environment, "KELVO_OSS_ENDPOINT", "OSSEndpoint");
    auto const bucket_setting = first_setting(settings.oss_bucket, environment, "KELVO_OSS_BUCKET_NAME", "OSSBucketName");
    // The key has a last resort and the bucket may be missing, so only a missing endpoint fails
    // the call.
    auto const key = first_setting(settings.oss_update_meta_key, environment, "KELVO_OSS_UPDATE_META_KEY", "OSSUpdateMetaKey")
                         .value_or(std::string(LAST_RESORT_META_KEY));
    if (!endpoint) {
        return std::unexpected(
            "missing update metadata configuration; set KELVO_UPDATE_METADATA_URL or OSSEndpoint/KELVO_OSS_ENDPOINT");
    }
    std::string base = *endpoint;
    strip_trailing_slashes(base);
    if (!base.empty() && !base.starts_with("http://") && !base.starts_with("https://"))
        base.insert(0, "https://");

    std::string bucket = bucket_setting.value_or("");
    bucket = std::string(string_utils::trim_white_space(bucket));
    // For a bucket of slashes alone the position is npos, and substr(npos) would throw, hence the
    // separate case.
    auto const first = bucket.find_first_not_of('/');
    bucket = first == std::string::npos ? std::string() : bucket.substr(first);
    strip_trailing_slashes(bucket);
    if (!bucket.empty() && !base.empty() && !base_addresses_bucket(base, bucket))
        base += "/" + bucket;

    strip_trailing_slashes(base);
    std::string_view key_view = key;
    // The join below supplies the one slash between base and key.
    while (key_view.starts_with('/'))
        key_view.remove_prefix(1);
    return with_platform_meta_suffix(str_cat(base, "/", key_view));
}

std::string with_platform_meta_suffix(std::string_view url)
{
    auto const trimmed = string_utils::trim_white_space(url);
    if (trimmed.empty())
        return {};
    std::string text(trimmed);
    if (text.ends_with(UPDATE_META_PLATFORM_SUFFIX))
        return text;
    // The 9 is the length of "-mac.json". This test must precede the plain ".json" one, which
    // would turn "meta-mac.json" into "meta-mac-win.json".
    if (text.ends_with("-mac.json"))
        return text.substr(0, text.size() - 9) + std::string(UPDATE_META_PLATFORM_SUFFIX);
    // Cuts the 5 characters of ".json" and puts them back after the platform word: "meta.json"
    // becomes "meta-win.json".
    if (text.ends_with(".json"))
        return text.substr(0, text.size() - 5) + "-" + std::string(UPDATE_META_PLATFORM_WORD) + ".json";
    return text + "-" + std::string(UPDATE_META_PLATFORM_WORD);
}

} // namespace updates
