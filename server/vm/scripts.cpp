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

# The binary and the key: the guest server cannot start without them.
set -e
same=0
if cmp -s "$R@SHARE@/zvt" "$R/usr/local/bin/zvt"; then same=1; fi
install -m 0755 "$R@SHARE@/zvt" "$R/usr/local/bin/zvt"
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

// Until region settings reach the guest, these report what is in effect and change nothing.
std::string regionScript() {
  return guestScript(R"REGION(#!/bin/bash
# Reports the guest's language, time zone and egress; changes nothing yet.
R="${ORVANE_TEST_ROOT:-}"
locale=C.UTF-8
if [ -r "$R/etc/default/locale" ]; then
  l=$(sed -n 's/^LANG="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$R/etc/default/locale" | tail -n 1)
  if [ -n "$l" ]; then locale="$l"; fi
fi
zone=Etc/UTC
if [ -r "$R/etc/timezone" ]; then
  z=$(head -n 1 "$R/etc/timezone")
  if [ -n "$z" ]; then zone="$z"; fi
fi
echo "locale $locale" 2>/dev/null
echo "timezone $zone" 2>/dev/null
echo "egress off" 2>/dev/null
echo "guard off" 2>/dev/null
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
  apply | status) /bin/bash "$R@SHARE@/region.sh" --status ;;
  *) echo "error unknown" ;;
esac
echo done
exit 0
)CONTROL");
}

}  // namespace zvt::vm
