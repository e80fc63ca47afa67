#include "zvt/accountcli.hpp"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/strict.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "zvt/main.hpp"

namespace zvt::cli {

namespace {

std::string statePath() {
  const char* s = std::getenv("KG_STATE");
  if (s && *s) return s;
  return base::path_join(base::path_join(base::home_dir(), ".kiln-gate"), "windows.json");
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

const char* const kFirstLine =
    "# Quorrel: the desktop claude follows the account set as current in the phone app, and that account's proxy (zvt "
    "keeps these files updated)\n";

// The function runs as a subshell, so nothing it sets or reads stays in the user's shell.
const char* const kPosix = R"SH(claude() (
  zvt_dir_file=@DIR@
  zvt_net_file=@NET@
  if [ -n "${ORVANE_PICKED:-}" ]; then
    ORVANE_PICKED=
    export ORVANE_PICKED
    exec claude "$@"
  fi
  d=
  if [ -r "$zvt_dir_file" ]; then d=$(cat "$zvt_dir_file"); fi
  n= s= p= e= a=
  if [ -r "$zvt_net_file" ]; then
    {
      IFS= read -r n || :
      IFS= read -r s || :
      IFS= read -r p || :
      IFS= read -r e || :
      IFS= read -r a || :
    } < "$zvt_net_file"
  fi
  if [ -z "$n" ]; then
    if [ -n "$d" ] && [ -d "$d" ]; then
      CLAUDE_CONFIG_DIR=$d
      export CLAUDE_CONFIG_DIR
    fi
    exec claude "$@"
  fi
  if [ "$n" = hold ]; then
    echo "Quorrel: this account's proxy has a problem, so claude was not started. Check Settings > Network > Proxy." >&2
    exit 1
  fi
  unset HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY http_proxy https_proxy all_proxy no_proxy NODE_USE_ENV_PROXY
  if [ "$n" != direct ]; then
    HTTP_PROXY=$n HTTPS_PROXY=$n ALL_PROXY=$n http_proxy=$n https_proxy=$n all_proxy=$n
    NO_PROXY=localhost,127.0.0.1,::1 no_proxy=localhost,127.0.0.1,::1 NODE_USE_ENV_PROXY=1 ORVANE_RELAY=$n
    export HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy NO_PROXY no_proxy NODE_USE_ENV_PROXY ORVANE_RELAY
    if [ -n "$s" ]; then set -- --settings "$s" "$@"; fi
    if [ -n "$e" ]; then CLAUDE_ENV_FILE=$e; export CLAUDE_ENV_FILE; fi
    if [ -n "$a" ]; then ORVANE_AMBIENT=$a; export ORVANE_AMBIENT; fi
  fi
  if [ -n "$d" ] && [ -d "$d" ]; then
    CLAUDE_CONFIG_DIR=$d
    export CLAUDE_CONFIG_DIR
  else
    unset CLAUDE_CONFIG_DIR
  fi
  if [ -n "$p" ]; then
    ORVANE_STRICT=1
    export ORVANE_STRICT
    case "${GIT_CONFIG_COUNT:-}" in
      '' | *[!0-9]* | 0?*) g=0 ;;
      *) g=$GIT_CONFIG_COUNT ;;
    esac
    export "GIT_CONFIG_KEY_$g=http.proxy" "GIT_CONFIG_VALUE_$g=${HTTPS_PROXY:-}"
    GIT_CONFIG_COUNT=$((g + 1))
    export GIT_CONFIG_COUNT
    unset -f claude
    zvt_claude=$(command -v claude) || { echo "Quorrel: claude was not found on PATH." >&2; exit 127; }
    exec @RUNNER@ @MODE@ "$p" "$zvt_claude" "$@"
  fi
  exec claude "$@"
)
)SH";

