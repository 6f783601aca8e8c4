#include "template_package_broker/foundation/broker_foundation.h"

#include "file_system/file_system_read.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"
#include "support/ascii.h"
#include "support/strict_json.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

namespace {

constexpr std::size_t OPAQUE_DIGITS = 32;
constexpr std::size_t MAX_INSTANCE_DESCRIPTOR_BYTES = 4096;
constexpr std::size_t MAX_INSTANCE_ID_BYTES = 128;

bool is_instance_id_char(char c)
{
    return ascii::is_alnum(c) || c == '_' || c == '-';
}

// Closes the descriptor when the read of the instance descriptor ends, however it ends.
struct InstanceDescriptorFd {
    int fd = -1;
    ~InstanceDescriptorFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The whole descriptor, or nothing when it is not a regular file of at most 4096 bytes.
std::optional<std::string> read_instance_descriptor(std::filesystem::path const& path)
{
    // NB: A link in the last component is refused, a FIFO never holds the open, and the kind and size are checked
    // on the open descriptor, so nothing can be swapped in between check and read.
    auto opened = file_system::open_regular_for_reading(path);
    InstanceDescriptorFd file { opened ? opened->release() : -1 };
    if (file.fd < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<std::uint64_t>(status.st_size) > MAX_INSTANCE_DESCRIPTOR_BYTES)
        return std::nullopt;
    // One byte more than the limit is asked for, so a file that grew after the check is still refused.
    std::string bytes(MAX_INSTANCE_DESCRIPTOR_BYTES + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t const got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > MAX_INSTANCE_DESCRIPTOR_BYTES)
        return std::nullopt;
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::string opaque_ref(std::string_view prefix)
{
    std::string head(prefix);
    head.push_back('_');
    return file_selection_broker::draw_file_ref(head);
}

bool is_opaque_ref(std::string_view prefix, std::string_view reference)
{
    if (reference.size() != prefix.size() + 1 + OPAQUE_DIGITS || !reference.starts_with(prefix)
        || reference[prefix.size()] != '_')
        return false;
    auto const digits = reference.substr(prefix.size() + 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_lower_hex_digit(c); });
}

std::uint64_t unix_ms_since_epoch(std::chrono::system_clock::duration since_epoch)
{
    if (since_epoch < std::chrono::system_clock::duration::zero())
        return 0;
    // NB: Milliseconds count in a signed type of at most 64 bits, so a count that is not negative always fits
    // and the cap for values past the unsigned range cannot be reached.
    static_assert(sizeof(std::chrono::milliseconds::rep) <= sizeof(std::uint64_t));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t now_ms() { return unix_ms_since_epoch(std::chrono::system_clock::now().time_since_epoch()); }

std::expected<std::uint64_t, std::string> file_modified_ms(std::filesystem::path const& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_mtim.tv_sec < 0)
        return std::unexpected(std::string(INSTALL_CONFLICT));
    auto const seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    auto const millis = static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1'000'000;
    constexpr auto LARGEST = std::numeric_limits<std::uint64_t>::max();
    if (seconds > (LARGEST - millis) / 1000)
        return LARGEST;
    return seconds * 1000 + millis;
}

std::optional<std::filesystem::path> broker_app_home_dir() { return logging::app_home_dir(); }

std::expected<std::filesystem::path, std::string> current_template_root()
{
    auto const home = broker_app_home_dir();
    if (!home)
        return std::unexpected(std::string(STAGE_FAILED));
    return mcp_editable_config::current_user_template_root(*home);
}

std::expected<std::string, std::string> native_instance_id(std::filesystem::path const& template_dir)
{
    auto const refused = [] { return std::unexpected(std::string(MAINTENANCE_RECOVERY_REQUIRED)); };
    auto const bytes = read_instance_descriptor(template_dir / "template-instance.json");
    if (!bytes)
        return refused();
    auto const document = strict_json::parse(*bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!document || !document->is_object())
        return refused();
    auto const member = document->find("template_instance_id");
    if (member == document->end() || !member->is_string())
        return refused();
    auto const& id = member->get_ref<std::string const&>();
    if (!is_template_instance_id(id))
        return refused();
    return id;
}

bool is_template_instance_id(std::string_view id)
{
    return !id.empty() && id.size() <= MAX_INSTANCE_ID_BYTES && std::all_of(id.begin(), id.end(), is_instance_id_char);
}

bool valid_snapshot_id(std::string_view id) { return is_template_instance_id(id); }

std::expected<void, std::string> ensure_no_authoring_transaction(std::filesystem::path const& template_dir)
{
    auto const marker = template_dir / ".template-authoring-transaction.json";
    struct stat status {};
    if (::lstat(marker.c_str(), &status) != 0 && errno == ENOENT)
        return {};
    return std::unexpected(std::string(AUTHORING_RECOVERY_REQUIRED));
}

} // namespace template_package_broker
