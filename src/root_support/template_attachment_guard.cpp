/*
 * Authorises an attachment read in two passes: an lstat walk over the prefixes of the path as
 * given, then the ordinary read rule. The walk has to come first, because normalising resolves
 * links and would leave none to find. The read rule's own error texts are replaced by the
 * access-denied code, so callers see one of two codes. The overload on the shared states looks up
 * the access state and hands over to the other.
 */
#include "root_support/template_attachment_guard.h"

#include "root_support/renderer_fs_guards.h"

#include <sys/stat.h>

namespace renderer_fs {

namespace {

// Unreadable stands for any lstat failure, a missing component included.
enum class PrefixCheck { Plain, Unreadable, Link };

} // namespace

static PrefixCheck examine_without_following(std::string const& prefix)
{
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0)
        return PrefixCheck::Unreadable;
    return S_ISLNK(info.st_mode) ? PrefixCheck::Link : PrefixCheck::Plain;
}

// Walks the path from the root, examining every prefix as written ("." and ".." included) without
// following links, so a link anywhere on the way is caught before anything resolves it.
static std::expected<void, std::string> check_no_link_on_the_way(std::string_view path)
{
    // Starting at index 1 presumes a leading slash, which the caller has checked. For "/a//b" the
    // prefixes examined are "/", "/a" and "/a/b".
    std::string prefix = "/";
    std::size_t at = 1;
    while (true) {
        auto check = examine_without_following(prefix);
        if (check == PrefixCheck::Unreadable)
            return std::unexpected(std::string(ATTACHMENT_ACCESS_DENIED));
        if (check == PrefixCheck::Link)
            return std::unexpected(std::string(ATTACHMENT_SYMLINK_FORBIDDEN));
        // Slashes are skipped, not copied: lstat on "/a/link/" would follow the link because of
        // the trailing slash, and the link would go unnoticed.
        while (at < path.size() && path[at] == '/')
            ++at;
        if (at >= path.size())
            return {};
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        if (prefix.back() != '/')
            prefix.push_back('/');
        prefix.append(path.substr(at, end - at));
        at = end;
    }
}

std::expected<std::string, std::string> authorize_template_attachment_read(RendererFsAccess& access,
                                                                           std::string_view path)
{
    if (!path.starts_with('/'))
        return std::unexpected(std::string(ATTACHMENT_ACCESS_DENIED));
    auto walked = check_no_link_on_the_way(path);
    if (!walked)
        return std::unexpected(std::move(walked.error()));
    auto allowed = ensure_renderer_read_access(access, path, AllowMissing::No);
    if (!allowed)
        return std::unexpected(std::string(ATTACHMENT_ACCESS_DENIED));
    return std::move(*allowed);
}

std::expected<std::string, std::string> authorize_template_attachment_read(SharedStates const& states,
                                                                           std::string_view path)
{
    // Tested before get, so that absent state is answered with the denial code.
    if (!states.contains(StateType::RendererFsAccess))
        return std::unexpected(std::string(ATTACHMENT_ACCESS_DENIED));
    return authorize_template_attachment_read(states.get<RendererFsAccess>(), path);
}

} // namespace renderer_fs
