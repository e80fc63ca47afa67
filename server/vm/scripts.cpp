// The texts the guest runs. Placeholders (@SHARE@, @USER@, ...) are filled by guestScript;
// every value in them is a constant except the guest arguments, which reach run.sh quoted.
#include <fmt/format.h>

#include "server/vm/provision.hpp"

namespace zvt::vm {

namespace {

constexpr std::string_view kShareMountUnit = R"([Unit]
Description=Orvane share folder
[Mount]
What=orvane
Where=@SHARE@
Type=9p
Options=ro,trans=virtio,version=9p2000.L
[Install]
WantedBy=multi-user.target
)";

constexpr std::string_view kServerUnit = R"([Unit]
Description=Orvane guest server
After=network.target
RequiresMountsFor=@SHARE@
[Service]
User=@USER@
WorkingDirectory=/home/@USER@
ExecStartPre=+/bin/bash @SHARE@/install.sh
ExecStart=/bin/bash @SHARE@/run.sh
Restart=always
RestartSec=2
[Install]
WantedBy=multi-user.target
)";

constexpr std::string_view kTimeSocket = R"([Unit]
Description=Orvane clock push from the host
[Socket]
ListenStream=127.0.0.1:7281
Accept=yes
[Install]
WantedBy=sockets.target
)";

constexpr std::string_view kTimeService = R"([Unit]
Description=Orvane clock set from the host
[Service]
ExecStart=/bin/bash @SHARE@/settime.sh
StandardInput=socket
StandardOutput=journal
)";

constexpr std::string_view kAgentUnit = R"([Unit]
Description=Orvane guest agent
After=@SHARE_UNIT@
Requires=@SHARE_UNIT@
[Service]
ExecStart=@SHARE@/zvt vm-agent
Restart=always
RestartSec=2
[Install]
WantedBy=multi-user.target
)";

// Indents a unit's text as a YAML block scalar's lines.
std::string block(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out += "      ";
    out += text.substr(at, nl - at);
    out += '\n';
    at = nl + 1;
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A word in single quotes for bash, a quote inside written '\''.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string userData() {
  const std::string shareUnit = mountUnit(kShareMount);
  const std::pair<std::string, std::string_view> files[] = {
      {shareUnit, kShareMountUnit},         {"orvane.service", kServerUnit}, {"orvane-time.socket", kTimeSocket},
      {"orvane-time@.service", kTimeService}, {"orvane-agent.service", kAgentUnit},
  };
  std::string doc =
      "#cloud-config\n"
      "hostname: orvane-vm\n"
      "preserve_hostname: false\n"
      "ssh_pwauth: false\n"
      "users:\n"
      "  - name: orvane\n"
      "    gecos: Orvane\n"
      "    shell: /bin/bash\n"
      "    lock_passwd: true\n"
      "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n"
      "write_files:\n";
  for (const auto& [name, text] : files) {
    doc += fmt::format("  - path: /etc/systemd/system/{}\n    permissions: \"0644\"\n    content: |\n", name);
    doc += block(replaceAll(guestScript(text), "@SHARE_UNIT@", shareUnit));
  }
  doc += "runcmd:\n";
  doc += "  - [mkdir, -p, " + std::string(kShareMount) + "]\n";
  doc += "  - [systemctl, daemon-reload]\n";
  for (const char* u : {"ssh.socket", "ssh.service", "sshd.socket", "sshd.service"})
    doc += fmt::format("  - systemctl disable --now {} || true\n", u);
  doc += fmt::format("  - [systemctl, enable, --now, {}, orvane-time.socket, orvane-agent.service, orvane.service]\n",
                     shareUnit);
  return doc;
}

std::string runScript(const std::vector<std::string>& args) {
  std::string s = R"(#!/bin/bash
# Starts the guest server as the guest user; the host rewrites this file before every start.
unset LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER \
  LC_NAME LC_ADDRESS LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION \
  HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NO_PROXY no_proxy
if [ -r /etc/default/locale ]; then set -a; . /etc/default/locale; set +a; fi
if [ -r /etc/orvane/egress.env ]; then set -a; . /etc/orvane/egress.env; set +a; fi
export ORVANE_VM_AWAKE_PORT=7282
exec /usr/local/bin/zvt -addr 127.0.0.1:7280 -auto-update=false)";
  for (const auto& a : args) s += " " + shellQuote(a);
  s += "\n";
  return s;
}

