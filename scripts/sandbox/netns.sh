#!/usr/bin/env bash
# The part of scripts/run that runs inside the private network namespace:
# links en0, pdp_ip0 and pdp_ip2 (veth pairs with peers en0p, pdp_ip0p,
# pdp_ip2p), steady raw-frame traffic on them, and the phone's sandbox
# (phone-sandbox, the same layout as the system tests) in which session.sh
# runs the installed daemon and kestrovectl.
#
#   netns.sh RUN_DIR SECONDS EVERY FOLLOW
set -euo pipefail

# SIGINT is the host script's to handle: it asks the session to stop.
trap '' INT

run=$1
seconds=$2
every=$3
follow=$4
here=$(cd "$(dirname "$0")" && pwd)
framegen=$run/tools/framegen

"$here/phone-links"

# Frames sent on a peer count as received by the interface, frames sent on
# the interface as sent. A few frames a second of varying sizes per
# direction; each sender dies with this script.
senders=()
traffic() {
  setpriv --pdeathsig TERM -- "$framegen" "$@" --frames 1 --repeat &
  senders+=($!)
}
stop_traffic() {
  if [ "${#senders[@]}" -gt 0 ]; then
    kill -TERM "${senders[@]}" 2>/dev/null || true
    wait "${senders[@]}" 2>/dev/null || true
  fi
}
trap stop_traffic EXIT
traffic en0p --sizes 1514,600,1200,64,980 --interval-ms 100      # wifi in, ~8.7 kB/s
traffic en0 --sizes 90,300,150 --interval-ms 200                 # wifi out, ~0.9 kB/s
traffic pdp_ip0p --sizes 1400,700,1514,400 --interval-ms 250     # gprs in, ~4 kB/s
traffic pdp_ip0 --sizes 120,66 --interval-ms 500                 # gprs out, ~0.2 kB/s
traffic pdp_ip2p --sizes 500,1000 --interval-ms 500              # hotspot in, ~1.5 kB/s
traffic pdp_ip2 --sizes 200 --interval-ms 1000                   # hotspot out, 0.2 kB/s

# The sandbox goes in the background so that it, too, keeps SIGINT ignored.
# The installed tree lends it kestrovectl, read-only.
"$here/phone-sandbox" \
  --app "$run/app" \
  --documents "$run/documents" \
  --ro-bind "$here" /run/kestrove-run \
  --bind "$run/control" /run/kestrove-control \
  --ro-bind "$run/install" /run/kestrove-install \
  -- /bin/bash /run/kestrove-run/session.sh "$seconds" "$every" "$follow" &
sandbox=$!
status=0
wait "$sandbox" || status=$?
exit "$status"
