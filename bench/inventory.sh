#!/usr/bin/env bash
# The device inventory, everything in one run on loopback (figures from
# different runs compare nothing on a shared machine). It writes the "Device
# inventory" section of bench/RESULTS.md:
#
#  1. the store's cost: velmo --headless with N devices (velmo-devsim)
#     heartbeating every 2 s, CONNECTS connects and disconnects a second and
#     COMMANDS commands a second (bench/inventory_load churn), for
#     CHURN_SECONDS, once with the store (--db) and once with --db off: velmo's
#     CPU and memory; with the store also its write latency p99, queue depth
#     (largest seen) and the database's size at the end;
#  2. questions with KNOWN devices in the inventory (N online): the offline
#     list, a search, a sort by last seen and one device's history, p50 / p99;
#     the console's first page in headless Chromium;
#  3. kill -9 during the churn with commands that wait, then a restart on the
#     same database: PRAGMA integrity_check, the devices online at the kill
#     shown offline with reason "restart", and every command answered
#     "pending" delivered at most once (and how many were not delivered).
#
#   bench/inventory.sh [N=10000]
# Tunables (environment): CHURN_SECONDS=120 CONNECTS=500 COMMANDS=200 KNOWN=100000 QUERY_SECONDS=20 RUNS=5
# KILL_ONLY=1: only part 3, printed (bench/RESULTS.md is left as it is).
# CHURN_OFF_SECONDS (default CHURN_SECONDS): the run with --db off, which has
# no database to grow (CPU is a rate: a shorter run compares the same).
set -euo pipefail
cd "$(dirname "$0")/.."
EXTRA_PACKAGES="chromium chromium-driver python3-selenium sqlite3" ./scripts/setup plain >/dev/null
ninja -C build inventory_load >/dev/null

n=${1:-10000}
churn_s=${CHURN_SECONDS:-120}; churn_off_s=${CHURN_OFF_SECONDS:-$churn_s}; known=${KNOWN:-100000}; query_s=${QUERY_SECONDS:-20}; runs=${RUNS:-5}
export CONNECTS=${CONNECTS:-500} COMMANDS=${COMMANDS:-200}
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
trap 'pkill -P $$ 2>/dev/null || true; rm -rf "$work"' EXIT
source bench/velmo_process.sh
load=./build/bench/inventory_load

# metric NAME: the value of the first sample of NAME in velmo's /metrics.
# (awk reads to the end: curl must not see its pipe closed under pipefail.)
metric() { curl -s "http://127.0.0.1:$admin/metrics" | awk -v m="$1" '!found && index($0, m) == 1 && substr($0, length(m) + 1, 1) ~ /[ {]/ {print $NF; found = 1}'; }

# devices NAME: N simulated devices for S seconds against the velmo just started.
devices() {
  ./build/tools/devsim/velmo-devsim --server "127.0.0.1:$port" --devices "$n" --heartbeat 2 --quiet \
    --duration "$2" >"$work/devsim-$1.out" 2>&1 &
  wait_connected "$1" "$n" $(( n / 2000 + 5 ))
  sleep 2
}

