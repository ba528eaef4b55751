#!/bin/sh
# The Debian package on this very machine: build it (lintian clean), install it with dpkg, check
# its files, run the installed server against the demo token over HTTPS trusting only the system
# bundle, install it again over that server, remove it while the server runs (both must stop it
# through its instructions) and purge it, and check the machine is as it was: no file of ours,
# no root in the system store nor in Java's keystore, none in the user's own NSS database.
# Along the way: the upgrade removes the roots earlier versions shared, and a planted LD_PRELOAD
# in a set's environment never reaches the workers the maintainer scripts run for it.
#
# Usage: package_test.sh <build-dir> <token-dir>
# The system store it changes is a private copy in the test's own mount namespace.
# Exit 77 (skipped) without root, dpkg, unshare or iproute2, while another package manager holds
# dpkg's lock, or where quillmark is installed already (a machine's own install is not ours).
set -u
build=$(cd "$1" && pwd)
token=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
lib=/usr/lib/quillmark
store=/usr/local/share/ca-certificates
bundle=/etc/ssl/certs/ca-certificates.crt

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps unshare ip curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
case "$(dpkg-query -W -f='${Status}' quillmark 2>/dev/null)" in
  "" | *not-installed) ;;
  *) skip "quillmark is installed here" ;;
esac
# The removal stops programs by name, as root: the test runs where it sees only its own
# processes, and its own loopback (the fixed ports may be busy on this machine).
if [ -z "${QUILLMARK_PACKAGE_TEST_INSIDE:-}" ]; then
  unshare --pid --fork --mount-proc --net --kill-child true 2>/dev/null ||
    skip "no private process and network namespace here"
  QUILLMARK_PACKAGE_TEST_INSIDE=1 exec unshare --pid --fork --mount-proc --net --kill-child \
    /bin/sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
fi

work=$(mktemp -d /tmp/quillmark-package-XXXXXX)
server=
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
began=$(date +%s)
step() { echo "[$(($(date +%s) - began)) s] $*"; }
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  if dpkg-query -W -f='${Status}' quillmark 2>/dev/null | grep -q .; then
    dpkg --purge quillmark >/dev/null 2>&1
  fi
  umount /etc/ssl/certs $store 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The system store as this test sees it is a private copy (its mounts are its own), so the
# machine's real store never holds our roots, whatever happens here.
for dir in /etc/ssl/certs $store; do
  [ -d "$dir" ] || skip "$dir is missing"
  mkdir -p "$work/store$dir"
  cp -a "$dir/." "$work/store$dir/"
  mount --bind "$work/store$dir" "$dir" || { echo "FAIL: no private system store"; exit 1; }
done

# Every path the package ships (the folders it shares with others only by owner and mode, as
# other packages may change what is in them meanwhile), everything in its own folders, the
# system store with its links and bundle, and dpkg's record of the package. Of the links folder
# only the names count: any rebuild may turn a hand-placed file into a link.
snapshot() {
  for path in $shipped; do
    [ -e "$path" ] || [ -L "$path" ] && stat -c '%n %U:%G %a %F' "$path"
  done
  for place in $lib /usr/share/doc/quillmark /var/lib/KVLQuillmark $store; do
    [ -e "$place" ] && find "$place" -printf '%p %u:%g %m %y\n' | sort
  done
  find /etc/ssl/certs | sort
  sha256sum "$bundle"
  dpkg-query -W -f='${Status}\n' quillmark 2>/dev/null | grep -v '^$'
}

# dpkg with its lock: another package manager's run is waited for a while, then the test skips.
run_dpkg() {
  tries=0
  while :; do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    tries=$((tries + 1))
    [ $tries -lt 24 ] || skip "dpkg is locked by another package manager"
    sleep 5
  done
}

step "building the package"
# Until a monitor is built, the instruction peer stands in for it (it holds the monitor's lock
# and channel and records what it is told), so that an upgrade's reset of a set is seen too.
tree=$build
peer=$build/tests/fixtures/quillmark_ipc_peer
monitor=
if [ ! -e "$build/bin/KVLQuillmarkMonitor" ] && [ -x "$peer" ]; then
  tree=$work/tree
  mkdir -p "$tree"
  cp -a "$build/bin" "$tree/"
  cp "$peer" "$tree/bin/KVLQuillmarkMonitor"
  monitor=$work/monitor.txt
