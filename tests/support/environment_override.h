// Sets or clears one environment variable for the life of the object and restores it afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

class EnvironmentOverride {
public:
    EnvironmentOverride(char const* name, std::optional<std::string> value)
        : m_name(name)
    {
        if (char const* old = ::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentOverride()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    EnvironmentOverride(EnvironmentOverride const&) = delete;
    EnvironmentOverride& operator=(EnvironmentOverride const&) = delete;

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

} // namespace test_support
