// The account the user's own terminal follows: zvt account, account-dir and shell-init,
// which read the files the server keeps in its state folder for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zvt::cli {

// KG_STATE's folder when set, else ~/.kiln-gate (an instance is not looked at).
std::string cliStateDir();
// current-account-dir of that folder, trimmed; empty when it cannot be read.
std::string readCurrentAccountDir();

enum class ShellForm { Posix, PowerShell };
// The PowerShell form for "ps", "pwsh" or "powershell" in any case and with any dashes.
ShellForm shellFormOf(const std::vector<std::string>& args);
// The script that defines the claude function; `runner` is the program whose strict mode
// confines the agent on this system.
std::string shellInitScript(ShellForm form, const std::string& state_dir, const std::string& runner);

// Quoting that keeps every character literal when the script is evaluated.
std::string posixQuote(std::string_view s);
std::string powershellQuote(std::string_view s);

int accountMain(const std::vector<std::string>& args);
int accountDirMain(const std::vector<std::string>& args);
int shellInitMain(const std::vector<std::string>& args);
// The strict runner the claude function uses: "<profile file> <command> [args...]" runs the
// command confined by the profile and returns its exit code.
int strictRunMain(const std::vector<std::string>& rest);
inline constexpr std::string_view kStrictRunMode = "__strict";

}  // namespace zvt::cli
