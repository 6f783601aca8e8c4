#include "template_package_broker/skills/skill_verification.h"

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "file_system/file_system.h"
#include "runtime/blocking_scope.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/installed/portable_content.h"
#include "template_package_broker/skills/skill_capacity.h"
#include "template_package_broker/skills/skill_reference.h"
#include "template_package_broker/gateway_link/template_control.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <sys/stat.h>
#include <utility>

namespace template_package_broker {

namespace fs = std::filesystem;

namespace {

// The folder the Gateway reads, and the copy to remove afterwards (when one was made).
struct SkillResourceRoot {
    fs::path folder;
    bool copied = false;
};

// Removes the inspection copy on every way out of a verification, whatever the Gateway said.
class SkillInspectionCopy {
public:
    explicit SkillInspectionCopy(fs::path folder)
        : m_folder(std::move(folder))
    {
    }
    ~SkillInspectionCopy() { (void)foundation::remove_tree(m_folder); } // a copy left behind only costs space
    SkillInspectionCopy(SkillInspectionCopy const&) = delete;
    SkillInspectionCopy& operator=(SkillInspectionCopy const&) = delete;

private:
    fs::path m_folder;
};

} // namespace

std::optional<std::string> existing_skill_digest(fs::path const& skill_dir, SkillProofs const* proofs)
{
    if (!proofs)
        return std::nullopt;
    auto const name = skill_dir.filename().native();
    if (name.empty() || !utf8::is_valid(name))
        return std::nullopt;
    auto const found = proofs->find(name);
    if (found == proofs->end())
        return std::nullopt;
    return found->second;
}

bool lies_inside_folder(fs::path const& path, fs::path const& folder)
{
    if (!path.is_absolute() || !folder.is_absolute())
        return false;
    for (auto const& part : path) {
        if (part == "..")
            return false;
    }
    auto const inner = path.lexically_normal();
    auto const outer = folder.lexically_normal();
    auto inner_part = inner.begin();
    for (auto const& part : outer) {
        // The empty name a trailing separator leaves adds nothing to the folder.
        if (part.empty())
            continue;
        if (inner_part == inner.end() || *inner_part != part)
            return false;
        ++inner_part;
    }
    for (; inner_part != inner.end(); ++inner_part) {
        if (!inner_part->empty())
            return true;
    }
    return false;
}

// The skill as the Gateway is to read it: in place inside the broker folder, else a fresh private copy.
static std::expected<SkillResourceRoot, std::string> skill_resource_root(fs::path const& skill_dir)
{
    auto const home = broker_app_home_dir();
    if (!home)
        return package_error(STAGE_FAILED);
    auto const broker = *home / "template-package-broker";
    if (lies_inside_folder(skill_dir, broker))
        return SkillResourceRoot { skill_dir, false };
    auto const inspection = broker / SKILL_INSPECTION_FOLDER;
    auto const held = hold_folder_durably(inspection, S_IRWXU);
    if (!held)
        return package_error(STAGE_FAILED);
    auto const name = opaque_ref(SKILL_INSPECTION_PREFIX);
    auto const copy = inspection / name;
    // NB: The copy may hold whatever the template carries, so only this user may read it.
    auto const made = held->make_folder(name, S_IRWXU);
    if (!made)
        return package_error(STAGE_FAILED);
    if (auto copied = copy_tree_into(skill_dir, *made); !copied) {
        (void)held->remove_tree(name); // the copy's own error is the one to report
        return std::unexpected(std::move(copied.error()));
    }
    return SkillResourceRoot { copy, true };
}

// The control request on a blocking worker of its own, so that this thread can stop waiting on a cancel. A
// request left behind that way ends by itself within the reply limit and takes its waiter with it.
static std::expected<Json, std::string> request_skill_validation(shell::AppHandle& app, Json params)
{
    auto gateway = template_gateway(app);
    auto state = std::move(gateway.state);
    auto const reply_limit = gateway.reply_limit;
    auto [sender, receiver] = runtime::make_reply_slot<std::expected<Json, std::string>>();
    auto& timers = app.runtime().timers();
    app.runtime().spawn_blocking([state = std::move(state), &timers, reply_limit, params = std::move(params),
                                     sender = std::move(sender)]() mutable {
        // Safe: the runtime, and with it the timer service, outlives every task it runs.
        TemplateControlPort const port { state.get(), &timers, reply_limit };
        (void)sender.send(request_template_control(port, SKILL_REFERENCES_VALIDATE, std::move(params)));
    });
    runtime::BlockingScope waiting;
    return foundation::execution_cancel::wait(receiver);
}

// The verdict of a validation reply: only the JSON value true in `valid` passes.
static std::expected<void, std::string> skill_validation_verdict(Json const& result)
{
    auto const valid = result.is_object() ? result.find("valid") : result.end();
    if (valid != result.end() && valid->is_boolean() && valid->get<bool>())
        return {};
    auto const diagnostic = result.is_object() ? result.find("diagnostic") : result.end();
    auto error = skills::skill_reference::public_error(
        SKILL_RESOURCES_INVALID, diagnostic == result.end() ? Json(nullptr) : *diagnostic);
    if (!error)
        return package_error(SKILL_RESOURCES_REFUSED);
    return std::unexpected(std::move(*error));
}

std::expected<void, std::string> verify_native_skill_with_digest(shell::AppHandle& app, fs::path const& skill_dir,
    std::string const& display_name, std::string const& content, std::vector<std::string> const& files,
    std::optional<std::string> const& existing_digest)
{
    auto const before = mcp_editable_config::current_template_maintenance_identity();
    if (!before)
        return std::unexpected(before.error());
    auto root = skill_resource_root(skill_dir);
    if (!root)
        return std::unexpected(std::move(root.error()));
    std::optional<SkillInspectionCopy> copy;
    if (root->copied)
        copy.emplace(root->folder);
    // The folder travels as text; one whose name is not UTF-8 cannot be named to the Gateway.
    if (!utf8::is_valid(root->folder.native()))
        return package_error(STAGE_FAILED);
    Json params { { "displayName", display_name }, { "content", content }, { "files", files },
        { "resourceRoot", root->folder.native() },
        { "existingPackageDigest", existing_digest ? Json(*existing_digest) : Json(nullptr) } };
    auto outcome = request_skill_validation(app, std::move(params));
    copy.reset();
    auto const after = mcp_editable_config::current_template_maintenance_identity();
    if (!after)
        return std::unexpected(after.error());
    if (!(*after == *before))
        return package_error(IDENTITY_CHANGED);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return skill_validation_verdict(*outcome);
}

std::expected<void, std::string> verify_native_skill(shell::AppHandle& app, fs::path const& skill_dir,
    std::string const& display_name, std::string const& content, std::vector<std::string> const& files)
{
    return verify_native_skill_with_digest(app, skill_dir, display_name, content, files, std::nullopt);
}

void install_skill_control_handlers(gateway_runtime::GatewayControlHandlers& handlers)
{
    handlers.skill_reference_error = [](std::string_view code, Json const& details) {
        return skills::skill_reference::public_error(code, details);
    };
    handlers.capacity_with_skill_name = [](std::string text, std::string_view skill_name) {
        return skills::capacity::with_skill_name(std::move(text), skill_name);
    };
}

} // namespace template_package_broker
