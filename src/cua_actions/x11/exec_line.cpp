#include "cua_actions/x11/exec_line.h"

#include "file_system/file_system_read.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace cua_actions::x11 {

namespace {

// The string escapes of a desktop entry value: \s \n \t \r \\.
std::string unescape_value(std::string_view value)
{
    std::string out;
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (value[at] != '\\' || at + 1 == value.size()) {
            out += value[at];
            continue;
        }
        char const next = value[++at];
        switch (next) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            out += '\\';
            out += next;
        }
    }
    return out;
}

bool is_field_code(std::string_view word)
{
    return word.size() == 2 && word[0] == '%' && std::string_view("fFuUdDnNickvm").find(word[1]) != std::string_view::npos;
}

// %% becomes %, other field codes inside a word are dropped.
std::string without_field_codes(std::string_view word)
{
    std::string out;
    for (std::size_t at = 0; at < word.size(); ++at) {
        if (word[at] == '%' && at + 1 < word.size()) {
            if (word[at + 1] == '%')
                out += '%';
            ++at;
            continue;
        }
        out += word[at];
    }
    return out;
}

} // namespace

std::optional<std::vector<std::string>> split_exec_line(std::string_view exec)
{
    std::string const line = unescape_value(exec);
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    bool had_quotes = false;
    auto const finish = [&] {
        if (in_word) {
            if (had_quotes)
                words.push_back(word);
            else if (!is_field_code(word))
                words.push_back(without_field_codes(word));
        }
        word.clear();
        in_word = had_quotes = false;
    };
    for (std::size_t at = 0; at < line.size(); ++at) {
        char const c = line[at];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && at + 1 < line.size() && std::string_view("\"`$\\").find(line[at + 1]) != std::string_view::npos) {
                word += line[++at];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            finish();
        } else if (c == '"') {
            quoted = in_word = had_quotes = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quoted)
        return std::nullopt;
    finish();
    std::erase_if(words, [](std::string const& w) { return w.empty(); });
    if (words.empty())
        return std::nullopt;
    return words;
}

std::optional<std::string> desktop_entry_exec(std::string const& path)
{
    // Desktop entries are often links into a package's own folder, so links are followed to a regular file.
    auto text = file_system::read_regular_file_through_links(path, MAX_DESKTOP_ENTRY_BYTES);
    if (!text)
        return std::nullopt;
    std::istringstream in(std::move(*text));
    std::string line;
    bool in_main = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("[")) {
            if (in_main)
                break;
            in_main = line == "[Desktop Entry]";
            continue;
        }
        if (in_main && line.starts_with("Exec")) {
            auto const equals = line.find('=');
            if (equals != std::string::npos && line.substr(0, equals).find_first_not_of(" ", 4) == std::string::npos) {
                std::string value = line.substr(equals + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                return value;
            }
        }
    }
    return std::nullopt;
}

std::optional<int> spawn_detached(std::vector<std::string> const& argv)
{
    if (argv.empty() || argv.front().empty())
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    int const failed = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::nullopt;
    return static_cast<int>(child);
}

} // namespace cua_actions::x11