fi
deb=$(QUILLMARK_LINTIAN=0 "$src/scripts/package.sh" "$tree" "$work") || { echo "FAIL: package.sh"; exit 1; }
shipped=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\.||' -e 's|/$||' | grep -v '^$')
snapshot >"$work/before.txt"
if command -v lintian >/dev/null; then
  step "lintian"
  lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 ||
    fail "lintian: $(grep -v 'root privileges' "$work/lintian.txt")"
fi
step "dpkg -i"
run_dpkg -i "$deb" || { echo "FAIL: dpkg -i"; exit 1; }

# Files, owners and modes: root's everywhere, programs 0755, everything else readable by all.
for program in KVLQuillmark KVLQuillmarkWorker; do
  [ "$(stat -c '%U:%G %a' "$lib/$program")" = "root:root 755" ] || fail "$lib/$program"
done
for file in "$lib/KVL/KVLZDGPKICryptATLAdapter.so" /usr/share/doc/quillmark/component.md \
  /usr/share/doc/quillmark/web/quillmark.js /usr/share/doc/quillmark/web/demo/index.html; do
  [ "$(stat -c '%U:%G %a' "$file")" = "root:root 644" ] || fail "$file"
done
[ "$(stat -c '%U:%G %a' /var/lib/KVLQuillmark)" = "root:root 755" ] || fail /var/lib/KVLQuillmark
ls "$lib"/components/*.so >/dev/null 2>&1 || fail "no component"
[ -z "$(dpkg -L quillmark | xargs stat -c '%U:%G' | grep -v '^root:root$')" ] || fail "owners"
[ -z "$(dpkg -L quillmark | xargs stat -c '%A %n' | grep '^.....w\|^........w')" ] ||
  fail "a file others may write"

# The install trusts nothing machine-wide; a user without a set has no roots to report.
ls "$store"/quillmark-* >/dev/null 2>&1 && fail "roots in the system store after dpkg -i"
mkdir -p "$work/home" "$work/run" "$work/tmp"
chmod 700 "$work/run"
check=$(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  "$lib/KVLQuillmarkWorker" -checkRootCACert)
[ $? -eq 1 ] || fail "-checkRootCACert trusted a home that was never given the roots"
[ "$check" = "no root certificates of this user" ] || fail "-checkRootCACert: $check"

step "uninstall detection"
# Uninstall detection on the installed layout: still installed (its libraries live in KVL/ and
# components/), and the worker, a file dpkg owns, does not schedule its own deletion.
printf '[KVLQuillmark]\nLog File=%s/log/log.txt\nLog Level=5\n' "$work" >"$work/tmp/KVLQuillmark.ini"
mkdir -p "$work/log"
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" \
  "$lib/KVLQuillmarkWorker" -uninstalldetect /opt/un.exe /opt/x.exe
pgrep -f "rm -f -- '$lib/KVLQuillmarkWorker'" >/dev/null && fail "the worker deletes itself"
grep -q "Uninstall detect result: TotolSize = 2 MainSize = 0" "$work"/log/log_*.txt &&
  grep -q -- "->MonitorStart" "$work"/log/log_*.txt ||
  fail "uninstall detection: $(grep -h "Uninstall\|->" "$work"/log/log_*.txt)"
rm -f "$work/tmp/KVLQuillmark.ini"

# The installed server (this test's network is its own), with the demo token where a desktop
# user has it.
mkdir -p "$work/home/.local/share/quillmark"
cp -R "$token" "$work/home/.local/share/quillmark/softhsm"
sed -i "s|$token|$work/home/.local/share/quillmark/softhsm|" \
  "$work/home/.local/share/quillmark/softhsm/softhsm2.conf"
listening=":$(printf '%04X' 56454) 00000000:0000 0A "
start_server() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" \
    LD_PRELOAD="$preload" "$lib/KVLQuillmark" 0 >"$work/server.out" 2>&1 &
  server=$!
  # The first start makes the user's certificates (RSA keys take seconds).
  for _ in $(seq 600); do
    grep -q "$listening" /proc/net/tcp && return 0
    sleep 0.1
  done
  fail "the installed server does not listen: $(cat "$work/server.out")"
}
# The server must end by its own final action (status 0), not be killed, after the step.
ends_cleanly() { # step
  for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server" 2>/dev/null; then
    fail "the server still runs after $1"
  else
    wait "$server"
    status=$?
    [ $status -eq 0 ] || fail "the server ended with $status after $1 (killed?)"
  fi
  server=
}
request() { # JSON -> the answer's "result", decoded
  parameter=$(printf '%s' "$1" | base64 -w0)
  curl -sS --max-time 20 --cacert "$work/roots.pem" -H "Origin: https://example.test" \
    --data-urlencode "Parameter=$parameter" https://localhost:56454/ \
    >"$work/answer.json" 2>"$work/curl.err" || return 1
  sed -n 's/.*"result": *"\([^"]*\)".*/\1/p' "$work/answer.json" | base64 -d
}

