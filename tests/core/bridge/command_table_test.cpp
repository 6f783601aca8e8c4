/*
 * Checks the command table against the rows and against fixed lists of names, counts and argument
 * keys. The tests walk command_table::all() or ROWS and look names up through find(), whose result
 * is a position in all(). Payload arguments are turned back into the notation of the rows and
 * compared as text, while state arguments are gathered as (command, key) pairs and compared as
 * sets. A replaced global operator new counts allocations, which one test reads before and after a
 * run of lookups.
 */
#include "core/bridge/command_table.h"

#include "core/bridge/command_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Counts every allocation of the test program, so the lookup can be shown to allocate nothing.
// NB: GCC pairs the inlined free() below with the replaced operator new and warns wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<std::size_t> s_allocations{0};

// Replacing the global operator covers the library containers as well, since std::string and
// std::vector reach it through their default allocator. The body must not allocate through new
// itself, or it would recurse.
void* operator new(std::size_t size)
{
    // Relaxed order is enough because the counter publishes no other data; just the number itself
    // has to be exact.
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, yet operator new must give
    // a non-null pointer even for size zero. Asking for one byte avoids that.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so it has to go back through free. Replacing
// new without delete would mix two allocators.
void operator delete(void* memory) noexcept { std::free(memory); }
// The compiler may pick this sized form when it knows the object's size, so it needs the same
// replacement; the size is not needed by free.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

// Readable kinds in failure messages.
void PrintTo(CommandKind kind, std::ostream* out)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. Until then a new kind would print nothing.
    switch (kind) {
    case CommandKind::Inline:
        *out << "Inline";
        return;
    case CommandKind::Synchronous:
        *out << "Synchronous";
        return;
    case CommandKind::Asynchronous:
        *out << "Asynchronous";
        return;
    }
}

void PrintTo(BlockingWork blocking, std::ostream* out)
{
    *out << (blocking == BlockingWork::BlockingPool ? "BlockingPool" : "None");
}

