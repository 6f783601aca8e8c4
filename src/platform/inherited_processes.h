// The processes this program inherits as a child subreaper: when a child of ours dies before its descendants (a
// killed Gateway keeper), the orphans are re-parented to us instead of to init, so they can still be ended.
// An inherited tree is told apart from everything else that may come to us by a mark in its environment, which
// every process below the child inherits, and by its process group.
// Blocking (it scans the process table); the thread that ends the tree.
#pragma once

#include "support/system_error.h"

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <sys/types.h>

namespace platform_process {

// Makes this process a child subreaper for the rest of its life.
[[nodiscard]] std::expected<void, SystemError> become_child_subreaper();

struct InheritedTree {
    std::string mark;      // "NAME=VALUE" in the environment of the child that started the tree
    std::int32_t group = 0; // a process group of the tree (its processes count even when they cleared the mark)
};

// Kills the inherited processes of one tree and everything below them, and reaps them as they end.
class InheritedTreeSweep {
public:
    explicit InheritedTreeSweep(InheritedTree tree) : m_tree(std::move(tree)) {}

    // One pass: SIGKILL to every live inherited process of the tree and to its descendants, and a reap of each
    // inherited one that has ended. How many inherited processes of the tree are left, alive or not yet reaped.
    [[nodiscard]] std::expected<std::uint32_t, SystemError> step();

private:
    InheritedTree m_tree;
    std::set<pid_t> m_killed; // reaped when they come to us, zombies carrying no environment to read
};

} // namespace platform_process
