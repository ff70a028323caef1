#!/bin/bash
# The part of scripts/run that runs inside the bubblewrap sandbox, at the
# phone's paths: starts kestroved from its bundle, shows `kestrovectl
# summary` every few seconds, stops the daemon through its control socket
# and shows what it left in its data folder: the last hour's history, the
# usage log and the summary cache, as far as this kestrovectl has those
# commands. kestrovectl is the installed one, bound at
# /run/kestrove-install/bin.
#
#   session.sh SECONDS EVERY FOLLOW
# A file "stop" in /run/kestrove-control (the host script's Ctrl-C) ends the
# showing early.
set -u

seconds=$1
every=$2
follow=$3
app=/Applications/Kestrove.app
ctl=/run/kestrove-install/bin/kestrovectl
data=/private/var/mobile/Documents/Kestrove
stopFile=/run/kestrove-control/stop

stop_asked() { [ -e "$stopFile" ]; }

"$app/kestroved" &
daemon=$!
echo "session: kestroved started (pid $daemon in the sandbox)"

alive() { kill -0 "$daemon" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$daemon/status" 2>/dev/null; }

# The control socket appears once start-up is done.
for _ in $(seq 100); do
  [ -S "$app/.kvskt.srv" ] && break
  alive || break
  sleep 0.1
done

elapsed=0
while alive && ! stop_asked; do
  echo
  echo "== kestrovectl summary, ${elapsed}s after the start"
  "$ctl" summary || echo "session: kestrovectl summary failed"
  if [ "$follow" -eq 0 ] && [ "$elapsed" -ge "$seconds" ]; then
    break
  fi
  for _ in $(seq "$every"); do
    stop_asked && break
    sleep 1
  done
  elapsed=$((elapsed + every))
done

echo
if alive; then
  echo "== kestrovectl stop"
  if ! "$ctl" stop; then
    echo "session: kestrovectl stop failed; sending SIGTERM"
    kill -TERM "$daemon" 2>/dev/null
  fi
else
  echo "session: kestroved ended by itself"
fi
( sleep 30; kill -KILL "$daemon" 2>/dev/null ) &
watchdog=$!
wait "$daemon"
status=$?
kill "$watchdog" 2>/dev/null
wait "$watchdog" 2>/dev/null
echo "session: kestroved exited with status $status"

echo
echo "== ls -l $data"
ls -l "$data"
commands=$("$ctl" --help 2>&1)
has_command() {
  "$ctl" help "$1" >/dev/null 2>&1 || grep -qE "^ +$1( |$)" <<<"$commands"
}
for shown in "history --hours 1" log cache; do
  read -r -a words <<<"$shown"
  if has_command "${words[0]}"; then
    echo
    echo "== kestrovectl $shown"
    "$ctl" "${words[@]}" || echo "session: kestrovectl $shown failed"
  fi
done
exit "$status"