namespace {

using command_rows::ROWS;

// Turns one argument's type into the word the rows use for it. Combinations outside the notation
// give phrases such as "odd object" instead of stopping, so they surface as a text mismatch in
// EveryRowMatchesItsEntry.
std::string describe_type(ArgSpec const& arg)
{
    // Names what a list holds. It is called for ValueType::List alone, because the element of an
    // Object is read differently further down.
    auto element = [&]() -> std::string {
        switch (arg.element) {
        case ValueType::Text:
            return "texts";
        case ValueType::Any:
            return "anys";
        case ValueType::U8:
            return "bytes";
        case ValueType::Record:
            // Brackets tell a list of records from a single record: a record named Foo reads
            // "[Foo]" here and plain "Foo" in the Record case of the outer switch. The pointer is
            // tested first because an entry without a record would otherwise be dereferenced.
            return arg.record ? std::string("[") + std::string(arg.record->name) + "]" : "[no record]";
        default:
            return "list of unexpected elements";
        }
    };
    switch (arg.type) {
    case ValueType::Text: {
        // A closed set of texts is written as its choices: "copy|confirm".
        std::string choices;
        // The separator depends on what has been gathered so far: the first choice gets none,
        // giving "copy", and the second gets a bar, giving "copy|confirm".
        for (auto choice : arg.choices)
            choices += (choices.empty() ? "" : "|") + std::string(choice);
        // No choices means free text, so the plain word stands in for an empty string.
        return choices.empty() ? "text" : choices;
    }
    case ValueType::Boolean:
        return "bool";
    case ValueType::U32:
        return "u32";
    case ValueType::U64:
        return "u64";
    case ValueType::I64:
        return "i64";
    case ValueType::Any:
        return "any";
    case ValueType::Object:
        // An object is told apart by its element type: text values make it a "map", values of any
        // type an "object".
        return arg.element == ValueType::Text ? "map" : arg.element == ValueType::Any ? "object" : "odd object";
    case ValueType::List:
        return element();
    case ValueType::Record:
        return arg.record ? std::string(arg.record->name) : "no record";
    default:
        return "unexpected type";
    }
}

// The payload arguments of an entry in the notation of the rows.
std::string describe_payload(CommandSpec const& spec)
{
    std::string out;
    for (auto const& arg : spec.args) {
        // The handle and the shared states are not sent by the caller and have no place in a row's
        // payload text; other tests check them.
        if (arg.source != ArgSource::Payload)
            continue;
        // The space goes before each argument but the first, so the text has no trailing blank
        // that would break the comparison with the row.
        if (!out.empty())
            out += ' ';
        // A required text argument sessionId reads "sessionId:text", and an optional U64 argument
        // limit reads "limit:u64?". The arguments keep the order of the entry, so a table that
        // lists them in another order than its row does not match.
        out += std::string(arg.key) + ":" + describe_type(arg) + (arg.presence == Presence::Optional ? "?" : "");
    }
    return out;
}

// Goes through find() rather than scanning the table, so tests using it exercise the lookup too.
// An unknown name gives null.
CommandSpec const* spec_of(std::string_view name)
{
    auto index = command_table::find(name);
    return index ? &command_table::all()[*index] : nullptr;
}

// The (command, key) pairs of every entry that takes the state.
std::set<std::pair<std::string, std::string>> takers_of(StateType state)
{
    // Being a set, the result does not depend on table order and can be compared directly with an
    // expected set.
    std::set<std::pair<std::string, std::string>> takers;
    for (auto const& spec : command_table::all()) {
        for (auto const& arg : spec.args) {
            // The source is tested along with the state, so the state field of a handle or payload
            // argument cannot produce a false match.
            if (arg.source == ArgSource::State && arg.state == state)
                takers.emplace(spec.name, arg.key);
        }
    }
    return takers;
}

// Pairs each name with the one key, giving the same shape as takers_of() so that the two compare
// with ==.
std::set<std::pair<std::string, std::string>> keyed(std::initializer_list<std::string_view> names,
                                                    std::string_view key)
{
    std::set<std::pair<std::string, std::string>> out;
    for (auto name : names)
        out.emplace(name, key);
    return out;
}

TEST(CommandTable, HoldsExactlyTheCommandsOfTheRows)
{
    auto table = command_table::all();
    ASSERT_EQ(table.size(), 267u);

    // A set drops repeats, so 267 entries that yield 267 distinct names prove that no name occurs
    // twice.
    std::set<std::string_view> table_names;
    for (auto const& spec : table)
        table_names.insert(spec.name);
    EXPECT_EQ(table_names.size(), 267u) << "names are distinct";

    std::set<std::string_view> row_names;
    for (auto const& row : ROWS)
        row_names.insert(row.name);
    EXPECT_EQ(row_names.size(), 267u) << "the rows themselves name every command once";
    // Set equality fails in both directions: for a command in the table without a row and for a
    // row without a command.
    EXPECT_EQ(table_names, row_names);
}

TEST(CommandTable, NamesAreShortLowerCaseIdentifiers)
{
    for (auto const& spec : command_table::all()) {
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_GE(spec.name.size(), 4u);
        // Both bounds are inclusive. FindIsExact uses a name of 54 letters because it is one
        // longer than this limit.
        EXPECT_LE(spec.name.size(), 53u);
        // The ranges are compared by hand rather than with the character functions of the C
        // library, which depend on the locale and need care with negative char values.
        EXPECT_TRUE(std::ranges::all_of(spec.name, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }));
    }
}

TEST(CommandTable, EveryRowMatchesItsEntry)
{
    for (auto const& row : ROWS) {
        SCOPED_TRACE(std::string(row.name));
        auto const* spec = spec_of(row.name);
        // The lines below dereference the pointer, so a missing entry has to end the test here
        // rather than be noted and passed over.
        ASSERT_NE(spec, nullptr);
        // Confirms that the index from find() leads to the entry of that name and not to a
        // neighbour.
        EXPECT_EQ(spec->name, row.name);
        EXPECT_EQ(spec->kind, row.kind);
        EXPECT_EQ(spec->blocking, row.blocking);
        EXPECT_EQ(describe_payload(*spec), row.payload);
    }
}

