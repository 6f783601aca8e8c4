#include "platform/owned_entries.h"

#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "platform/proc_stat.h"
#include "support/str_cat.h"
#include "support/worker_group.h"

#include <array>
#include <charconv>
#include <unistd.h>

namespace owned_entries {

namespace fs = std::filesystem;

std::optional<Owner> this_process()
{
    auto const row = platform_process::read_proc_stat(::getpid());
    if (!row)
        return std::nullopt;
    return Owner { ::getpid(), row->start_time };
}

bool is_running(Owner const& owner)
{
    if (owner.pid <= 0)
        return false;
    auto const row = platform_process::read_proc_stat(owner.pid);
    return row && row->state != 'Z' && row->state != 'X' && row->start_time == owner.start_time;
}

fs::path owner_record_path(fs::path const& entry)
{
    auto record = entry;
    record += std::string(OWNER_RECORD_SUFFIX);
    return record;
}

std::optional<Owner> read_owner_record(std::string_view text)
{
    if (text.size() > MAX_OWNER_RECORD_BYTES)
        return std::nullopt;
    Owner owner;
    auto const* const end = text.data() + text.size();
    auto const pid = std::from_chars(text.data(), end, owner.pid);
    if (pid.ec != std::errc() || pid.ptr == end || *pid.ptr != ' ' || owner.pid <= 0)
        return std::nullopt;
    auto const start = std::from_chars(pid.ptr + 1, end, owner.start_time);
    if (start.ec != std::errc() || start.ptr == pid.ptr + 1 || start.ptr + 1 != end || *start.ptr != '\n')
        return std::nullopt;
    return owner;
}

// The record's owner; nothing for a record that is missing, not a regular file, too long or malformed.
static std::optional<Owner> owner_in(std::expected<file_system::FileHandle, SystemError> const& file)
{
    if (!file)
        return std::nullopt;
    auto const info = file_system::handle_info(*file);
    if (!info || info->kind != file_system::EntryKind::RegularFile || info->size > MAX_OWNER_RECORD_BYTES)
        return std::nullopt;
    std::array<char, MAX_OWNER_RECORD_BYTES + 1> buffer {};
    auto const got = file_system::read_some(*file, buffer);
    if (!got)
        return std::nullopt;
    return read_owner_record(std::string_view(buffer.data(), *got));
}

static std::string record_name(std::string const& name) { return name + std::string(OWNER_RECORD_SUFFIX); }

std::optional<Owner> recorded_owner_at(int folder_fd, std::string const& name)
{
    return owner_in(file_system::open_no_follow_at(folder_fd, record_name(name), file_system::Access::Read));
}

std::expected<void, SystemError> claim_at(int folder_fd, std::string const& name, fs::path const& shown)
{
    auto const owner = this_process();
    if (!owner)
        return std::unexpected(SystemError { "read /proc/self/stat", ESRCH });
    auto const record = record_name(name);
    auto const record_path = owner_record_path(shown);
    if (auto removed = file_system::remove_file_at(folder_fd, record, record_path);
        !removed && removed.error().error_number != ENOENT)
        return removed;
    // NB: Passes the write-step hook with the record's path, so a crash test can stop right before it.
    auto file = file_system::create_new_at(folder_fd, record, 0600, file_system::Access::WriteOnly, record_path);
    if (!file)
        return std::unexpected(file.error());
    if (auto written = file_system::write_all(*file, str_cat(owner->pid, " ", owner->start_time, "\n")); !written) {
        (void)file_system::remove_file_at(folder_fd, record, record_path); // a torn record beside no entry is swept anyway
        return written;
    }
    return {};
}

std::expected<void, SystemError> remove_owned_at(int folder_fd, std::string const& name, fs::path const& shown)
{
    auto threads = worker_group::folder_walk_group();
    if (auto removed = file_system::remove_tree_at(folder_fd, name, shown, threads); !removed)
        return removed;
    if (auto removed = file_system::remove_file_at(folder_fd, record_name(name), owner_record_path(shown));
        !removed && removed.error().error_number != ENOENT)
        return removed;
    return {};
}

static bool is_record_name(std::string_view name)
{
    return name.size() > OWNER_RECORD_SUFFIX.size() && name.ends_with(OWNER_RECORD_SUFFIX);
}

std::vector<std::string> sweep(int folder_fd, fs::path const& folder, SweepRule const& rule, std::chrono::system_clock::time_point now)
{
    std::vector<std::string> removed;
    auto const listed = file_system::list_directory_at(folder_fd);
    if (!listed)
        return removed;
    auto const aged = [&](std::string const& name) {
        auto const at = file_system::modified_time_at(folder_fd, name);
        return at && *at && now - **at > rule.lifetime;
    };
    for (auto const& entry : *listed) {
        if (is_record_name(entry.name) || (rule.owns && !rule.owns(entry.name)))
            continue;
        auto const owner = recorded_owner_at(folder_fd, entry.name);
        if (owner && is_running(*owner))
            continue; // NB: held whatever its age: only the owner's end, or the owner itself, frees it
        bool const abandoned = owner.has_value();
        bool const expired = aged(entry.name) && !(rule.held && rule.held(entry.name));
        if (!abandoned && !expired)
            continue;
        if (remove_owned_at(folder_fd, entry.name, folder / entry.name))
            removed.push_back(entry.name);
    }
    // Records whose entry never came (a crash between the two) or is gone.
    for (auto const& entry : *listed) {
        if (!is_record_name(entry.name))
            continue;
        auto const base = entry.name.substr(0, entry.name.size() - OWNER_RECORD_SUFFIX.size());
        if (rule.owns && !rule.owns(base))
            continue;
        auto const kind = file_system::entry_info_at(folder_fd, base);
        if (!kind || kind->kind != file_system::EntryKind::Missing)
            continue;
        // NB: A record is written before its entry is made, so one that is torn (a kill while it was written)
        // stands beside no entry; a live owner's record is kept for the entry it is about to make.
        auto const owner = recorded_owner_at(folder_fd, base);
        if (owner && is_running(*owner))
            continue;
        if (file_system::remove_file_at(folder_fd, entry.name, folder / entry.name))
            removed.push_back(entry.name);
    }
    return removed;
}

} // namespace owned_entries
