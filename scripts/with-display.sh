#!/usr/bin/env bash
# Runs a command that opens windows: on $DISPLAY when that display answers, otherwise
# on a private Xvfb started for this command alone and stopped after it.
set -u

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  exec "$@"
fi

dir=$(mktemp -d)
mkfifo "$dir/display"
# -displayfd lets the server take the first free display number itself, so that many
# of these can start at once; -terminate ends it when its last client goes.
Xvfb -displayfd 3 -terminate -nolisten tcp -screen 0 1280x1024x24 \
  3>"$dir/display" >"$dir/log" 2>&1 &
server=$!
cleanup() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 143' TERM INT
number=""
read -r -t 30 number <"$dir/display" || true
if [ -z "$number" ]; then
  echo "with-display.sh: Xvfb did not start" >&2
  cat "$dir/log" >&2
  exit 1
fi

DISPLAY=":$number" "$@"