# A library planted in the user's environment: it notes every program that loads it, with its
# command line, so a worker a maintainer script runs would show up with its word.
preload=
if command -v cc >/dev/null; then
  cat >"$work/preload.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void note(void) {
  char line[512] = {0};
  int in = open("/proc/self/cmdline", O_RDONLY);
  ssize_t n = in < 0 ? 0 : read(in, line, sizeof line - 2);
  for (ssize_t i = 0; i < n; ++i) if (line[i] == 0) line[i] = ' ';
  if (n > 0) line[n] = '\n';
  int out = open(PRELOAD_LOG, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (out >= 0) { write(out, line, n + 1); close(out); }
}
C
  cc -shared -fPIC -DPRELOAD_LOG="\"$work/preload.log\"" -o "$work/preload.so" "$work/preload.c" &&
    preload=$work/preload.so
fi

step "the installed server over HTTPS"
start_server
# The server made this user's own set at its first start; the client trusts its roots only.
set_folder=$work/home/.local/state/KVLQuillmark/certificates
cat "$set_folder/ecc-root.crt" "$set_folder/rsa-root.crt" >"$work/roots.pem" 2>/dev/null ||
  fail "no certificate set of the user's: $(ls -la "$set_folder" 2>&1)"
[ "$(stat -c '%a' "$set_folder/ecdsa-server.key")" = 600 ] || fail "the server key is not 0600"
certs=$(request '{"FunctionName":"GPKI_EnumCertsToString","iFlags":"0","PathID":"CBE8FF3EEF8E47CAA718006350511855","minServerVersion":"1.0.0.0"}')
case "$certs" in
  MII*) ;;
  *) fail "the installed server over HTTPS: '$certs' $(cat "$work/curl.err" "$work/answer.json" "$work/server.out" 2>/dev/null)" ;;
esac