std::string installScript() {
  return guestScript(R"INSTALL(#!/bin/bash
# Root set-up before every start of the guest server; the host rewrites this file before
# every start. ORVANE_TEST_ROOT (unset in a guest) puts every guest path below a test folder.
R="${ORVANE_TEST_ROOT:-}"

# The program and the key: the guest server cannot start without them. The program is the
# portable release's folder (the program, its lib/ and modules) in /usr/local/lib/zvt, which
# /usr/local/bin/zvt names.
set -e
same=0
z="$R/usr/local/lib/zvt"
if cmp -s "$R@SHARE@/zvt" "$z/zvt"; then same=1; fi
install -d -m 0755 "$z" "$R/usr/local/bin"
if [ -d "$R@SHARE@/lib" ]; then
  rm -rf "$z/lib.orvane-new"
  cp -R "$R@SHARE@/lib" "$z/lib.orvane-new"
  rm -rf "$z/lib"
  mv "$z/lib.orvane-new" "$z/lib"
fi
for m in libzvt_webrtc.so libzvt_desktop.so; do
  if [ -f "$R@SHARE@/$m" ]; then install -m 0644 "$R@SHARE@/$m" "$z/$m"; fi
done
install -m 0755 "$R@SHARE@/zvt" "$z/zvt"
ln -sfn ../lib/zvt/zvt "$R/usr/local/bin/zvt"
install -d -m 0700 -o @USER@ -g @USER@ "$R/home/@USER@/.kiln-gate"
install -m 0600 -o @USER@ -g @USER@ "$R@SHARE@/token" "$R/home/@USER@/.kiln-gate/token"
set +e

# The rest never keeps the guest server from starting: problems go to the journal.
# put FILE MODE: writes standard input to FILE unless it already holds exactly that.
# 0 written, 1 unchanged, 2 failed.
put() {
  local f="$1" m="$2" t="$1.orvane-new"
  if ! cat >"$t"; then rm -f "$t"; return 2; fi
  if cmp -s "$t" "$f"; then rm -f "$t"; return 1; fi
  if ! chmod "$m" "$t" || ! mv -f "$t" "$f"; then rm -f "$t"; return 2; fi
  return 0
}
units="$R/etc/systemd/system"
mkdir -p "$units"
reload=0 ctl_changed=0 fwd_changed=0 mount_changed=0

put "$units/orvane-ctl.socket" 0644 <<'EOF'
[Unit]
Description=Orvane control channel
[Socket]
ListenStream=127.0.0.1:@CTLPORT@
Accept=yes
MaxConnections=8
[Install]
WantedBy=sockets.target
EOF
case $? in 0) reload=1 ctl_changed=1 ;; 2) echo "orvane: could not write orvane-ctl.socket" >&2 ;; esac

put "$units/orvane-ctl@.service" 0644 <<'EOF'
[Unit]
Description=Orvane control request
CollectMode=inactive-or-failed
[Service]
ExecStart=/bin/bash @SHARE@/control.sh
StandardInput=socket
StandardOutput=socket
StandardError=journal
RuntimeMaxSec=180
EOF
case $? in 0) reload=1 ;; 2) echo "orvane: could not write orvane-ctl@.service" >&2 ;; esac

put "$units/orvane-egress.service" 0644 <<'EOF'
[Unit]
Description=Orvane egress forwarder
After=network.target
[Service]
User=@USER@
ExecStart=/usr/local/bin/zvt vm-egress -listen 127.0.0.1:@PORT@ -vsock-port @VSOCK@
Restart=always
RestartSec=2
NoNewPrivileges=yes
[Install]
WantedBy=multi-user.target
EOF
case $? in 0) reload=1 fwd_changed=1 ;; 2) echo "orvane: could not write orvane-egress.service" >&2 ;; esac

put "$units/orvane-guard.service" 0644 <<'EOF'
[Unit]
Description=Orvane block of direct connections
DefaultDependencies=no
Wants=network-pre.target
Before=network-pre.target shutdown.target
Conflicts=shutdown.target
ConditionPathExists=@GUARD_RULES@
ConditionFileIsExecutable=/usr/sbin/nft
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/nft -f @GUARD_RULES@
[Install]
WantedBy=sysinit.target
EOF
case $? in 0) reload=1 ;; 2) echo "orvane: could not write orvane-guard.service" >&2 ;; esac

