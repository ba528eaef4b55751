#!/bin/sh
# The monitor on a private desktop (Xvfb, a session bus, the test tray host), next to its floor,
# a bare tray icon of the same toolkit: time from start to the icon registered with the tray
# host (median of RUNS), then resident memory and CPU time over IDLE seconds of both, running
# side by side. Run in a private process namespace, as the monitor stops every server of this
# user: unshare --pid --fork --mount-proc --kill-child bench/monitor_bench.sh [build]
set -eu
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-5}
idle=${IDLE:-60}
root=$(mktemp -d /tmp/quillmark-monitor-bench-XXXXXX)
number=""
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.5; rm -rf "$root"; rm -f "/tmp/.X$number-lock" "/tmp/.X11-unix/X$number"' EXIT
mkdir -p "$root/run" "$root/tmp" "$root/home" "$root/appdata" "$root/program"
chmod 700 "$root/run"
export XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" HOME="$root/home" \
  QUILLMARK_COMMON_APPDATA="$root/appdata" XDG_DATA_DIRS="$build/share" LC_ALL=C
cp "$build/bin/KVLQuillmarkMonitor" "$build/bin/KVLQuillmarkWorker" "$root/program/"
cp "$build/tests/fixtures/quillmark_stand_in_server" "$root/program/KVLQuillmark"
# A display of its own ($$ is 1 in a private namespace): random, not in use.
number=$((30000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
while [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
display=:$number
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
export DISPLAY="$display"
cat > "$root/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$root/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$root/bus.conf" --nofork --nopidfile 2>/dev/null &
sleep 1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/bus"

now() { date +%s%N; }
# Milliseconds from the start of the command to its item's registration.
registration_ms() {
  record="$root/tray-$1.txt"
  "$build/tests/fixtures/quillmark_tray_host" host "$record" &
  host=$!
  while ! grep -q "host ready" "$record" 2>/dev/null; do sleep 0.01; done
  start=$(now)
  shift
  "$@" >/dev/null 2>&1 &
  program=$!
  while ! grep -q "^registered " "$record" 2>/dev/null; do sleep 0.002; done
  end=$(now)
  kill "$program" "$host"
  wait "$program" "$host" 2>/dev/null || true
  end_set
  echo $(((end - start) / 1000000))
}
# The monitor's own set (watchdog, stand-in server) in this namespace, by process id.
end_set() {
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in
      "$root/program/"*) kill -9 "${p#/proc/}" 2>/dev/null || true ;;
    esac
  done
  rm -rf "$root/run/KVLQuillmark"
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

icon="$build/share/icons/hicolor/scalable/apps/kvlquillmark.svg"
monitor_times=""
floor_times=""
i=0
while [ $i -lt "$runs" ]; do
  monitor_times="$monitor_times $(registration_ms m$i "$root/program/KVLQuillmarkMonitor")"
  floor_times="$floor_times $(registration_ms f$i "$build/bench/monitor_floor" "$icon")"
  i=$((i + 1))
done
m=$(echo "$monitor_times" | tr ' ' '\n' | grep . | median)
f=$(echo "$floor_times" | tr ' ' '\n' | grep . | median)
echo "start to icon registered (median of $runs): monitor $m ms, floor $f ms, ratio $(awk "BEGIN {printf \"%.2f\", $m / $f}")"

# Idle: both running, nothing happening.
"$build/tests/fixtures/quillmark_tray_host" host "$root/tray-idle.txt" &
"$root/program/KVLQuillmarkMonitor" >/dev/null 2>&1 &
monitor=$!
"$build/bench/monitor_floor" "$icon" >/dev/null 2>&1 &
floor=$!
sleep 5
# The stand-in server the monitor started runs one instruction receiver with its lock poller,
# the part of the monitor's idle cost that every listening program of the set pays.
receiver=""
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" = "$root/program/KVLQuillmark" ] && receiver=${p#/proc/}
done
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
m0=$(ticks $monitor); f0=$(ticks $floor); r0=$(ticks $receiver)
sleep "$idle"
m1=$(ticks $monitor); f1=$(ticks $floor); r1=$(ticks $receiver)
hz=$(getconf CLK_TCK)
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
echo "idle CPU over $idle s: monitor $(((m1 - m0) * 1000 / hz)) ms, floor $(((f1 - f0) * 1000 / hz)) ms," \
  "one instruction receiver $(((r1 - r0) * 1000 / hz)) ms"
echo "resident memory: monitor $(rss $monitor) kB, floor $(rss $floor) kB, ratio $(awk "BEGIN {printf \"%.2f\", $(rss $monitor) / $(rss $floor)}")"
kill $monitor $floor
end_set
