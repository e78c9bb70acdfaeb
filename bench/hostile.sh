#!/usr/bin/env bash
# Hostile soak, in one run on loopback: DEVICES well-behaved devices (velmo-devsim
# and bench/hostile_load's probes) and 50 /api/cmd clients, while every attack of
# bench/hostile_load.cpp runs at once for SECONDS: slow POSTs, a device flood
# against the descriptor limit, idle connections on the HTTP API and the
# management port, event streams that never read, control-byte and flooding
# data lines, forged log lines, request dumps with secrets, interrupted
# uploads, repeated -26, and bursts of 500 commands to one device.
# Minute by minute: the well-behaved /api/cmd p50/p99, their -88 round trip,
# the operator's /v1/stats from another address, velmo's memory, descriptors,
# threads and CPU, and the log's growth. At the end: commands lost, forged log
# lines, secrets in the log, and the uploaded files (the older copies intact,
# no temporary file left).
#
#   bench/hostile.sh                      (./build/app/velmo, 600 s)
#   VELMO=path/to/velmo SECONDS_=120 bench/hostile.sh
# Tunables (environment): SECONDS_=600 DEVICES=1000 PROBES=20 FD_LIMIT=13000
#   HTTP_CAP=10000 HTTPIDLE=12000 DEVFLOOD=3000 ATTACKS=all NO_RESULTS=1 KEEP_WORK=1
# Writes the section "## Hostile peers" of bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${VELMO:-}" ] || ./scripts/setup plain >/dev/null

seconds_=${SECONDS_:-600}; devices=${DEVICES:-1000}; probes=${PROBES:-20}
fd_limit=${FD_LIMIT:-13000}; http_cap=${HTTP_CAP:-10000}
export PROBES=$probes HTTPIDLE=${HTTPIDLE:-12000} DEVFLOOD=${DEVFLOOD:-3000} ATTACKS=${ATTACKS:-all}
work=$(mktemp -d)
trap 'pkill -P $$ 2>/dev/null || true; [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"' EXIT
source bench/velmo_process.sh
velmo_bin=${VELMO:-./build/app/velmo}
devsim_bin=$(dirname "$velmo_bin")/../tools/devsim/velmo-devsim
[ -x "$devsim_bin" ] || devsim_bin=./build/tools/devsim/velmo-devsim
# The load client uses plain sockets only: built here with the system compiler.
g++ -std=c++20 -O2 -o "$work/hostile_load" bench/hostile_load.cpp -lpthread

# The files the attacks go for: big.bin for -26, slow1..10.bin that interrupted uploads must leave intact.
head -c 50000000 /dev/urandom >"$work/big.bin"
for i in $(seq 10); do head -c 1000000 /dev/urandom >"$work/slow$i.bin"; done
(cd "$work" && sha256sum slow*.bin) >"$work/slow.sha256"

extra=()
"$velmo_bin" --help | grep -q -- --http-max-connections && extra+=(--http-max-connections "$http_cap")
ulimit -Sn "$fd_limit"
start_velmo hostile "${extra[@]}"
ulimit -Sn "$(ulimit -Hn)"
"$devsim_bin" --server "127.0.0.1:$port" --devices $((devices - probes)) --heartbeat 2 \
  --duration $((seconds_ + 60)) >"$work/devsim.out" 2>&1 &
devsim=$!
wait_connected hostile $((devices - probes)) 20
sleep 3

status=0
"$work/hostile_load" "$velmo" "$port" "$http" "$admin" "$seconds_" "$work/velmo-hostile.log" \
  "$work/velmo-hostile.err" >"$work/hostile.out" || status=$?
cat "$work/hostile.out" >&2
dropped=$(curl -s -m 5 -H 'Host: 127.0.0.1' "http://127.0.0.1:$admin/metrics" |
  awk '/^velmo_commands_dropped_total/ {s += $2} END {print s + 0}')
kill "$devsim" 2>/dev/null || true
wait "$devsim" 2>/dev/null || true
kill -TERM "$velmo"; wait "$velmo" || true
devsim_disconnected=$(tail -n1 "$work/devsim.out" | sed -n 's/.* \([0-9]*\) disconnected by the server.*/\1/p')

forged=$(grep -c '^2026-12-11 09:00:00' "$work/velmo-hostile.log" || true)
escapes=$(grep -c $'\x1b' "$work/velmo-hostile.log" || true)
secrets=$(cat "$work/velmo-hostile.log" "$work/velmo-hostile.err" | grep -c 'HOSTILE-SECRET-4711' || true)
intact=$(cd "$work" && sha256sum --quiet -c slow.sha256 2>/dev/null | grep -c FAILED || true)
leftovers=$(find "$work" -maxdepth 1 -name '*velmo-part*' | wc -l)
log_mb=$(awk -v b="$(stat -c %s "$work/velmo-hostile.log")" 'BEGIN {printf "%.1f", b / 1e6}')
err_mb=$(awk -v b="$(stat -c %s "$work/velmo-hostile.err")" 'BEGIN {printf "%.1f", b / 1e6}')

section=$(cat <<MD
## Hostile peers

\`${VELMO:+VELMO=$VELMO }SECONDS_=$seconds_ bench/hostile.sh\`: $devices well-behaved devices ($((devices - probes)) velmo-devsim
devices and $probes probes of \`bench/hostile_load\`, heartbeating every 2 s) and 50 \`/api/cmd\` clients sending
unique texts to the probes, plus a burst of 500 simultaneous commands to one probe every 30 s, while every
attack runs at once for $seconds_ s: 200 slow \`POST\`s (190 KB of a head that never ends, one byte every 20 s),
a flood of up to $DEVFLOOD devices against velmo's descriptor limit (\`ulimit -n $fd_limit\`), $HTTPIDLE idle
connections on the HTTP API${extra:+ (\`--http-max-connections $http_cap\`)}, 1000 idle connections to the management
port from 127.0.0.1 and 300 event streams from 127.0.0.3 that never read, a device sending 10 KB data
lines of control bytes 10 times a second, one sending 9-byte data frames as fast as the socket takes them,
forged log lines every second (in an \`/api/cmd\` body, a data line and an SN), \`/api/hello\` with secrets in
\`Authorization\` and \`Cookie\` as fast as answered, uploads of slow1..10.bin dropped after 3.5 of 20 MB, and
10 connections asking \`-26\` for a 50 MB file again and again. The operator asks \`/v1/stats\` from
127.0.0.2 every 2 s. One row a minute:

$(sed -n '/^| minute/,/^$/p' "$work/hostile.out")

$(sed -n '/^Commands to the probes/,$p' "$work/hostile.out")

After the run: velmo_commands_dropped_total $dropped; velmo-devsim devices disconnected by the server
${devsim_disconnected:-?}; forged log lines $forged, raw escape bytes in the log $escapes, secrets in the log and on
standard error $secrets; log $log_mb MB, standard error $err_mb MB in all; slow1..10.bin changed $intact of 10,
temporary upload files left $leftovers.
MD
)

if [ -z "${NO_RESULTS:-}" ]; then
  printf '%s\n' "$section" >"$work/section.md"
  touch bench/RESULTS.md
  awk -v title="## Hostile peers" -v file="$work/section.md" '
    function emit(  line) { while ((getline line < file) > 0) print line; print ""; done = 1 }
    /^## / { if ($0 == title) { if (!done) emit(); skip = 1; next } skip = 0 }
    !skip { print }
    END { if (!done) { print ""; emit() } }
  ' bench/RESULTS.md | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$work/RESULTS.md"
  cp "$work/RESULTS.md" bench/RESULTS.md
fi
echo "$section"
exit "$status"