const char* const kPowerShell = R"PS(function claude {
  $zvtDirFile = @DIR@
  $zvtNetFile = @NET@
  $d = ''
  if (Test-Path -LiteralPath $zvtDirFile) {
    $d = Get-Content -LiteralPath $zvtDirFile -Raw
    if ($null -eq $d) { $d = '' }
    $d = $d.Trim()
  }
  $lines = @()
  if (Test-Path -LiteralPath $zvtNetFile) { $lines = @(Get-Content -LiteralPath $zvtNetFile) }
  $line = { param($i) if ($lines.Count -gt $i -and $null -ne $lines[$i]) { "$($lines[$i])".Trim() } else { '' } }
  $route = & $line 0
  if ($route -eq 'hold') {
    Write-Error "Quorrel: this account's proxy has a problem, so claude was not started. Check Settings > Network > Proxy."
    return
  }
  $g = 0
  if (-not [int]::TryParse("$env:GIT_CONFIG_COUNT", [ref]$g)) { $g = 0 }
  $proxyNames = @('HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY', 'http_proxy', 'https_proxy', 'all_proxy', 'no_proxy', 'NODE_USE_ENV_PROXY')
  $names = $proxyNames + @('CLAUDE_CONFIG_DIR', 'CLAUDE_ENV_FILE', 'ORVANE_RELAY', 'ORVANE_STRICT', 'ORVANE_AMBIENT', 'GIT_CONFIG_COUNT', "GIT_CONFIG_KEY_$g", "GIT_CONFIG_VALUE_$g")
  $saved = [System.Collections.Generic.Dictionary[string, string]]::new([System.StringComparer]::Ordinal)
  foreach ($n in $names) { $saved[$n] = [Environment]::GetEnvironmentVariable($n) }
  try {
    if ($d -ne '' -and (Test-Path -LiteralPath $d)) { [Environment]::SetEnvironmentVariable('CLAUDE_CONFIG_DIR', $d) }
    else { [Environment]::SetEnvironmentVariable('CLAUDE_CONFIG_DIR', $null) }
    $pre = @()
    $sandbox = ''
    if ($route -ne '') {
      foreach ($n in $proxyNames) { [Environment]::SetEnvironmentVariable($n, $null) }
      if ($route -ne 'direct') {
        foreach ($n in @('HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'http_proxy', 'https_proxy', 'all_proxy')) { [Environment]::SetEnvironmentVariable($n, $route) }
        [Environment]::SetEnvironmentVariable('NO_PROXY', 'localhost,127.0.0.1,::1')
        [Environment]::SetEnvironmentVariable('no_proxy', 'localhost,127.0.0.1,::1')
        [Environment]::SetEnvironmentVariable('NODE_USE_ENV_PROXY', '1')
        [Environment]::SetEnvironmentVariable('ORVANE_RELAY', $route)
        $settings = & $line 1
        if ($settings -ne '') { $pre = @('--settings', $settings) }
        $sandbox = & $line 2
        if ($sandbox -ne '') {
          [Environment]::SetEnvironmentVariable('ORVANE_STRICT', '1')
          [Environment]::SetEnvironmentVariable("GIT_CONFIG_KEY_$g", 'http.proxy')
          [Environment]::SetEnvironmentVariable("GIT_CONFIG_VALUE_$g", $route)
          [Environment]::SetEnvironmentVariable('GIT_CONFIG_COUNT', "$($g + 1)")
        }
        $envFile = & $line 3
        if ($envFile -ne '') { [Environment]::SetEnvironmentVariable('CLAUDE_ENV_FILE', $envFile) }
        $ambient = & $line 4
        if ($ambient -ne '') { [Environment]::SetEnvironmentVariable('ORVANE_AMBIENT', $ambient) }
      }
    }
    $app = Get-Command -Name claude -CommandType Application -ErrorAction Stop | Select-Object -First 1
    if ($sandbox -ne '') { & @RUNNER@ @MODE@ $sandbox $app.Source @pre @args }
    else { & $app.Source @pre @args }
  } finally {
    foreach ($n in $names) { [Environment]::SetEnvironmentVariable($n, $saved[$n]) }
  }
}
)PS";

}  // namespace

std::string cliStateDir() { return base::dir_name(statePath()); }

std::string readCurrentAccountDir() {
  auto text = base::read_placed(base::path_join(cliStateDir(), "current-account-dir"), base::kStateFileMax);
  return text ? std::string(base::trim_space(*text)) : "";
}

