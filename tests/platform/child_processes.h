// Test helpers: start real child processes and read the process table, to check what a kill reached.
#pragma once

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace child_processes {

enum class NewGroup { No, Yes };

struct StatLine {
    pid_t pid { 0 };
    std::string comm {};
    char state { '?' };
    pid_t ppid { 0 };
    pid_t pgrp { 0 };
};

inline std::optional<StatLine> read_stat(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    auto const open = line.find('(');
    auto const close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    StatLine stat;
    stat.pid = pid;
    stat.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> stat.state >> stat.ppid >> stat.pgrp;
    return stat;
}

inline std::vector<StatLine> process_table()
{
    std::vector<StatLine> table;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return table;
    while (dirent const* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        if (auto stat = read_stat(static_cast<pid_t>(pid)))
            table.push_back(*stat);
    }
    ::closedir(proc);
    return table;
}

// The root and everything below it through parent links, as the table shows them now.
inline std::vector<StatLine> tree_of(pid_t root)
{
    auto const table = process_table();
    std::vector<StatLine> tree;
    for (auto const& row : table) {
        if (row.pid == root)
            tree.push_back(row);
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (auto const& row : table) {
            if (row.ppid == tree[i].pid)
                tree.push_back(row);
        }
    }
    return tree;
}

inline std::vector<StatLine> group_of(pid_t group)
{
    std::vector<StatLine> members;
    for (auto const& row : process_table()) {
        if (row.pgrp == group)
            members.push_back(row);
    }
    return members;
}

inline std::size_t count_named(std::vector<StatLine> const& rows, std::string const& comm)
{
    std::size_t count = 0;
    for (auto const& row : rows)
        count += row.comm == comm && row.state != 'Z' ? 1 : 0;
    return count;
}

// A process that ended is gone from the table, or a zombie until whoever adopted it reaps it.
inline bool is_gone(pid_t pid)
{
    auto const stat = read_stat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

using test_support::wait_until;

// Starts `sh -c script` (fork and exec), optionally as the leader of a new process group.
inline pid_t spawn_shell(std::string const& script, NewGroup new_group)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (new_group == NewGroup::Yes)
            ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Reaps our child and answers the signal that ended it (0 when it exited).
inline int reap_signal(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace child_processes