# "pid image" of every program of ours that runs (also one whose file an upgrade replaced).
ours() {
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in "$lib"/*) echo "${proc#/proc/} $(basename "${exe% (deleted)}")" ;; esac
  done
}
recorded() { # text count: the stand-in monitor recorded the line that often, within 5 s
  for _ in $(seq 50); do
    [ "$(grep -cx "$1" "$monitor" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "the stand-in monitor recorded '$1' less than $2 times: $(cat "$monitor" 2>/dev/null)"
}
# A new set is up: none of the old processes, a new monitor and watchdog, and with the real
# monitor a new server listening.
reset_seen() { # old "pid image" lines
  for _ in $(seq 100); do
    now=$(ours)
    gone=1
    for pid in $(echo "$1" | cut -d' ' -f1); do
      echo "$now" | grep -q "^$pid " && gone=
    done
    if [ -n "$gone" ] && echo "$now" | grep -q " KVLQuillmarkMonitor$" &&
      echo "$now" | grep -q " KVLQuillmarkWorker$" &&
      { [ -z "$real_monitor" ] || grep -q "$listening" /proc/net/tcp; }; then
      return 0
    fi
    sleep 0.1
  done
  fail "no new set after the upgrade: before: $1; now: $(ours)"
}
start_monitor() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" \
    QUILLMARK_PEER_RECORD="$monitor" LD_PRELOAD="$preload" "$lib/KVLQuillmarkMonitor" \
    >"$work/monitor.out" 2>&1 &
}

# The package again over a running set: its monitor, watchdog and server are reset onto the new
# programs once (a server without a monitor is stopped); the package keeps its roots. A real
# monitor brings up the set itself (its keeper starts the server); the stand-in needs the
# server started beside it.
step "dpkg -i over a running set"
real_monitor=
[ -e "$build/bin/KVLQuillmarkMonitor" ] && real_monitor=1
if [ -n "$real_monitor" ]; then
  kill -TERM "$server"
  ends_cleanly "SIGTERM"
  start_monitor
  for _ in $(seq 100); do grep -q "$listening" /proc/net/tcp && break; sleep 0.1; done
  grep -q "$listening" /proc/net/tcp || fail "the monitor started no server: $(cat "$work/monitor.out")"
elif [ -n "$monitor" ]; then
  start_monitor
  recorded "monitor ready" 1
fi
# Java's keystore as the trust tools keep it: how many entries of ours it holds.
java_store=/etc/ssl/certs/java/cacerts
in_java() {
  if [ -f "$java_store" ] && command -v keytool >/dev/null; then
    keytool -list -keystore "$java_store" -storepass changeit 2>/dev/null | grep -ci quillmark
  else
    echo 0
  fi
}
# An earlier version left its shared roots in the system store (and so in Java's keystore).
cp "$src"/tests/fixtures/earlier_shared_roots/*.crt "$store/"
update-ca-certificates >/dev/null 2>&1
grep -q "$(sed -n 2p "$store/quillmark-rsa-root.crt")" "$bundle" || fail "no shared root planted"
java_before=$(in_java)
before=$(ours)
run_dpkg -i "$deb" || fail "dpkg -i over a running set"
for name in ecc rsa; do
  [ ! -e "$store/quillmark-$name-root.crt" ] || fail "the upgrade left the shared $name root"
  grep -q "$(sed -n 2p "$src/tests/fixtures/earlier_shared_roots/quillmark-$name-root.crt")" \
    "$bundle" && fail "the bundle still trusts the shared $name root"
done
[ "$(in_java)" -eq 0 ] || fail "Java still trusts the shared roots ($java_before before)"
[ -n "$server" ] && ends_cleanly "an upgrade"
if [ -n "$monitor" ]; then
  # The old monitor ran its final action; a new one came up.
  recorded "monitor final" 1
  recorded "monitor ready" 2
fi
[ -n "$monitor$real_monitor" ] && reset_seen "$before"
[ "$(dpkg-query -W -f='${Status}' quillmark)" = "install ok installed" ] || fail "not installed"

step "dpkg -r, dpkg -P"
# The user asked for their roots machine-wide too (a single-user machine): system store, Java,
# and their own NSS database hold them now.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  QUILLMARK_ROOT_STORES=all "$lib/KVLQuillmarkWorker" -importRootCACert ||
  fail "-importRootCACert with the system store"
[ -f "$store/quillmark-ecc-root.crt" ] || fail "no root in the system store on request"
certutil -L -d "sql:$work/home/.pki/nssdb" | grep -q "Quillmark Local Root CA" ||
  fail "no root in the user's NSS database"
java_mine=$(in_java)
# Removal while the set runs: nothing of it is left.
[ -n "$real_monitor" ] || start_server
run_dpkg -r quillmark || fail "dpkg -r"
[ -n "$server" ] && ends_cleanly "dpkg -r"
[ -z "$monitor" ] || recorded "monitor final" 2
for _ in $(seq 50); do [ -z "$(ours)" ] && break; sleep 0.1; done
[ -z "$(ours)" ] || fail "programs of the package still run after dpkg -r: $(ours)"
for name in ecc rsa; do
  [ ! -e "$store/quillmark-$name-root.crt" ] || fail "$store/quillmark-$name-root.crt left"
done
[ ! -e $lib ] || fail "$lib left"
certutil -L -d "sql:$work/home/.pki/nssdb" | grep -q "Quillmark" &&
  fail "the removal left the roots in the user's NSS database"
run_dpkg -P quillmark || fail "dpkg -P"
[ "$(in_java)" -eq 0 ] || fail "Java still trusts our roots after the purge ($java_mine before)"
# No worker a maintainer script ran for the set saw the planted library.
if [ -n "$preload" ]; then
  [ -s "$work/preload.log" ] || fail "the planted library was never loaded"
  grep -E -- "-(allstop|reset|removeRootCACert)" "$work/preload.log" &&
    fail "a maintainer script's worker loaded the user's LD_PRELOAD"
fi

snapshot >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >"$work/diff.txt" || fail "left behind: $(cat "$work/diff.txt")"

step "done"
[ $failures -eq 0 ] || exit 1
echo "package installed, served, removed and purged cleanly"