ShellForm shellFormOf(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string_view w = a;
    while (!w.empty() && w.front() == '-') w.remove_prefix(1);
    const std::string l = base::ascii_lower(w);
    if (l == "ps" || l == "pwsh" || l == "powershell") return ShellForm::PowerShell;
  }
  return ShellForm::Posix;
}

std::string posixQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}

std::string powershellQuote(std::string_view s) {
  // PowerShell also ends a single-quoted string at the typographic single quotes.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    bool quoted = false;
    for (std::string_view q : kQuotes) {
      if (s.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        quoted = true;
        break;
      }
    }
    if (!quoted) out += s[i++];
  }
  return out + "'";
}

std::string shellInitScript(ShellForm form, const std::string& state_dir, const std::string& runner) {
  const std::string dir_file = base::path_join(state_dir, "current-account-dir");
  const std::string net_file = base::path_join(state_dir, "current-account-net");
  auto q = form == ShellForm::Posix ? posixQuote : powershellQuote;
  std::string body = form == ShellForm::Posix ? kPosix : kPowerShell;
  replaceAll(body, "@DIR@", q(dir_file));
  replaceAll(body, "@NET@", q(net_file));
  replaceAll(body, "@RUNNER@", q(runner));
  replaceAll(body, "@MODE@", q(kStrictRunMode));
  return kFirstLine + body;
}

int accountDirMain(const std::vector<std::string>&) {
  std::cout << readCurrentAccountDir() << "\n";
  return 0;
}

int accountMain(const std::vector<std::string>&) {
  const std::string dir = readCurrentAccountDir();
  std::string id = "claude", label = "Claude Main account";
  if (!dir.empty()) {
    for (const auto& a : window::LoadEngineInstances(statePath())) {
      if (window::ExpandHome(a.AccountDir) != dir) continue;
      id = a.ID;
      label = a.Label.empty() ? "Claude Main account" : a.Label;
      break;
    }
  }
  if (!dir.empty()) std::cout << "current account: " << id << " (" << label << ") — CLAUDE_CONFIG_DIR=" << dir << "\n";
  else std::cout << "current account: " << id << " (" << label << ") — CLAUDE_CONFIG_DIR unset (default ~/.claude)\n";
  std::cout << "Desktop claude follows it once you add  eval \"$(zvt shell-init)\"  to your shell rc (PowerShell: zvt "
               "shell-init --powershell).\n";
  return 0;
}

int shellInitMain(const std::vector<std::string>& args) {
  std::string runner = leadMCPBin();
  std::cout << shellInitScript(shellFormOf(args), cliStateDir(), runner) << std::flush;
  return 0;
}

int strictRunMain(const std::vector<std::string>& rest) {
  if (rest.size() < 2) {
    std::cerr << "usage: zvt " << kStrictRunMode << " <profile file> <command> [args...]\n";
    return 2;
  }
  auto profile = base::read_placed(rest[0], base::kStateFileMax);
  if (!profile) {
    std::cerr << "Quorrel: the strict-mode profile cannot be read (" << profile.error().message()
              << "), so claude was not started.\n";
    return 1;
  }
  if (!executor::StrictAvailable()) {
    std::cerr << "Quorrel: this account runs in strict mode, which this computer cannot apply ("
              << executor::StrictUnavailableReason() << "), so claude was not started.\n";
    return 1;
  }
  char cwd[PATH_MAX];
  const std::string dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  const base::Environ env = base::Environ::current();
  auto confinement = executor::Confine(*profile, env, dir);
  if (!confinement) {
    std::cerr << "Quorrel: strict mode could not be applied (" << confinement.error().message()
              << "), so claude was not started.\n";
    return 1;
  }
  base::ProcessSpec plan;
  plan.argv = confinement->prefix;
  plan.argv.insert(plan.argv.end(), rest.begin() + 1, rest.end());
  // The agent keeps the terminal; its keys and signals are its own.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  auto child = base::Process::start(plan);
  if (!child) {
    confinement->release();
    std::cerr << "Quorrel: claude could not be started: " << child.error().message() << "\n";
    return 1;
  }
  auto st = child->wait(base::Context::Background());
  confinement->release();
  if (!st) return 1;
  return st->signal != 0 ? 128 + st->signal : st->code;
}

}  // namespace zvt::cli