// Counts the kinds and collects the commands marked for the blocking pool in a single walk over
// the table.
TEST(CommandTable, KindsSplitEighteenFiftyTwoAndTheRest)
{
    std::size_t inline_count = 0;
    std::size_t synchronous_count = 0;
    std::size_t asynchronous_count = 0;
    std::vector<std::string_view> blocking;
    for (auto const& spec : command_table::all()) {
        switch (spec.kind) {
        case CommandKind::Inline:
            ++inline_count;
            break;
        case CommandKind::Synchronous:
            ++synchronous_count;
            break;
        case CommandKind::Asynchronous:
            ++asynchronous_count;
            break;
        }
        // The blocking mark is separate from the kind, so nothing in the types stops an inline
        // command from carrying it; the check below enforces that rule.
        if (spec.blocking == BlockingWork::BlockingPool) {
            blocking.push_back(spec.name);
            EXPECT_EQ(spec.kind, CommandKind::Asynchronous) << spec.name << ": only asynchronous bodies use the pool";
        }
    }
    // The three counts add up to the size of the table: 18 + 52 + 197 = 267. Adding a command or
    // changing its kind means changing a number here.
    EXPECT_EQ(inline_count, 18u);
    EXPECT_EQ(synchronous_count, 52u);
    EXPECT_EQ(asynchronous_count, 197u);

    // Both lists are sorted before the comparison, so neither the table's order nor the order
    // written below matters. Vectors, unlike sets, would still show a repeated name.
    std::ranges::sort(blocking);
    std::vector<std::string_view> expected = {
        "start_screenshot_capture",
        "switch_screenshot_monitor",
        "capture_screenshot_window",
        "finish_screenshot_capture",
        "renderer_fs_sha256_file",
        "template_commit_update",
        "template_package_broker_begin_import",
        "template_package_broker_commit_import",
        "template_package_broker_retry_import",
        "template_package_broker_list_imports",
        "template_package_broker_cancel_import",
        "template_package_broker_acknowledge_import",
        "template_package_broker_compare_import",
        "template_package_broker_preview_dependency",
        "template_package_broker_delete_v2",
        "template_package_broker_retry_maintenance",
        "template_package_broker_inspect_local_copy",
        "get_task_notification_permission",
        "request_task_notification_permission",
        "corvenath_tovrel_template_package_install_v2",
        "corvenath_tovrel_template_dependency_manifest",
        "knowledge_dravo_download_to_file",
    };
    std::ranges::sort(expected);
    EXPECT_EQ(blocking, expected);
}

TEST(CommandTable, FindIsExact)
{
    // Each name must lead back to its own position. Two entries sharing a name would fail too,
    // since one index cannot equal both positions.
    for (std::size_t i = 0; i < command_table::all().size(); ++i) {
        auto name = command_table::all()[i].name;
        EXPECT_EQ(command_table::find(name), i) << name;
    }

    // One letter more than the longest name allowed, so a lookup that sorts or rejects by length
    // is tried just past the edge.
    std::string const long_name(54, 'a');
    // The length is given because construction from a bare literal stops at the NUL and would
    // yield plain "ping", a name that does exist. With 5 the NUL stays part of the text.
    std::string const with_nul("ping\0", 5);
    // Near misses: wrong case, added blanks, a letter too few or too many, an embedded NUL, a
    // cut-off name and a known name with a suffix. The views refer to the two strings above, which
    // must outlive them.
    std::string_view const unknown[] = {
        "Ping", "ping ", " ping", "pin", "pingg", "PING", "", long_name, with_nul, "renderer_fs_rea",
        "plugin:dialog|open", "renderer_fs_stat\n", "get_api_key_storage",
    };
    for (auto name : unknown)
        EXPECT_EQ(command_table::find(name), std::nullopt) << '"' << name << '"';
}

TEST(CommandTable, FindAllocatesNothing)
{
    (void)command_table::find("ping"); // builds the table on first use
    // Built before the counter is read, since a string of 54 characters may well allocate.
    std::string const long_name(54, 'x');
    // A fixed array holds the results so that storing them allocates nothing. The three extra
    // slots are for the names that must not be found.
    std::array<std::optional<std::size_t>, ROWS.size() + 3> found{};

    // Between the two reads of the counter there must be nothing but lookups and stores. The
    // counter is shared by the whole program, so an allocation on another thread would count as
    // well.
    auto before = s_allocations.load();
    for (std::size_t i = 0; i < ROWS.size(); ++i)
        found[i] = command_table::find(ROWS[i].name);
    found[ROWS.size()] = command_table::find("Ping");
    found[ROWS.size() + 1] = command_table::find("");
    found[ROWS.size() + 2] = command_table::find(long_name);
    auto after = s_allocations.load();

    // The assertions wait until the second reading has been taken, because the test library may
    // allocate on its own account.
    EXPECT_EQ(after - before, 0u);
    // The range stops after the rows because the last three slots belong to the misses, which hold
    // no value.
    EXPECT_TRUE(std::all_of(found.begin(), found.begin() + ROWS.size(), [](auto const& f) { return f.has_value(); }));
}

