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

# Runs the worker with one word as the owner of the process, in that process's environment.
# Root only reads the environment; everything runs with the user's ids, after setpriv.
qm_worker_as() { # pid uid gid word
  qm_env=$(mktemp) || return 0
  if grep -z '^[A-Za-z_][A-Za-z0-9_]*=' "/proc/$1/environ" >"$qm_env" 2>/dev/null; then
    # xargs appends the variables: the shell puts them before the program for env.
    setsid -w xargs -0 -x -a "$qm_env" \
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
