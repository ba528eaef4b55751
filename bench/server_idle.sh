#!/bin/sh
# Idle cost of one or more server builds, side by side in turn: each server runs alone for 13 s
# in a private root, and the run time of all its threads over the last 10 s (from
# /proc/<pid>/task/*/schedstat) is printed as a share of one core.
#
#   unshare -rn sh -c 'ip link set lo up; bench/server_idle.sh build/bin/KVLQuillmark [other ...]'
set -eu
[ $# -ge 1 ] || { echo "usage: $0 <server program>..." >&2; exit 2; }
threadsNs() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
for round in 1 2; do
  for server in "$@"; do
    root=$(mktemp -d)
    mkdir -p "$root/appdata" "$root/tmp" "$root/home/.config/KVLQuillmark" "$root/run"
    chmod 700 "$root/run"
    # The first-run offer of the roots is not what is measured.
    touch "$root/home/.config/KVLQuillmark/RootCertificatesOffered"
    QUILLMARK_COMMON_APPDATA="$root/appdata" TMPDIR="$root/tmp" HOME="$root/home" \
      XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/home/.config" \
      "$server" >"$root/out.txt" 2>&1 &
    pid=$!
    sleep 3
    before=$(threadsNs "$pid")
    sleep 10
    after=$(threadsNs "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$root"
    awk -v a="$after" -v b="$before" -v s="$server" -v r="$round" \
      'BEGIN { printf "round %d  %-50s %.3f %% of a core\n", r, s, (a - b) / 1e8 }'
  done
done