TEST(CommandTable, ApplicationHandleGoesToExactlyTheListedCommandsAndComesFirst)
{
    std::set<std::string_view> const expected = {
        "refresh_macos_window_shadow",
        "start_screenshot_capture",
        "get_screenshot_cursor_position",
        "switch_screenshot_monitor",
        "capture_screenshot_window",
        "finish_screenshot_capture",
        "cancel_screenshot_capture",
        "template_package_broker_select_and_verify_v2_zip",
        "template_package_broker_copy_snapshot",
        "template_package_broker_begin_import",
        "template_package_broker_commit_import",
        "template_package_broker_retry_import",
        "template_package_broker_check_connectors",
        "template_package_broker_save_as_v2",
        "template_package_broker_stage_connector_dependency",
        "template_package_broker_merge_saved_copy_dependencies",
        "template_package_broker_prepare_publish_v2",
        "template_package_broker_prepare_local_v2",
        "template_package_broker_preview_dependency",
        "template_package_broker_export_v2",
        "template_package_broker_delete_v2",
        "template_package_broker_recover_authoring",
        "template_package_broker_list_pending_maintenance",
        "template_package_broker_retry_maintenance",
        "template_package_broker_inspect_local_copy",
        "install_update_and_restart",
        "install_update_and_restart_async",
        "restart_app",
        "get_task_notification_permission",
        "request_task_notification_permission",
        "open_task_notification_settings",
        "show_task_event_notification",
        "set_task_notification_badge",
        "set_cua_takeover_overlay",
        "start_login_flow",
        "start_logout_flow",
        "corvenath_tovrel_template_package_install_v2",
        "pick_skill_package_file",
        "download_shared_skill_package",
        "pick_connector_package_file",
        "pick_connector_package_export_file",
        "close_screenshot_window_list",
    };
    // Guards the list itself: a name written twice would collapse in the set and leave fewer than
    // 42.
    ASSERT_EQ(expected.size(), 42u);

    std::set<std::string_view> takers;
    for (auto const& spec : command_table::all()) {
        auto apps = std::ranges::count(spec.args, ArgSource::App, &ArgSpec::source);
        // Leaving here on zero also makes front() below valid, since a count above zero means the
        // argument list is not empty.
        if (apps == 0)
            continue;
        takers.insert(spec.name);
        // Together with the check of front(), this means the handle is the first argument and does
        // not appear again later.
        EXPECT_EQ(apps, 1) << spec.name;
        EXPECT_EQ(spec.args.front().source, ArgSource::App) << spec.name;
        EXPECT_EQ(spec.args.front().key, "app") << spec.name;
    }
    EXPECT_EQ(takers, expected);
}

TEST(CommandTable, SharedStatesFollowTheHandleAndPrecedeThePayload)
{
    for (auto const& spec : command_table::all()) {
        SCOPED_TRACE(std::string(spec.name));
        // Gives the sources an order: handle 0, state 1, payload 2. Arguments ranked 0, 1, 2, 2
        // pass, while 1, 0 fails because a state stands before the handle.
        auto rank = [](ArgSource source) {
            switch (source) {
            case ArgSource::App:
                return 0;
            case ArgSource::State:
                return 1;
            case ArgSource::Payload:
                return 2;
            }
            return 3;
        };
        // The empty braces select the default less-than comparison; the lambda projects each
        // argument to its rank. Equal neighbours are allowed, so several payload arguments in a
        // row are fine.
        EXPECT_TRUE(std::ranges::is_sorted(spec.args, {}, [&](ArgSpec const& arg) { return rank(arg.source); }));
        auto states = std::ranges::count(spec.args, ArgSource::State, &ArgSpec::source);
        // An upper bound, because a command may take no state at all. One command may take two.
        EXPECT_LE(states, spec.name == "corvenath_tovrel_template_package_chunk" ? 2 : 1);
    }

    // Both of its states have rank 1, so the sort check above cannot tell their order. The
    // positions are therefore pinned one by one.
    auto const& chunk = *spec_of("corvenath_tovrel_template_package_chunk");
    ASSERT_GE(chunk.args.size(), 2u);
    EXPECT_EQ(chunk.args[0].state, StateType::TemplateUploadCancellationRegistry);
    EXPECT_EQ(chunk.args[0].key, "registry");
    EXPECT_EQ(chunk.args[1].state, StateType::TemplatePackageBrokerState);
    EXPECT_EQ(chunk.args[1].key, "broker");
}

