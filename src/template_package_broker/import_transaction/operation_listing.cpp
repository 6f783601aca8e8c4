#include "template_package_broker/import_transaction/operation_listing.h"

#include "logging/log_writer.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/foundation/package_errors.h"

#include <set>

namespace template_package_broker::import_transaction {

namespace {

enum class ListingVerdict {
    Include,
    Hide,    // another identity's, or being worked on right now
    Warn,    // unreadable
};

struct ListingCheck {
    ListingVerdict verdict = ListingVerdict::Include;
    std::string_view stage;
};

void warn_skipped(std::string_view operation_id, std::string_view stage)
{
    logging::log_with_level(logging::LogLevel::Warn, "template-import", "template.import.discovery.skipped",
        "Skipped unreadable import operation " + std::string(operation_id) + " at " + std::string(stage));
}

// Step 6.2 and 6.3: a preparation lock that someone holds hides the operation; one that cannot be probed is a fault.
ListingCheck probe_preparation_lock(std::filesystem::path const& folder)
{
    constexpr std::string_view stage = "preparation_lock";
    auto const path = folder / ".preparation.lock";
    auto kind = file_system::entry_kind(path);
    if (!kind)
        return { ListingVerdict::Warn, stage };
    if (*kind == file_system::EntryKind::Missing)
        return {};
    auto file = open_regular_file(path, 0, Writable::No);
    if (!file)
        return { ListingVerdict::Warn, stage };
    file_system::FileLock probe;
    auto attempt = file_system::FileLock::try_lock(std::move(*file), probe);
    if (!attempt)
        return { ListingVerdict::Warn, stage };
    if (*attempt == file_system::LockAttempt::Busy)
        return { ListingVerdict::Hide, stage };
    return {};
}

// Steps 3 to 5: at most 129 candidate names, so the page can tell whether another one follows. The folder is
// read one entry at a time, so unrelated entries cost no memory; operation folders a killed begin left without a
// record are removed on the way (the root lock is held).
std::expected<std::set<std::string>, std::string> page_names(
    std::filesystem::path const& root, std::optional<std::string_view> cursor)
{
    std::set<std::string> names;
    auto const read = for_each_import_name(root, [&](std::string const& name) {
        if (!is_operation_id(name) || remove_unrecorded_operation(root, name))
            return;
        if (cursor && name <= *cursor)
            return;
        names.insert(name);
        if (names.size() > IMPORT_PAGE_SIZE + 1)
            names.erase(std::prev(names.end()));
    });
    if (!read)
        return std::unexpected(read.error());
    return names;
}

} // namespace

OrderedJson import_page_json(ImportPage const& page)
{
    OrderedJson operations = OrderedJson::array();
    for (auto const& operation : page.operations)
        operations.push_back(operation_interface_json(operation));
    OrderedJson next = nullptr;
    if (page.next_cursor)
        next = *page.next_cursor;
    return OrderedJson { { "operations", std::move(operations) }, { "nextCursor", std::move(next) } };
}

std::expected<ImportPage, std::string> list_operations_page(std::filesystem::path const& root,
    std::string_view identity_key, std::optional<std::string_view> cursor)
{
    if (cursor && !is_operation_id(*cursor))
        return std::unexpected(std::string(PATH_INVALID));
    auto held = lock_root(root);
    if (!held)
        return std::unexpected(held.error());
    auto names = page_names(root, cursor);
    if (!names)
        return std::unexpected(names.error());
    ImportPage page;
    if (names->size() > IMPORT_PAGE_SIZE) {
        names->erase(std::prev(names->end()));
        page.next_cursor = *names->rbegin();
    }
    for (auto const& name : *names) {
        auto operation = load_operation(root, name, identity_key);
        if (!operation) {
            if (operation.error() != IMPORT_IDENTITY_CHANGED)
                warn_skipped(name, "journal");
            continue;
        }
        auto const check = probe_preparation_lock(root / IMPORTS_FOLDER / name);
        if (check.verdict == ListingVerdict::Warn)
            warn_skipped(name, check.stage);
        if (check.verdict != ListingVerdict::Include)
            continue;
        // One that cannot be settled now is listed as it is, and the next listing tries again.
        (void)settle_interrupted_begin(root, *operation);
        page.operations.push_back(std::move(*operation));
    }
    return page;
}

} // namespace template_package_broker::import_transaction
