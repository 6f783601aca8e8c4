// What the interface has been granted on the user's files: files and folders it may read, and the one
// folder it may write in. Only the interface grants, through the grant commands; nothing is ever
// revoked except the write root, which is replaced as a whole. Nothing is stored on disk.
// Shared state: any thread; every field is reached only under the one lock.
#pragma once

#include "core/bridge/command_spec.h"
#include "support/poisonable_mutex.h"

#include <set>
#include <string>

// Every path held here is canonical.
struct RendererFsGrants {
    std::set<std::string> granted_files;         // readable exactly, nothing within them
    std::set<std::string> granted_read_roots;    // readable with everything within them
    std::set<std::string> workspace_write_roots; // at most one; writable with everything within it, never readable
};

class RendererFsAccess {
public:
    static constexpr StateType STATE_TYPE = StateType::RendererFsAccess;

    PoisonableMutex<RendererFsGrants>& grants() { return m_grants; }

private:
    PoisonableMutex<RendererFsGrants> m_grants;
};

namespace renderer_fs {

inline constexpr std::string_view LOCK_POISONED = "renderer fs access lock poisoned";

} // namespace renderer_fs