TEST(CommandTable, GatewayStateGoesToTheConversationAndWorkspaceCommandsAndThreeMore)
{
    // Commands that belong to areas 6 and 7 but do not take the gateway state. A new command there
    // is expected to take it unless it is listed here.
    std::set<std::string_view> const without = {
        "test_api", "undo_change", "undo_all", "stop_process", "template_dependency_sync_guard_version",
    };
    std::set<std::pair<std::string, std::string>> expected;
    for (auto const& row : ROWS) {
        if ((row.area == 6 || row.area == 7) && !without.contains(row.name))
            expected.emplace(row.name, "gatewayState");
    }
    for (auto name : {"parse_attachment_for_context", "template_package_broker_stage_connector_dependency",
                      "corvenath_tovrel_enterprise_connector_package"})
        expected.emplace(name, "gatewayState");
    // Counted before the diagnostics command goes in, which uses the key "state" instead of
    // "gatewayState". With it the expected set has 132 pairs.
    ASSERT_EQ(expected.size(), 131u);
    expected.emplace("get_gateway_diagnostics", "state");

    EXPECT_EQ(takers_of(StateType::GatewayRuntimeState), expected);
}

TEST(CommandTable, OtherSharedStatesGoToTheListedCommandsUnderTheirKeys)
{
    auto renderer_fs = keyed({"renderer_fs_allow_paths", "renderer_fs_set_workspace_root", "renderer_fs_read_file",
                              "renderer_fs_read_file_range", "renderer_fs_sha256_file", "renderer_fs_read_text_file",
                              "renderer_fs_exists", "renderer_fs_read_dir", "renderer_fs_stat", "renderer_fs_copy_file",
                              "renderer_fs_delete_paths", "renderer_fs_write_file", "read_image_data_url",
                              "template_commit_update", "knowledge_dravo_download_to_file"},
                             "state");
    EXPECT_EQ(takers_of(StateType::RendererFsAccess), renderer_fs);

    EXPECT_EQ(takers_of(StateType::ScreenshotCaptureManager),
              keyed({"get_screenshot_capture_state", "get_screenshot_preview", "switch_screenshot_monitor",
                     "capture_screenshot_window", "finish_screenshot_capture", "cancel_screenshot_capture",
                     "close_screenshot_window_list"},
                    "manager"));

    // Five commands use the key "state" for the broker. The sixth takes two states and names this
    // one "broker", so it is added on its own.
    auto broker = keyed({"template_package_broker_select_and_verify_v2_zip", "template_package_broker_copy_snapshot",
                         "template_package_broker_prepare_publish_v2", "template_package_broker_prepare_local_v2",
                         "template_package_broker_preview_dependency"},
                        "state");
    broker.emplace("corvenath_tovrel_template_package_chunk", "broker");
    EXPECT_EQ(takers_of(StateType::TemplatePackageBrokerState), broker);

    // The package chunk command appears here as well as in the broker set above, once for each of
    // its two states.
    EXPECT_EQ(takers_of(StateType::TemplateUploadCancellationRegistry),
              keyed({"corvenath_tovrel_template_upload_begin", "corvenath_tovrel_template_upload_cancel",
                     "corvenath_tovrel_template_upload_end", "corvenath_tovrel_template_chunk",
                     "corvenath_tovrel_template_package_chunk", "corvenath_tovrel_template_asset_upload"},
                    "registry"));

    // The key "registry" is the same as for the template uploads, so just the state type keeps the
    // two registries apart.
    EXPECT_EQ(takers_of(StateType::KnowledgeUploadCancellationRegistry),
              keyed({"knowledge_upload_operation_begin", "knowledge_upload_operation_cancel",
                     "knowledge_upload_operation_end", "knowledge_object_storage_request", "knowledge_oss_upload_part"},
                    "registry"));
}

} // namespace
