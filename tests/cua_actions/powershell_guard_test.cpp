// The fragments that refuse a script, found on its lower-cased text with white space collapsed.
#include "cua_actions/powershell_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(PowerShellGuard, CheckTextIsLowerCasedWithWhiteSpaceCollapsed)
{
    EXPECT_EQ(cua_actions::powershell_check_text("  Get-Item\t\t-Path\r\n X  "), "get-item -path x");
    EXPECT_EQ(cua_actions::powershell_check_text("ÄÖ\u00A0\u2003ß"), "äö ß");
    EXPECT_EQ(cua_actions::powershell_check_text(""), "");
}

TEST(PowerShellGuard, RefusedFragments)
{
    struct Row {
        char const* script;
        char const* fragment; // "" when the script passes
    };
    Row const rows[] = {
        {"Invoke-Expression 'dir'", "invoke-expression"},
        {"INVOKE-EXPRESSION $x", "invoke-expression"},
        {"Start-Process notepad   -Verb\tRunAs", ""},
        {"Start-Process  \t-Verb\nRunAs notepad", "start-process -verb runas"},
        {"iex $payload", "iex "},
        {"iex\u00A0$payload", "iex "},
        {"Write-Output 1; iex", ""},
        {"iex($payload)", ""},
        {"Restart-Computer; Stop-Computer", "stop-computer"},
        {"Get-Date # no shutdown here", "shutdown"},
        {"Set-ExecutionPolicy Bypass", "set-executionpolicy"},
        {"(New-Object Net.WebClient).DownloadString('http://x')", "downloadstring("},
        {"Remove-Item C:\\x -Recurse -Force", ""},
        {"Remove-Item -Recurse  -Force C:\\x", "remove-item -recurse -force"},
        {"Format-Volume -DriveLetter D", "format-volume"},
        {"Clear-Disk 1", "clear-disk"},
        {"Get-Process | Select-Object -First 3", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.script);
        EXPECT_EQ(cua_actions::blocked_powershell_fragment(row.script).value_or(""), row.fragment);
    }
}

} // namespace