# ---- 1. the store's cost ----
rows=()
parts_cost="on off"; [ -n "${KILL_ONLY:-}" ] && parts_cost=""
for db in $parts_cost; do
  if [ $db = on ]; then seconds=$churn_s; else seconds=$churn_off_s; fi
  if [ $db = on ]; then start_velmo "cost-$db" --db "$work/cost.db"; else start_velmo "cost-$db" --db off; fi
  devices "cost-$db" $(( seconds + 30 ))
  cpu0=$(cpu_ticks "$velmo"); t0=$(date +%s.%N)
  RUN=cost $load churn "$port" "$admin" "$seconds" >"$work/churn-$db.out" &
  churn=$!
  depth_max=0
  while kill -0 $churn 2>/dev/null; do
    d=$(metric velmo_db_queue_depth); d=${d%.*}
    [ -n "$d" ] && [ "$d" -gt "$depth_max" ] && depth_max=$d
    sleep 1
  done
  wait $churn
  cpu=$(awk -v a="$cpu0" -v b="$(cpu_ticks "$velmo")" -v t0="$t0" -v t1="$(date +%s.%N)" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", 100 * (b - a) / hz / (t1 - t0)}')
  rss=$(( $(rss_kb "$velmo") / 1024 ))
  eval "cpu_$db=$cpu"
  if [ $db = on ]; then
    p99=$(metric 'velmo_db_write_latency_seconds{quantile="0.99"}')
    p99=$(awk -v s="${p99:-0}" 'BEGIN {printf "%.1f ms", 1000 * s}')
    size=$(( $(metric velmo_db_size_bytes | awk '{printf "%d", $1}') / 1024 / 1024 ))
    dropped=$(metric velmo_db_dropped_total)
    rows+=("| store on | $cpu % | $rss MiB | $p99 | $depth_max | $size MiB | ${dropped:-?} | $(cat "$work/churn-$db.out") |")
  else
    rows+=("| --db off | $cpu % | $rss MiB | - | - | - | - | $(cat "$work/churn-$db.out") |")
  fi
  kill -TERM "$velmo"; wait "$velmo" || true
  pkill -f "velmo-devsim --server 127.0.0.1:$port" 2>/dev/null || true
done

# ---- 2. questions with KNOWN devices known, N online ----
if [ -z "${KILL_ONLY:-}" ]; then
start_velmo query --db "$work/query.db"
$load seed "$port" OFF 0 $(( known - n )) >"$work/seed.out"
devices query $(( query_s + 120 ))
first_sn=$(printf 'OFF%08d' 123)
questions=$($load query "$admin" "$query_s" "$first_sn" 0042)
render=$(/usr/bin/python3 bench/console_render.py "http://127.0.0.1:$admin/" "$runs")
counts=$(curl -s "http://127.0.0.1:$admin/v1/devices?state=all&limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("counts"))')
kill -TERM "$velmo"; wait "$velmo" || true
pkill -f "velmo-devsim --server 127.0.0.1:$port" 2>/dev/null || true

fi

# ---- 3. kill -9 during the churn, then a restart ----
start_velmo kill --db "$work/kill.db"
export POOL=2000 TTL_SHARE=1 PENDING_FILE="$work/pending.txt" RECEIVED_FILE="$work/received.txt" RUN=kill
$load churn "$port" "$admin" 20 >"$work/churn-kill.out" &
churn=$!
sleep 12
online_at_kill=$(curl -s "http://127.0.0.1:$admin/v1/devices?state=online&limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
kill -9 "$velmo"; wait "$velmo" 2>/dev/null || true
wait $churn || true
# What the killed run left in its file, then what the restart made of it.
left_online=$(sqlite3 "file:$work/kill.db?mode=ro" 'SELECT count(*) FROM devices WHERE online > 0;')
start_velmo restart --db "$work/kill.db"
restart_offline=0
for _ in $(seq 50); do
  restart_offline=$(sqlite3 "file:$work/kill.db?mode=ro" "SELECT count(*) FROM devices WHERE online = 0 AND last_reason = 'restart';")
  [ "$restart_offline" -ge "$left_online" ] && break
  sleep 0.1
done
integrity=$(sqlite3 "file:$work/kill.db?mode=ro" 'PRAGMA integrity_check;')
COMMANDS=0 $load drain "$port" CH "$POOL" >"$work/drain.out"
COMMANDS=0 $load drain "$port" CH "$POOL" >>"$work/drain.out"  # a late delivery waits for a later heartbeat
kill -TERM "$velmo"; wait "$velmo" || true
accepted=$(sort -u "$work/pending.txt" | wc -l)
twice=$(sort "$work/received.txt" | uniq -d | wc -l)
delivered=$(sort -u "$work/received.txt" | comm -12 - <(sort -u "$work/pending.txt") | wc -l)
lost=$(( accepted - delivered ))

kill_text=$(cat <<MD
kill -9 during the churn (2 000 SNs, every command with \`ttl\`), then a restart on the same
database: integrity check "$integrity"; $online_at_kill devices online just before the kill, $left_online
recorded online in the file it left, $restart_offline of them offline with reason "restart" after the restart;
$accepted commands answered "pending": $delivered delivered, $twice delivered twice, $lost not delivered
(claimed by the killed run or still waiting).
MD
)
if [ -n "${KILL_ONLY:-}" ]; then echo "$kill_text"; exit 0; fi

section=$(cat <<MD
## Device inventory

\`bench/inventory.sh $n\` on $(nproc) cores, $(date +%F), one run.

The store's cost: velmo --headless with $n simulated devices heartbeating every 2 s, $CONNECTS
connects and disconnects a second (a pool of 20 000 SNs that come and go) and $COMMANDS commands a
second on the management port (half of them with \`ttl\`), ${churn_s} s with the store and
${churn_off_s} s without. CPU as % of one core; write latency from the event to its commit; the
database's size at the end of the run.

| store | velmo CPU | velmo RSS | write p99 | queue depth (max) | database | dropped | load |
|---|---|---|---|---|---|---|---|
${rows[0]}
${rows[1]}

The store adds $(awk -v a="$cpu_on" -v b="$cpu_off" 'BEGIN {printf "%.0f", (b > 0 ? 100 * (a - b) / b : 0)}') % to velmo's CPU.

Questions with $known devices in the inventory ($n online; counts: $counts), one after another on a
keep-alive connection for ${query_s} s, p50 / p99:

| question | request | p50 / p99 |
|---|---|---|
$questions

The console in headless Chromium, its first page: $render.

$kill_text
MD
)

{
  if [ -f bench/RESULTS.md ]; then
    awk '/^## / {skip = ($0 == "## Device inventory")} !skip' bench/RESULTS.md | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
    echo
  fi
  echo "$section"
} >"$work/RESULTS.md"
mv "$work/RESULTS.md" bench/RESULTS.md
echo "$section"
