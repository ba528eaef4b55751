# Shared by the maintainer scripts: the running sets of every user, found through /proc, are
# stopped or restarted by the worker's own words, run as the user who owns the set and with that
# set's own environment (its runtime folder is where the worker finds the set's channels).
QM_DIR=/usr/lib/quillmark

# "pid uid gid image" for each running program of ours, also one whose file an upgrade replaced.
qm_running() {
  for qm_proc in /proc/[0-9]*; do
    qm_exe=$(readlink "$qm_proc/exe" 2>/dev/null) || continue
    qm_exe=${qm_exe% (deleted)}
    case "$qm_exe" in
      "$QM_DIR/KVLQuillmark" | "$QM_DIR/KVLQuillmarkMonitor" | "$QM_DIR/KVLQuillmarkWorker") ;;
      *) continue ;;
    esac
    qm_ids=$(awk '/^Uid:/ { u = $2 } /^Gid:/ { g = $2 } END { if (u != "" && g != "") print u, g }' \
      "$qm_proc/status" 2>/dev/null) || continue
    [ -n "$qm_ids" ] && echo "${qm_proc#/proc/} $qm_ids ${qm_exe##*/}"
  done
}

# What a worker run for a user may see of that user's environment: where their home, desktop,
# session bus and runtime folder are, and our own settings. Nothing else (LD_PRELOAD, PATH,
# IFS...) ever reaches a program that root starts, even with the user's ids.
QM_ALLOWED='^(HOME|XDG_[A-Za-z0-9_]*|DISPLAY|WAYLAND_DISPLAY|DBUS_SESSION_BUS_ADDRESS|QUILLMARK_[A-Za-z0-9_]*)='
# A worker that does not end by then is ended: no user can hold up an upgrade or a removal.
QM_WORKER_SECONDS=30

# True while the process is still one of our programs run by that user alone (real, effective,
# saved and file system ids): a pid reused since it was listed is not.
qm_still_ours() { # pid uid
  qm_exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  case "${qm_exe% (deleted)}" in
    "$QM_DIR/KVLQuillmark" | "$QM_DIR/KVLQuillmarkMonitor" | "$QM_DIR/KVLQuillmarkWorker") ;;
    *) return 1 ;;
  esac
  [ "$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$1/status" 2>/dev/null)" = "$2 $2 $2 $2" ]
}

# Runs the worker with one word as the owner of the process, with the allowed part of that
# process's environment. Root only reads the environment; everything runs with the user's ids
# after setpriv, under a time limit, with no descriptor of root's but the three standard ones.
qm_worker_as() { # pid uid gid word
  qm_still_ours "$1" "$2" || return 0
  qm_env=$(mktemp) || return 0
  if grep -z -E "$QM_ALLOWED" "/proc/$1/environ" >"$qm_env" 2>/dev/null &&
    qm_still_ours "$1" "$2"; then
    # xargs appends the variables: the shell puts them before the program for env.
    setsid -w timeout -k 5 "$QM_WORKER_SECONDS" xargs -0 -x -a "$qm_env" \
      perl -e 'use POSIX (); opendir(my $d, "/proc/self/fd") or exit 126;
        my @open = grep { /^\d+$/ && $_ > 2 } readdir($d); closedir($d);
        POSIX::close($_) for @open; exec { $ARGV[0] } @ARGV; exit 127' \
      setpriv --reuid="$2" --regid="$3" --clear-groups -- \
      /bin/sh -c 'exec /usr/bin/env -i "$@" '"$QM_DIR/KVLQuillmarkWorker $4" sh \
      </dev/null >/dev/null 2>&1 || true
  fi
  rm -f "$qm_env"
}

# The set of each user, once: its monitor's environment where one runs (it holds the desktop
# session's variables), else its server's, else its watchdog's.
qm_sets() {
  qm_running | sort -k2,2n -k4,4 | awk '
    { rank = ($4 == "KVLQuillmarkMonitor") ? 0 : ($4 == "KVLQuillmark") ? 1 : 2 }
    !($2 in best) || rank < best[$2] { best[$2] = rank; line[$2] = $1 " " $2 " " $3 }
    END { for (u in line) print line[u], (best[u] == 0 ? "monitor" : "nomonitor") }'
}

# Takes this product's roots out of the own stores of each user whose set runs.
qm_remove_user_roots() {
  qm_sets | while read -r qm_pid qm_uid qm_gid _; do
    qm_worker_as "$qm_pid" "$qm_uid" "$qm_gid" -removeRootCACert
  done
}

# This product's roots in the system store: "shared", the roots every installation of earlier
# versions shared (the worker knows them by their checksums: a root of the same name but other
# content is a user's own and stays); "all", whatever this product put there on explicit
# request (a user's own root on a single-user machine). The worker knows the store's file names;
# it removes them, rebuilds the store and tells its hooks (the Java keystore's). It runs as root
# with nothing of the caller's environment, under the time limit, in a runtime folder of its
# own that goes afterwards.
qm_remove_system_roots() { # "shared" or "all"
  [ -x "$QM_DIR/KVLQuillmarkWorker" ] || return 0
  qm_run=$(mktemp -d) || return 0
  setsid -w timeout -k 5 "$QM_WORKER_SECONDS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    XDG_RUNTIME_DIR="$qm_run" "$QM_DIR/KVLQuillmarkWorker" -removeSystemRootCACert "$1" \
    </dev/null >/dev/null 2>&1 || true
  rm -rf "$qm_run"
}

# Stops every set: watchdog, monitor and server through their instructions (-allstop).
qm_stop_sets() {
  qm_sets | while read -r qm_pid qm_uid qm_gid _; do
    qm_worker_as "$qm_pid" "$qm_uid" "$qm_gid" -allstop
  done
}

# Restarts each set once on the new programs: a set with a monitor is reset (new monitor,
# watchdog and server); programs running without a monitor are stopped.
qm_restart_sets() {
  qm_sets | while read -r qm_pid qm_uid qm_gid qm_kind; do
    if [ "$qm_kind" = monitor ]; then
      qm_worker_as "$qm_pid" "$qm_uid" "$qm_gid" -reset
    else
      qm_worker_as "$qm_pid" "$qm_uid" "$qm_gid" -allstop
    fi
  done
}