# The host folder the user shares, as data.env says.
data_on=0 data_ro=0
if [ -r "$R@SHARE@/data.env" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      ORVANE_DATA=1) data_on=1 ;;
      ORVANE_DATA_RO=1) data_ro=1 ;;
    esac
  done <"$R@SHARE@/data.env"
fi
data_unit="$units/@DATA_UNIT@"
if [ "$data_on" = 1 ]; then
  opts=rw
  if [ "$data_ro" = 1 ]; then opts=ro; fi
  put "$data_unit" 0644 <<EOF
[Unit]
Description=Orvane shared folder
[Mount]
What=@DATA_TAG@
Where=@DATA_MOUNT@
Type=9p
Options=$opts,trans=virtio,version=9p2000.L
[Install]
WantedBy=multi-user.target
EOF
  case $? in 0) reload=1 mount_changed=1 ;; 2) echo "orvane: could not write @DATA_UNIT@" >&2 ;; esac
elif [ -e "$data_unit" ]; then
  systemctl disable --now @DATA_UNIT@ >&2
  rm -f "$data_unit"
  reload=1
fi

if [ "$reload" = 1 ]; then systemctl daemon-reload >&2; fi

systemctl is-enabled --quiet orvane-ctl.socket || systemctl enable orvane-ctl.socket >&2
if [ "$ctl_changed" = 1 ] && systemctl is-active --quiet orvane-ctl.socket; then
  systemctl restart orvane-ctl.socket >&2
elif ! systemctl is-active --quiet orvane-ctl.socket; then
  systemctl start orvane-ctl.socket >&2
fi

# A running forwarder picks up a new unit or binary; region.sh decides whether it runs.
if [ "$fwd_changed" = 1 ] || [ "$same" = 0 ]; then
  systemctl try-restart --no-block orvane-egress.service >&2
fi

if [ "$data_on" = 1 ]; then
  if ! mountpoint -q "$R@DATA_MOUNT@"; then
    install -d -m 0755 -o @USER@ -g @USER@ "$R@DATA_MOUNT@" >&2
  fi
  systemctl is-enabled --quiet @DATA_UNIT@ || systemctl enable @DATA_UNIT@ >&2
  if ! mountpoint -q "$R@DATA_MOUNT@"; then
    timeout 10 systemctl start @DATA_UNIT@ >&2 ||
      echo "orvane: the shared folder did not mount (is the host sharing it?)" >&2
  elif [ "$mount_changed" = 1 ]; then
    timeout 10 systemctl restart @DATA_UNIT@ >&2
  fi
elif ! mountpoint -q "$R@DATA_MOUNT@"; then
  rmdir "$R@DATA_MOUNT@" 2>/dev/null
fi

timeout 70 /bin/bash "$R@SHARE@/region.sh" --budget 60
rc=$?
if [ "$rc" != 0 ]; then echo "orvane: region.sh did not finish cleanly ($rc)" >&2; fi
exit 0
)INSTALL");
}

