#!/usr/bin/env bash
# Runs the DNS-SD browser test against a real avahi-daemon that lives only in namespaces of its own:
# - network: just a loopback interface, so no announcement can leave, whatever namespace we were started in;
# - mount: a private tmpfs on /run, where avahi-daemon insists on its pid file and socket;
# - pid: when this script ends, even by SIGKILL from a timeout, the kernel ends every daemon it started.
# Usage: dns_sd_browser_test.sh TEST_PROGRAM [gtest arguments...]
set -euo pipefail

if [ "${VOSTEL_DNS_SD_PRIVATE:-}" != 1 ]; then
  exec env VOSTEL_DNS_SD_PRIVATE=1 \
    unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc -- "$0" "$@"
fi

test_program=$1
shift
for tool in dbus-daemon avahi-daemon avahi-publish-service; do
  command -v "$tool" >/dev/null || { echo "dns_sd_browser_test: $tool is missing; run scripts/setup" >&2; exit 1; }
done

ip link set lo up
mount --no-mtab -t tmpfs -o mode=0755 divodovo-run /run
# On the private tmpfs, so that even a killed run leaves nothing behind.
work=/run/dns-sd-test
mkdir "$work"
pids=()

stop() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/*.log; do
      [ -e "$log" ] && echo "== $(basename "$log")" && cat "$log"
    done
  fi
  exit "$status"
}
trap stop EXIT

# avahi-daemon hands its runtime folder to its own user, which a user namespace that maps only the caller
# (scripts/test without root) cannot give it.
touch "$work/owner-probe"
if ! chown avahi: "$work/owner-probe" 2>/dev/null; then
  echo "dns_sd_browser_test: skipped: avahi-daemon's user cannot be mapped here; run as root" >&2
  exit 77
fi

# Polls until the command succeeds: daemons announce readiness on no descriptor we could wait on.
await() {
  local what=$1
  shift
  for _ in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "dns_sd_browser_test: $what did not come up" >&2
  return 1
}

cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
pids+=($!)
await "dbus-daemon" test -S "$work/bus"

AVAHI_COMPAT_NOWARN=1 "$test_program" --gtest_filter='DnsSdBrowserNoDaemon.*' "$@"

cat >"$work/avahi.conf" <<EOF
[server]
host-name=divodovo-test
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
EOF
avahi-daemon --file="$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
  >"$work/avahi.log" 2>&1 &
pids+=($!)
await "avahi-daemon" grep -q "Server startup complete" "$work/avahi.log"

avahi-publish-service "Divodovo launcher" _vostel-reaper._tcp 17769 >"$work/publish-17769.log" 2>&1 &
pids+=($!)
avahi-publish-service "Divodovo other" _vostel-reaper._tcp 17770 >"$work/publish-17770.log" 2>&1 &
pids+=($!)
await "the service on port 17769" grep -q "Established" "$work/publish-17769.log"
await "the service on port 17770" grep -q "Established" "$work/publish-17770.log"

AVAHI_COMPAT_NOWARN=1 "$test_program" --gtest_filter='DnsSdBrowser.*' "$@"
