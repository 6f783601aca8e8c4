#include "gateway/file_selection_broker/package_selection.h"

#include "gateway/file_selection_broker/control_frames.h"
#include "gateway/file_selection_broker/package_errors.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "support/ascii.h"
#include "support/utf8.h"

#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace file_selection_broker {

namespace {

enum class PackageKind { Skill, Connector };

bool is_skill_package_name(std::string_view file_name)
{
    std::string const lowered = ascii::to_lower(file_name);
    return lowered == "skill.md" || (lowered.size() > 4 && lowered.ends_with(".zip"));
}

// The last component, with trailing "/" and "/." steps ignored; none for "/", "." or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path)
{
    while (true) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        if (!path.ends_with("/."))
            break;
        path.remove_suffix(1);
    }
    if (path.empty() || path == ".")
        return std::nullopt;
    auto const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..")
        return std::nullopt;
    return name;
}

struct PreparedFile {
    PackageFileSelection selection {};
    Json frame {};
    std::uint64_t expires_at { 0 };
};

// NB: The name itself must not be a symbolic link, even one to a regular file: followed metadata alone would
// never show it, and the Gateway would read whatever the link points at when it opens the path later.
bool is_plain_regular_file(std::string const& path, struct stat const& followed)
{
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode))
        return false;
    return S_ISREG(followed.st_mode);
}

std::optional<std::string> gateway_path(std::filesystem::path const& picked)
{
    if (picked.is_absolute())
        return utf8::lossy(picked.native());
    std::error_code error;
    auto const canonical = std::filesystem::canonical(picked, error);
    if (error)
        return std::nullopt;
    return utf8::lossy(canonical.native());
}

std::expected<PreparedFile, std::string> prepare_selection(
    std::filesystem::path const& picked, std::uint64_t now, PackageKind kind)
{
    auto const fail = [](std::string_view code) { return std::unexpected(std::string(code)); };
    std::string const& native = picked.native();
    struct stat followed {};
    if (native.empty() || ::stat(native.c_str(), &followed) != 0)
        return fail(NOT_A_REGULAR_FILE);
    auto const name = final_component(native);
    if (!name)
        return fail(INVALID_FILE_TYPE);

    bool const skill = kind == PackageKind::Skill;
    auto const size = static_cast<std::uint64_t>(followed.st_size);
    auto valid = validate_selected_package_file({
        .is_regular_file = is_plain_regular_file(native, followed),
        .name_accepted = skill ? is_skill_package_name(*name) : has_package_extension(*name),
        .size = size,
        .limit = skill ? SKILL_PACKAGE_SIZE_LIMIT : CONNECTOR_PACKAGE_SIZE_LIMIT,
    });
    if (!valid)
        return std::unexpected(std::move(valid.error()));

    auto const path = gateway_path(picked);
    if (!path)
        return fail(NOT_A_REGULAR_FILE);
    std::string reference = generate_source_file_ref();
    if (!is_protocol_safe_source_ref(reference))
        return fail(SOURCE_REF_GENERATION_FAILED);
    std::uint64_t const expires_at = reference_expiry(now);
    Json frame = build_package_source_ref_control_frame(reference, *path, expires_at);
    return PreparedFile {
        .selection = { .source_file_ref = std::move(reference), .file_name = utf8::lossy(*name), .byte_size = size },
        .frame = std::move(frame),
        .expires_at = expires_at,
    };
}

template <class Selection>
std::expected<PreparedSelection<Selection>, std::string> prepare_as(
    std::filesystem::path const& picked, std::uint64_t now, PackageKind kind)
{
    auto prepared = prepare_selection(picked, now, kind);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    return PreparedSelection<Selection> {
        .selection = Selection { std::move(prepared->selection) },
        .frame = std::move(prepared->frame),
        .expires_at = prepared->expires_at,
    };
}

} // namespace

OrderedJson to_ordered_json(PackageFileSelection const& selection)
{
    OrderedJson out = OrderedJson::object();
    out["sourceFileRef"] = selection.source_file_ref;
    out["fileName"] = selection.file_name;
    out["byteSize"] = selection.byte_size;
    return out;
}

Json to_json(ConnectorPackageFileSelection const& selection)
{
    return Json {
        { "sourceFileRef", selection.source_file_ref },
        { "fileName", selection.file_name },
        { "byteSize", selection.byte_size },
    };
}

OrderedJson to_ordered_json(ConnectorPackageExportSelection const& selection)
{
    OrderedJson out = OrderedJson::object();
    out["exportFileRef"] = selection.export_file_ref;
    out["fileName"] = selection.file_name;
    return out;
}

bool has_package_extension(std::string_view file_name)
{
    static constexpr std::string_view EXTENSION = ".kelvo-connector";
    std::string const lowered = ascii::to_lower(file_name);
    return lowered.size() > EXTENSION.size() && lowered.ends_with(EXTENSION);
}

std::expected<void, std::string> validate_selected_package_file(PackageFileFacts const& facts)
{
    if (!facts.is_regular_file)
        return std::unexpected(std::string(NOT_A_REGULAR_FILE));
    if (!facts.name_accepted)
        return std::unexpected(std::string(INVALID_FILE_TYPE));
    if (facts.size > facts.limit)
        return std::unexpected(std::string(FILE_TOO_LARGE));
    return {};
}

std::expected<PreparedSelection<SkillPackageFileSelection>, std::string> prepare_skill_package_selection(
    std::filesystem::path const& picked, std::uint64_t now)
{
    return prepare_as<SkillPackageFileSelection>(picked, now, PackageKind::Skill);
}

std::expected<PreparedSelection<ConnectorPackageFileSelection>, std::string> prepare_connector_package_selection(
    std::filesystem::path const& picked, std::uint64_t now)
{
    return prepare_as<ConnectorPackageFileSelection>(picked, now, PackageKind::Connector);
}

} // namespace file_selection_broker