std::string settimeScript() {
  return R"(#!/bin/bash
# Sets the guest clock from the host's push: one line of Unix seconds per connection.
if ! IFS= read -r -t 5 line; then exit 0; fi
# Digits only, and few enough for bash's arithmetic.
if ! [[ "$line" =~ ^[0-9]{1,18}$ ]]; then exit 0; fi
host=$((10#$line))
now=$(date +%s) || exit 0
diff=$((host - now))
if [ "$diff" -lt 0 ]; then diff=$((-diff)); fi
if [ "$diff" -ge 2 ]; then
  date -u -s "@$host" >/dev/null && echo "the clock was off by ${diff}s; set from the host"
fi
exit 0
)";
}

// Makes the guest match region.env (egress first, then the locale and the time zone) and
// reports what is in effect. Safe to repeat: unchanged files and tables are left alone.
std::string regionScript() {
  return guestScript(R"REGION(#!/bin/bash
R="${ORVANE_TEST_ROOT:-}"
exec 3>&1 1>&2
say() { echo "$*" >&3 2>/dev/null || true; }
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
umask 022
status=0 budget=80
while [ $# -gt 0 ]; do
  case "$1" in
    --status) status=1 ;;
    --budget) shift; if [[ "${1:-}" =~ ^[0-9]+$ ]]; then budget=$1; fi ;;
  esac
  [ $# -gt 0 ] && shift
done
started=$SECONDS
left() { local l=$((budget - (SECONDS - started))); [ "$l" -gt "$1" ] && l=$1; [ "$l" -lt 1 ] && l=1; echo "$l"; }
lim() { local s=$1; shift; if command -v timeout >/dev/null; then timeout "$s" "$@"; else "$@"; fi; }

env_file="$R@SHARE@/region.env" have_env=0
want_lang= want_language= want_tz= want_egress=0
if [ -r "$env_file" ]; then
  have_env=1
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in *=*) ;; *) continue ;; esac
    name="${line%%=*}" value="${line#*=}"
    if ! [[ "$value" =~ ^[A-Za-z0-9_.:/+-]*$ ]]; then value=; fi
    case "$name" in
      ORVANE_LANG) want_lang="$value" ;;
      ORVANE_LANGUAGE) want_language="$value" ;;
      ORVANE_TZ) want_tz="$value" ;;
      ORVANE_EGRESS) if [ "$value" = 1 ]; then want_egress=1; else want_egress=0; fi ;;
    esac
  done <"$env_file"
