#!/bin/sh
# Installs the dependencies, builds, and runs the agent in the foreground: on a desktop the tray
# monitor (which starts and keeps the server), elsewhere the server alone.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
# A software token with a demo certificate, made once, so there is something to sign with.
scripts/make-demo-token.sh || echo "run.sh: no demo token; real tokens still work" >&2
demo_conf=${XDG_DATA_HOME:-$HOME/.local/share}/quillmark/softhsm/softhsm2.conf
[ -n "${SOFTHSM2_CONF:-}" ] || [ ! -f "$demo_conf" ] || export SOFTHSM2_CONF="$demo_conf"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/KVLQuillmarkMonitor
fi
exec build/bin/KVLQuillmark 0