fi
case "$want_lang" in */* | *:*) want_lang= ;; esac
case "$want_language" in */*) want_language= ;; esac
case "$want_tz" in /* | *..* | *:*) want_tz= ;; esac
[ -z "$want_lang" ] && want_language=

proxy="http://127.0.0.1:@PORT@" noproxy="localhost,127.0.0.1,::1"
egress_env="$R@EGRESS_ENV@" apt_proxy="$R@APT_PROXY@" dropin="$R@DROPIN@" rules="$R@GUARD_RULES@"
guard_list="$R/run/orvane/guard.list" environment="$R/etc/environment"
begin="# >>> Orvane: the whole VM goes through the chosen line (managed by Orvane; edits here are overwritten) >>>"
end="# <<< Orvane <<<"
has_v6() { [ -e "$R/proc/net/if_inet6" ]; }

# put FILE < content: 0 written, 1 unchanged, 2 failed.
put() {
  local f="$1" new="$1.orvane-new"
  if ! cat >"$new" 2>/dev/null; then rm -f "$new"; return 2; fi
  if [ -f "$f" ] && cmp -s "$new" "$f"; then rm -f "$new"; return 1; fi
  if chmod 0644 "$new" && mv -f "$new" "$f"; then return 0; fi
  rm -f "$new"
  return 2
}

current_locale() {
  local l=
  if [ -r "$R/etc/default/locale" ]; then
    l=$(sed -n 's/^LANG="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$R/etc/default/locale" | tail -n 1)
  fi
  echo "${l:-C.UTF-8}"
}
current_zone() {
  local z=
  if command -v timedatectl >/dev/null; then z=$(timedatectl show -p Timezone --value 2>/dev/null); fi
  if [ -z "$z" ] && [ -L "$R/etc/localtime" ]; then z=$(readlink "$R/etc/localtime"); z="${z#*zoneinfo/}"; fi
  if [ -z "$z" ] && [ -r "$R/etc/timezone" ]; then z=$(head -n 1 "$R/etc/timezone"); fi
  echo "${z:-Etc/UTC}"
}
usable_locale() {
  [ "$1" = C.UTF-8 ] && return 0
  [ "$(LC_ALL="$1" locale charmap 2>/dev/null)" = UTF-8 ]
}
nft_present() { command -v nft >/dev/null && nft list table inet orvane_egress >/dev/null 2>&1; }
chain_on() { "$1" -w 5 -n -L ORVANE_EGRESS >/dev/null 2>&1 && "$1" -w 5 -C OUTPUT -j ORVANE_EGRESS >/dev/null 2>&1; }
guard_in_effect() {
  nft_present && return 0
  command -v iptables >/dev/null || return 1
  chain_on iptables || return 1
  if has_v6; then chain_on ip6tables || return 1; fi
  return 0
}
forwarder_works() {
  systemctl is-active --quiet orvane-egress.service || return 1
  grep -qE '^ *[0-9]+: [0-9A-F]+:@PORTHEX@ [0-9A-F]+:[0-9A-F]+ 0A' "$R/proc/net/tcp" 2>/dev/null
}

report() {
  local l z on=0 g=off
  l=$(current_locale)
  say "locale $l"
  if [ "$have_env" = 1 ] && [ -n "$want_lang" ] && [ "$want_lang" != "$l" ] && ! usable_locale "$want_lang"; then
    say "warn locale-missing"
  fi
  z=$(current_zone)
  say "timezone $z"
  if [ "$have_env" = 1 ] && [ -n "$want_tz" ] && [ "$want_tz" != "$z" ] && [ ! -f "$R/usr/share/zoneinfo/$want_tz" ]; then
    say "warn tz-missing"
  fi
  if [ -f "$egress_env" ]; then on=1; say "egress on"; else say "egress off"; fi
  if guard_in_effect; then g=on
  elif [ "$on" = 1 ] && ! command -v nft >/dev/null && ! command -v iptables >/dev/null; then g=unavailable; fi
  say "guard $g"
  if [ "$on" = 1 ]; then
    [ "$g" = unavailable ] && say "warn guard-unavailable"
    forwarder_works || say "warn egress-forwarder"
  fi
}

if [ "$status" = 1 ] || [ "$have_env" = 0 ]; then
  report
  exit 0
fi

mkdir -p "$R/run/orvane"
exec 9>"$R/run/orvane/region.lock"
if command -v flock >/dev/null; then flock -w 100 9 || true; fi

rules_text() {
  cat <<'RULES'
# Orvane: block direct connections; the whole VM goes through the chosen line (written by region.sh).
table inet orvane_egress
delete table inet orvane_egress
table inet orvane_egress {
  chain output {
    type filter hook output priority 0; policy drop;
    oifname "lo" accept
    udp sport 68 udp dport 67 accept
    udp sport 546 udp dport 547 accept
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept
    meta l4proto tcp reject with tcp reset
    reject with icmpx type admin-prohibited
  }
}
RULES
}
v4_rules=("-o lo -j ACCEPT" "-p udp --sport 68 --dport 67 -j ACCEPT" "-p tcp -j REJECT --reject-with tcp-reset"
  "-j REJECT --reject-with icmp-admin-prohibited")
v6_rules=("-o lo -j ACCEPT" "-p udp --sport 546 --dport 547 -j ACCEPT"
  "-p ipv6-icmp --icmpv6-type router-solicitation -j ACCEPT" "-p ipv6-icmp --icmpv6-type neighbour-solicitation -j ACCEPT"
  "-p ipv6-icmp --icmpv6-type neighbour-advertisement -j ACCEPT" "-p tcp -j REJECT --reject-with tcp-reset"
  "-j REJECT --reject-with icmp6-adm-prohibited")
ipt_one() {
  local t=$1 r n same=1
  shift
  if "$t" -w 5 -n -L ORVANE_EGRESS >/dev/null 2>&1; then
    n=$("$t" -w 5 -S ORVANE_EGRESS 2>/dev/null | grep -c '^-A ORVANE_EGRESS')
    [ "$n" = "$#" ] || same=0
    for r in "$@"; do
      # shellcheck disable=SC2086
      "$t" -w 5 -C ORVANE_EGRESS $r >/dev/null 2>&1 || same=0
    done
    if [ "$same" = 1 ] && "$t" -w 5 -C OUTPUT -j ORVANE_EGRESS >/dev/null 2>&1; then return 0; fi
    "$t" -w 5 -F ORVANE_EGRESS || return 1
  else
    "$t" -w 5 -N ORVANE_EGRESS || return 1
  fi
  for r in "$@"; do
    # shellcheck disable=SC2086
    "$t" -w 5 -A ORVANE_EGRESS $r || return 1
  done
  "$t" -w 5 -C OUTPUT -j ORVANE_EGRESS >/dev/null 2>&1 || "$t" -w 5 -I OUTPUT 1 -j ORVANE_EGRESS || return 1
}
ipt_off() {
  local t
  for t in iptables ip6tables; do
    command -v "$t" >/dev/null || continue
    "$t" -w 5 -n -L ORVANE_EGRESS >/dev/null 2>&1 || continue
    while "$t" -w 5 -D OUTPUT -j ORVANE_EGRESS >/dev/null 2>&1; do :; done
    "$t" -w 5 -F ORVANE_EGRESS
    "$t" -w 5 -X ORVANE_EGRESS
  done
}
ipt_block() {
  command -v iptables >/dev/null || return 1
  ipt_one iptables "${v4_rules[@]}" || return 1
  if has_v6; then ipt_one ip6tables "${v6_rules[@]}" || return 1; fi
}
block() {
  if command -v nft >/dev/null; then
    mkdir -p "$R/etc/orvane" "$R/run/orvane"
    rules_text | put "$rules"
    local rc=$?
    if [ "$rc" = 1 ] && [ -s "$guard_list" ] && [ "$(nft list table inet orvane_egress 2>/dev/null)" = "$(cat "$guard_list")" ]; then
      :
    elif nft -f "$rules"; then
      nft list table inet orvane_egress >"$guard_list" 2>/dev/null
    else
      rm -f "$guard_list"
      ipt_block
      return
    fi
    ipt_off
    systemctl is-enabled --quiet orvane-guard.service || systemctl enable orvane-guard.service
    return 0
  fi
  ipt_block
}

if [ "$want_egress" = 1 ]; then
  if block; then guard=on; else guard=unavailable; fi
  mkdir -p "$(dirname "$egress_env")" "$(dirname "$apt_proxy")" "$(dirname "$dropin")"
  printf '%s\n' "# Orvane: the whole VM goes through the chosen line (written by region.sh; run.sh reads it every time zvt starts)" \
    "HTTP_PROXY=$proxy" "HTTPS_PROXY=$proxy" "http_proxy=$proxy" "https_proxy=$proxy" \
    "NO_PROXY=$noproxy" "no_proxy=$noproxy" | put "$egress_env"
  printf '%s\n' "// Orvane: the whole VM goes through the chosen line (written by region.sh)" \
    "Acquire::http::Proxy \"$proxy\";" "Acquire::https::Proxy \"$proxy\";" | put "$apt_proxy"
  reload=0
  printf '%s\n' "# Orvane: the whole VM goes through the chosen line (written by region.sh)" "[Service]" \
    "Environment=HTTP_PROXY=$proxy" "Environment=HTTPS_PROXY=$proxy" "Environment=http_proxy=$proxy" \
    "Environment=https_proxy=$proxy" "Environment=NO_PROXY=$noproxy" "Environment=no_proxy=$noproxy" | put "$dropin"
  [ $? = 0 ] && reload=1
  { if [ -f "$environment" ]; then sed "/^# >>> Orvane/,/^# <<< Orvane <<</d" "$environment"; fi
    printf '%s\n' "$begin" "http_proxy=$proxy" "https_proxy=$proxy" "HTTP_PROXY=$proxy" "HTTPS_PROXY=$proxy" \
      "no_proxy=$noproxy" "NO_PROXY=$noproxy" "$end"; } | put "$environment"
  [ "$reload" = 1 ] && systemctl daemon-reload
  systemctl is-enabled --quiet orvane-egress.service || systemctl enable orvane-egress.service
  systemctl is-active --quiet orvane-egress.service || lim 15 systemctl start orvane-egress.service
  say "egress on"
  say "guard $guard"
  [ "$guard" != on ] && say "warn guard-unavailable"
  ok=0
  for _ in $(seq 15); do
    if forwarder_works; then ok=1; break; fi
    sleep 0.2
  done
  [ "$ok" = 1 ] || say "warn egress-forwarder"
else
  if nft_present; then nft delete table inet orvane_egress; fi
  ipt_off
  rm -f "$guard_list" "$rules"
  if systemctl is-enabled --quiet orvane-guard.service; then systemctl disable orvane-guard.service; fi
  if systemctl is-enabled --quiet orvane-egress.service || systemctl is-active --quiet orvane-egress.service; then
    lim 15 systemctl disable --now orvane-egress.service
  fi
  rm -f "$egress_env" "$apt_proxy"
  reload=0
  if [ -e "$dropin" ]; then rm -f "$dropin"; reload=1; fi
  if [ -f "$environment" ] && grep -q '^# >>> Orvane' "$environment"; then
    sed "/^# >>> Orvane/,/^# <<< Orvane <<</d" "$environment" | put "$environment"
  fi
  [ "$reload" = 1 ] && systemctl daemon-reload
  say "egress off"
  if guard_in_effect; then say "guard on"; else say "guard off"; fi
fi

# The locale, generated when the system lacks it (the package itself is not installed here).
loc="${want_lang:-C.UTF-8}"
if ! usable_locale "$loc"; then
  supported="$R/usr/share/i18n/SUPPORTED" made=0
  if command -v locale-gen >/dev/null && [ -r "$supported" ]; then
    entry=$(awk -v n="$loc" '$1 == n { print; exit }' "$supported")
    if [ -z "$entry" ]; then
      echo "region.sh: $loc is not in $supported" >&2
    else
      gen="$R/etc/locale.gen"
      if [ -f "$gen" ]; then
        awk -v n="$loc" -v e="$entry" '!done { l = $0; sub(/^[#\t ]+/, "", l); split(l, f, /[\t ]+/); if (f[1] == n) { print e; done = 1; next } } { print } END { if (!done) print e }' "$gen" >"$gen.orvane-new" && mv -f "$gen.orvane-new" "$gen"
      else
        echo "$entry" >"$gen"
      fi
      lim "$(left 30)" locale-gen --keep-existing "$loc" && usable_locale "$loc" && made=1
    fi
  fi
  if [ "$made" = 0 ]; then
    say "warn locale-missing"
    loc=C.UTF-8
  fi
fi
[ "$loc" = C.UTF-8 ] && want_language=
wanted=("LANG=$loc")
[ -n "$want_language" ] && wanted+=("LANGUAGE=$want_language")
settings() { if [ -r "$R/etc/default/locale" ]; then grep -v '^[[:space:]]*#' "$R/etc/default/locale" | grep -v '^[[:space:]]*$' | tr -d '"' | sort; fi; }
want_sorted=$(printf '%s\n' "${wanted[@]}" | sort)
if [ "$(settings)" != "$want_sorted" ]; then
  if command -v update-locale >/dev/null; then update-locale --reset "${wanted[@]}"; fi
  if [ "$(settings)" != "$want_sorted" ]; then
    f="$R/etc/default/locale"
    [ -L "$f" ] && f=$(readlink -f "$f")
    mkdir -p "$(dirname "$f")"
    printf '%s\n' "${wanted[@]}" >"$f"
  fi
fi
say "locale $(current_locale)"

# The time zone.
zone="${want_tz:-Etc/UTC}"
cur=$(current_zone)
if [ "$cur" != "$zone" ]; then
  if [ ! -f "$R/usr/share/zoneinfo/$zone" ]; then
    say "warn tz-missing"
  elif ! lim 15 timedatectl set-timezone "$zone"; then
    ln -sfn "/usr/share/zoneinfo/$zone" "$R/etc/localtime" && echo "$zone" >"$R/etc/timezone"
  fi
fi
cur=$(current_zone)
if [ -f "$R/etc/timezone" ] && [ "$(head -n 1 "$R/etc/timezone")" != "$cur" ]; then echo "$cur" >"$R/etc/timezone"; fi
say "timezone $cur"
exit 0
)REGION");
}

std::string controlScript() {
  return guestScript(R"CONTROL(#!/bin/bash
# One request per connection of the control channel; answers with result lines and "done".
trap '' PIPE
R="${ORVANE_TEST_ROOT:-}"
# The first line is the host's key: another process reaching the port gets nothing.
want=
if [ -r "$R@SHARE@/control.key" ]; then IFS= read -r want <"$R@SHARE@/control.key"; fi
key=
IFS= read -r -t 10 -n 128 key
key="${key%$'\r'}"
if [ -z "$want" ] || [ "${#key}" != "${#want}" ] || [ "$key" != "$want" ]; then exit 0; fi
line=
IFS= read -r -t 10 -n 64 line
line="${line%$'\r'}"
case "$line" in
  apply)
    /bin/bash "$R@SHARE@/region.sh" --budget 80
    echo done 2>/dev/null
    systemctl restart --no-block orvane.service >&2
    ;;
  status)
    /bin/bash "$R@SHARE@/region.sh" --status
    echo done 2>/dev/null
    ;;
  *)
    echo "error unknown"
    echo done
    ;;
esac
exit 0
)CONTROL");
}

}  // namespace zvt::vm
