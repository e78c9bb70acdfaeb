#!/usr/bin/env bash
# The velmo program as a user runs it: options, exit codes, headless log lines
# on standard output, signals, a taken device port, the log file.
set -u
velmo=$1
devsim=$2
version=$3  # the project's version, as CMakeLists.txt sets it
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

# wait_for FILE PATTERN: up to 5 s for an extended regex to appear in FILE.
wait_for() { for _ in $(seq 100); do grep -Eq "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# Options.
"$velmo" --bogus >"$work/bogus.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--bogus exited $rc, want 2"
grep -q "unknown option '--bogus'" "$work/bogus.out" || fail "--bogus: no clear message"
"$velmo" --device-port 70000 >"$work/port.out" 2>&1; [ $? -eq 2 ] || fail "--device-port 70000 must exit 2"
"$velmo" --help >"$work/help.out" 2>&1; [ $? -eq 0 ] || fail "--help must exit 0"
grep -q -- "--device-port PORT" "$work/help.out" || fail "--help lists no options"
[ "$("$velmo" --version)" = "velmo $version" ] || fail "velmo --version: $("$velmo" --version)"
[ "$("$devsim" --version)" = "velmo-devsim $version" ] || fail "velmo-devsim --version: $("$devsim" --version)"
for option in --device-port --http-port --bind --file-dir --led-file --log-file --download-root --io-threads \
              --admin-port --admin-bind --admin-token-file --event-webhook --http-bind --http-max-connections \
              --admin-max-per-client --admin-tls-cert --admin-tls-key --max-devices --max-pending-bytes \
              --device-allowlist; do
  grep -- "$option " "$work/help.out" | grep -q "default" || fail "--help gives no default for $option"
done
# The webhook's CA file is read at start: one that cannot be loaded stops velmo with a reason.
printf 'not a certificate\n' >"$work/bad-ca.pem"
for ca in "$work/no-such-ca.pem" "$work/bad-ca.pem"; do
  "$velmo" --headless --admin-port off --event-webhook https://127.0.0.1:1/hook --event-webhook-ca "$ca" \
    >"$work/webhook-ca.out" 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "--event-webhook-ca $ca exited $rc, want 2"
  grep -q -- "--event-webhook-ca: .*$(basename "$ca")" "$work/webhook-ca.out" || fail "--event-webhook-ca $ca: no clear message"
done
"$velmo" --headless --event-webhook http://127.0.0.1:1/hook --event-webhook-ca "$work/bad-ca.pem" \
  >"$work/webhook-ca-http.out" 2>&1; [ $? -eq 2 ] || fail "--event-webhook-ca with an http:// webhook must exit 2"
"$velmo" --headless --log-file "$work/no/such/dir/log" >"$work/logdir.out" 2>&1; [ $? -eq 2 ] || fail "unwritable log file must exit 2"
# The management port's TLS files: both or neither, loadable at start; --cluster's certificates.
"$velmo" --headless --admin-tls-cert "$work/admin.pem" >"$work/tls-half.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--admin-tls-cert alone exited $rc, want 2"
grep -q "velmo: --admin-tls-cert and --admin-tls-key go together" "$work/tls-half.out" || fail "--admin-tls-cert alone: no clear message"
"$velmo" --headless --admin-tls-cert "$work/none.pem" --admin-tls-key "$work/none.key" >"$work/tls-none.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a missing certificate exited $rc, want 2"
grep -qF "velmo: management port TLS: certificate $work/none.pem: No such file or directory" "$work/tls-none.out" \
  || fail "a missing certificate: no clear message"
echo "not a certificate" >"$work/bad.pem"
"$velmo" --headless --admin-tls-cert "$work/bad.pem" --admin-tls-key "$work/bad.pem" >"$work/tls-bad.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a bad certificate exited $rc, want 2"
grep -qF "velmo: management port TLS: certificate $work/bad.pem: not a usable PEM certificate" "$work/tls-bad.out" || fail "a bad certificate: no clear message"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/admin.key" -out "$work/admin.pem" >/dev/null 2>&1 || fail "openssl cannot make a test certificate"
"$velmo" --headless --cluster redis://127.0.0.1:1 --cluster-token-file "$work/cluster.token" >"$work/cluster-token.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--cluster-token-file exited $rc, want 2"
grep -q "velmo: option --cluster-token-file is gone" "$work/cluster-token.out" || fail "--cluster-token-file: no clear message"
"$velmo" --headless --cluster redis://127.0.0.1:1 >"$work/cluster-certs.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--cluster without certificates exited $rc, want 2"
grep -q "velmo: --cluster needs --cluster-tls-cert, --cluster-tls-key and --cluster-ca" "$work/cluster-certs.out" \
  || fail "--cluster without certificates: no clear message"

"$devsim" --bogus >"$work/devsim-bogus.out" 2>&1; [ $? -eq 2 ] || fail "velmo-devsim --bogus must exit 2"
"$devsim" --server 127.0.0.1:1 --duration 0.5 >"$work/devsim-refused.out" 2>&1; [ $? -eq 1 ] \
  || fail "velmo-devsim without a server must exit 1"
grep -q "connect: Connection refused" "$work/devsim-refused.out" || fail "velmo-devsim does not say why"

# start_velmo NAME ARGS...: starts velmo headless on a free device port, sets $port and $pid.
start_velmo() {
  local name=$1; shift
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral range (32768-60999)
    rm -f "$work/velmo.log"            # a failed attempt's lines must not stay in the log file
    "$velmo" --headless --bind 127.0.0.1 --device-port "$port" --http-port $((port + 1)) --admin-port $((port + 2)) \
      --file-dir "$work" "$@" \
      >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!; pids+=("$pid")
    wait_for "$work/$name.out" "Tcp Server Start" || fail "$name: no start line"
    grep -q "Tcp Server Start fail" "$work/$name.out" || return 0
    kill -9 "$pid"; wait "$pid" 2>/dev/null
  done
  fail "$name: no free port found"
}

stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}： '

# A device connects and leaves; SIGTERM ends the program with 0.
printf 'half' >"$work/.crashed.bin.velmo-part"  # an upload a crash interrupted
start_velmo main --log-file "$work/velmo.log"
grep -Eq "${stamp}Tcp Server Start$" "$work/main.out" || fail "no start line"
grep -Eq "${stamp}Removed the unfinished upload $work/\.crashed\.bin\.velmo-part left by an earlier run$" \
  "$work/main.out" || fail "no line for the unfinished upload removed at start"
[ ! -e "$work/.crashed.bin.velmo-part" ] || fail "the unfinished upload was not removed at start"
wait_for "$work/main.out" "${stamp}Http Start$" || fail "no Http Start line"
wait_for "$work/main.err" "http server listenning" || fail "no HTTP diagnostics on standard error"

# The HTTP API answers.
for _ in $(seq 50); do exec 4<>"/dev/tcp/127.0.0.1/$((port + 1))" 2>/dev/null && break; sleep 0.1; done
printf 'GET /api/hello HTTP/1.1\r\nSN: 1\r\n\r\n' >&4
timeout 5 head -c 75 <&4 >"$work/hello.reply"
exec 4>&-
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\nwelcome to tarnel\r\n0\r\n\r\n' >"$work/hello.want"
cmp -s "$work/hello.reply" "$work/hello.want" || fail "/api/hello answered: $(od -c "$work/hello.reply")"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to the device port"
wait_for "$work/main.out" "${stamp}OnSocketConnect-[0-9]+$" || fail "no OnSocketConnect line"
grep -Eq "${stamp}OnAccept-[0-9]+ 127\.0\.0\.1:[0-9]+$" "$work/main.out" || fail "no OnAccept line"
exec 3>&-
wait_for "$work/main.out" "${stamp}OnSocketDisconnect-[0-9]+, SocketCloseReason=0$" || fail "no disconnect line"
# Simulated devices register and get their clock command.
"$devsim" --server "127.0.0.1:$port" --devices 2 --heartbeat 0.2 --duration 1 >"$work/devsim.out" 2>&1 \
  || fail "velmo-devsim failed"
grep -q "^202300000000000000000001: Set time " "$work/devsim.out" || fail "no clock command reached the simulator"
grep -q "2 devices: 2 connected, 0 could not connect, 0 disconnected by the server" "$work/devsim.out" \
  || fail "simulator summary"
# A requester relays a command to a simulated device.
"$devsim" --server "127.0.0.1:$port" --sn 202300000000000000000042 --heartbeat 0.2 --duration 2 >"$work/target.out" 2>&1 &
target=$!; pids+=("$target")
wait_for "$work/target.out" "^202300000000000000000042: Set time" || fail "the relay target did not register"
"$devsim" --server "127.0.0.1:$port" --relay 202300000000000000000042 "led on" >"$work/relay.out" 2>&1 \
  || fail "relay: $(cat "$work/relay.out")"
grep -q "^-470000000000: the device took the text$" "$work/relay.out" || fail "relay answer"
wait "$target"
grep -q "^202300000000000000000042: led on$" "$work/target.out" || fail "the relayed command did not arrive"

# A file goes up and comes back down whole.
head -c 100000 /dev/urandom >"$work/up.bin"
"$devsim" --server "127.0.0.1:$port" --upload "$work/up.bin" --name sent.bin >"$work/upload.out" 2>&1 \
  || fail "upload: $(cat "$work/upload.out")"
cmp -s "$work/up.bin" "$work/sent.bin" || fail "the uploaded file differs"
wait_for "$work/main.out" "${stamp}OnRecvFileSucc$" || fail "no OnRecvFileSucc line"
"$devsim" --server "127.0.0.1:$port" --download sent.bin --block 3072 --output "$work/back.bin" >"$work/download.out" 2>&1 \
  || fail "download: $(cat "$work/download.out")"
grep -q "CRC-32 [0-9a-f]* matches" "$work/download.out" || fail "download CRC"
cmp -s "$work/up.bin" "$work/back.bin" || fail "the downloaded file differs"

# A new upload of that name is under way at SIGTERM: it goes, and the file
# uploaded before stays whole.
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect for the upload at SIGTERM"
printf '@00021-160000200000sent.bin' >&3
[ "$(timeout 5 head -c 19 <&3)" = "@00013-170000000000" ] || fail "the upload at SIGTERM was not accepted"
printf '@00008-19hello' >&3
[ "$(timeout 5 head -c 19 <&3)" = "@00013-490000000000" ] || fail "the upload's data was not acknowledged"

kill -TERM "$pid"; wait "$pid"; rc=$?
exec 3>&-
[ $rc -eq 0 ] || fail "SIGTERM: exit $rc, want 0"
cmp -s "$work/main.out" "$work/velmo.log" || fail "the log file differs from standard output"
grep -Eq "${stamp}Unfinished upload of $work/sent\.bin discarded \(cancelled by the server\): 5 of 200000 bytes had arrived$" \
  "$work/main.out" || fail "no line for the upload discarded at SIGTERM"
cmp -s "$work/up.bin" "$work/sent.bin" || fail "SIGTERM during an upload changed the older file"
[ ! -e "$work/.sent.bin.velmo-part" ] || fail "SIGTERM left the unfinished upload's file"

# SIGHUP after the log file was renamed (what logrotate does): from then on
# the lines land in a fresh file at the old path, and none is lost.
start_velmo rotate --log-file "$work/rotate.log"
wait_for "$work/rotate.log" "Http Start$" || fail "rotate: no start lines in the log file"
mv "$work/rotate.log" "$work/rotate.log.1"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "rotate: cannot connect"
wait_for "$work/rotate.log.1" "OnSocketConnect-" || fail "before SIGHUP the lines go on in the renamed file"
kill -HUP "$pid"
for _ in $(seq 100); do [ -f "$work/rotate.log" ] && break; sleep 0.05; done
[ -f "$work/rotate.log" ] || fail "SIGHUP: no new log file at the old path"
exec 3>&-
wait_for "$work/rotate.log" "OnSocketDisconnect-" || fail "after SIGHUP the lines go to the new file"
kill -TERM "$pid"; wait "$pid"; rc=$?
[ $rc -eq 0 ] || fail "rotate: SIGTERM exit $rc, want 0"
cat "$work/rotate.log.1" "$work/rotate.log" | cmp -s - "$work/rotate.out" \
  || fail "the two log files together differ from standard output"

# Under systemd (Type=notify) velmo says READY=1 once both ports listen and
# STOPPING=1 when SIGTERM begins the shutdown; a socket of our own stands in.
python3 - "$work/notify.sock" >"$work/notify.msgs" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(10)
for _ in range(2):
    print(s.recv(4096).decode().replace("\n", "|"), flush=True)
PY
listener=$!; pids+=("$listener")
for _ in $(seq 100); do [ -S "$work/notify.sock" ] && break; sleep 0.05; done
NOTIFY_SOCKET="$work/notify.sock" start_velmo notify
wait_for "$work/notify.msgs" "READY=1" || fail "no READY=1 to systemd"
grep -qx "READY=1|STATUS=serving" "$work/notify.msgs" || fail "readiness: $(cat "$work/notify.msgs")"
kill -TERM "$pid"; wait "$pid"
wait "$listener"
grep -qx "STOPPING=1" "$work/notify.msgs" || fail "no STOPPING=1: $(cat "$work/notify.msgs")"

# The device port is taken: the start fails, the program keeps running, SIGINT ends it with 0.
taken=$port
start_velmo holder
taken=$port
"$velmo" --headless --bind 127.0.0.1 --device-port "$taken" --http-port $((taken + 1)) >"$work/second.out" 2>"$work/second.err" &
second=$!; pids+=("$second")
wait_for "$work/second.out" "${stamp}Tcp Server Start fail$" || fail "no start-fail line"
grep -q "device port $taken: bind: Address already in use" "$work/second.err" \
  || fail "standard error does not say why the start failed"
wait_for "$work/second.err" "HTTP port $((taken + 1)): bind: .*not available" || fail "no word on the taken HTTP port"
sleep 0.3
kill -0 "$second" 2>/dev/null || fail "velmo ended after a failed start"
kill -INT "$second"; wait "$second"; rc=$?
[ $rc -eq 0 ] || fail "SIGINT: exit $rc, want 0"
kill -INT "$pid"; wait "$pid"

# With a display the window runs, from its module next to velmo (Qt's
# offscreen platform stands in for the screen); SIGTERM closes it with 0.
wport=$((20000 + RANDOM % 12000))
DISPLAY=:99 QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$velmo" --bind 127.0.0.1 --device-port "$wport" \
  --http-port $((wport + 1)) --file-dir "$work" --log-file "$work/window.log" >"$work/window.out" 2>"$work/window.err" &
wpid=$!; pids+=("$wpid")
wait_for "$work/window.log" "${stamp}Tcp Server Start" || fail "window: no start line"
grep -q "libQt6Widgets" "/proc/$wpid/maps" || fail "window: Qt was not loaded"
grep -Eq "$stamp" "$work/window.out" && fail "window: log lines went to standard output"
kill -TERM "$wpid"; wait "$wpid"; rc=$?
[ $rc -eq 0 ] || fail "window: SIGTERM: exit $rc, want 0"
# Without its module, velmo says why and runs headless.
mkdir -p "$work/alone" && cp "$velmo" "$work/alone/velmo"
DISPLAY=:99 "$work/alone/velmo" --bind 127.0.0.1 --device-port "$wport" --http-port $((wport + 1)) --file-dir "$work" \
  >"$work/alone.out" 2>"$work/alone.err" &
apid=$!; pids+=("$apid")
wait_for "$work/alone.out" "${stamp}Tcp Server Start" || fail "no module: not headless"
grep -q "velmo: the window cannot be shown (.*libvelmo-window.so.*); running headless" "$work/alone.err" \
  || fail "no module: no reason given: $(cat "$work/alone.err")"
kill -TERM "$apid"; wait "$apid"

# A FIFO offered for download and as the LED file: opening either to read
# would wait for a writer for ever. Both are refused with a log line, and
# Velmo goes on serving.
mkfifo "$work/pipe" "$work/ledpipe"
start_velmo fifo --led-file "$work/ledpipe"
exec 5<>"/dev/tcp/127.0.0.1/$port" || fail "fifo: cannot connect"
printf '@00027-3620210807001e00383436470a' >&5  # the LED device registers
printf '@00017-260000003072pipe' >&5            # and asks for the FIFO
wait_for "$work/fifo.out" "${stamp}LED file $work/ledpipe refused: it is not a regular file$" \
  || fail "fifo: no line for the LED file"
wait_for "$work/fifo.out" "${stamp}download refused: pipe is a FIFO$" || fail "fifo: no line for the download"
"$devsim" --server "127.0.0.1:$port" --devices 1 --heartbeat 0.2 --duration 0.5 >"$work/fifo-devsim.out" 2>&1 \
  || fail "fifo: a new device was not served"
grep -q "1 devices: 1 connected" "$work/fifo-devsim.out" || fail "fifo: simulator summary"
[ "$(timeout 1 head -c 6 <&5 | wc -c)" -eq 0 ] || fail "fifo: the LED device got an answer"
exec 5>&-

# SIGTERM while a relay waits for a device that never heartbeats: Velmo ends
# at once, not when the wait would have ended (10 s for a query).
exec 6<>"/dev/tcp/127.0.0.1/$port" || fail "relay: cannot connect"
printf '@00027-36202300000000000000000077' >&6  # registers, then stays silent
exec 7<>"/dev/tcp/127.0.0.1/$port" || fail "relay: cannot connect the requester"
printf '@00042-56202300000000000000000077query dev_infos' >&7
sleep 0.5
t0=$(date +%s%N)
kill -TERM "$pid"; wait "$pid"; rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
[ $rc -eq 0 ] || fail "SIGTERM during a relay: exit $rc, want 0"
[ "$ms" -lt 2000 ] || fail "SIGTERM during a relay took $ms ms"
exec 6>&- 7>&-

# SIGTERM with an upload and a download open: each device gets "-22" before
# its connection closes.
start_velmo transfers
exec 8<>"/dev/tcp/127.0.0.1/$port" || fail "transfers: cannot connect the uploader"
exec 9<>"/dev/tcp/127.0.0.1/$port" || fail "transfers: cannot connect the downloader"
printf '@00018-160000000100x.bin' >&8
[ "$(timeout 2 head -c 19 <&8)" = "@00013-170000000000" ] || fail "transfers: the upload was not accepted"
printf '@00019-260000003072up.bin' >&9
timeout 2 head -c 33 <&9 | grep -q '^@00027-270000100000[0-9a-f]\{8\}up\.bin$' || fail "transfers: no download header"
kill -TERM "$pid"; wait "$pid"; rc=$?
[ $rc -eq 0 ] || fail "SIGTERM with transfers open: exit $rc, want 0"
for fd in 8 9; do
  got=$(timeout 2 cat <&$fd)
  [ "$got" = "@00003-22" ] || fail "transfers: descriptor $fd got '$got' at SIGTERM, want @00003-22"
done
exec 8>&- 9>&-

# Limits of the device port: bad values exit 2.
for bad in "--max-devices -1" "--max-devices x" "--max-pending-bytes 0" "--max-pending-bytes 1k"; do
  # shellcheck disable=SC2086
  "$velmo" $bad >"$work/limit.out" 2>&1; [ $? -eq 2 ] || fail "$bad must exit 2"
  grep -q "option ${bad% *}: '${bad#* }' is not a number of" "$work/limit.out" || fail "$bad: no clear message"
done

# The device allowlist: a bad line or a missing file stops the start with 2.
printf 'GOOD\nBAD 10.0.0.300\n' >"$work/bad.allow"
"$velmo" --headless --device-allowlist "$work/bad.allow" >"$work/badallow.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a bad allowlist: exit $rc, want 2"
grep -qx "velmo: --device-allowlist $work/bad.allow: line 2: '10.0.0.300' is not an address or a CIDR range" \
  "$work/badallow.out" || fail "a bad allowlist: $(cat "$work/badallow.out")"
"$velmo" --headless --device-allowlist "$work/none.allow" >"$work/noallow.out" 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a missing allowlist: exit $rc, want 2"
grep -qx "velmo: --device-allowlist $work/none.allow: No such file or directory" "$work/noallow.out" \
  || fail "a missing allowlist: $(cat "$work/noallow.out")"
# Listed devices register from their addresses, others are refused and
# closed; SIGHUP reads the file again, and one that cannot be read keeps the
# old list.
printf '# the lab\n202300000000000000000051 127.0.0.0/8\n202300000000000000000052 10.0.0.0/8\n' >"$work/devices.allow"
start_velmo allow --device-allowlist "$work/devices.allow"
registers() {  # registers SN: the simulated device gets its clock
  "$devsim" --server "127.0.0.1:$port" --sn "$1" --heartbeat 0.2 --duration 0.5 >"$work/sim-$1.out" 2>&1
  grep -q "^$1: Set time" "$work/sim-$1.out"
}
registers 202300000000000000000051 || fail "allow: a listed device was not served"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "allow: cannot connect"
printf '@00027-36202300000000000000000052' >&3
wait_for "$work/allow.out" "${stamp}OnDeviceRefused-[0-9]+, SN=202300000000000000000052 127\.0\.0\.1$" \
  || fail "allow: no refusal line"
[ "$(timeout 2 cat <&3 | wc -c)" -eq 0 ] || fail "allow: the refused device got an answer"
exec 3>&-
printf '202300000000000000000052\n' >"$work/devices.allow"
kill -HUP "$pid"
wait_for "$work/allow.out" "${stamp}Device allowlist reloaded: 1 SNs$" || fail "allow: no reload line"
registers 202300000000000000000052 || fail "allow: the reloaded list was not used"
rm "$work/devices.allow"
kill -HUP "$pid"
wait_for "$work/allow.out" \
  "${stamp}Device allowlist not reloaded, the old list stays: $work/devices.allow: No such file or directory$" \
  || fail "allow: no line for the missing file"
registers 202300000000000000000052 || fail "allow: the old list was not kept"
grep -q "OnDeviceRefused-.*000051" "$work/allow.out" && fail "allow: refused before it was unlisted"
kill -TERM "$pid"; wait "$pid"

# Descriptors are kept back for the HTTP API and the management port: under a
# low limit the device port stops accepting (a line once a second says so),
# the API still answers, and devices are taken again once some leave.
printf '#!/usr/bin/env bash\nulimit -n 110 || exit 9\nexec "%s" "$@"\n' "$velmo" >"$work/lowfd.sh"
chmod +x "$work/lowfd.sh"
real=$velmo; velmo=$work/lowfd.sh
start_velmo lowfd --io-threads 1
velmo=$real
devfds=()
for i in $(seq 80); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "lowfd: device $i cannot connect"
  devfds+=("$fd")
done
wait_for "$work/lowfd.out" \
  "${stamp}refused a connection: accept: Too many open files \(raise the descriptor limit: ulimit -n\)$" \
  || fail "lowfd: no line for the held-back devices"
# The connections accepted before the line were reported before it.
accepted=$(grep -c "OnSocketConnect-" "$work/lowfd.out")
[ "$accepted" -gt 5 ] && [ "$accepted" -lt 80 ] || fail "lowfd: $accepted of 80 devices accepted"
exec 4<>"/dev/tcp/127.0.0.1/$((port + 1))" || fail "lowfd: the HTTP port cannot be reached"
printf 'GET /api/hello HTTP/1.1\r\nSN: 1\r\n\r\n' >&4
timeout 5 head -c 75 <&4 >"$work/lowfd.hello"
exec 4>&-
cmp -s "$work/lowfd.hello" "$work/hello.want" || fail "lowfd: /api/hello answered: $(od -c "$work/lowfd.hello")"
exec 4<>"/dev/tcp/127.0.0.1/$((port + 2))" || fail "lowfd: the management port cannot be reached"
printf 'GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&4
timeout 5 head -c 15 <&4 | grep -q "^HTTP/1.1 200 " || fail "lowfd: the management port did not answer"
exec 4>&-
kill -0 "$pid" || fail "lowfd: velmo ended"
for fd in "${devfds[@]:0:20}"; do exec {fd}>&-; done
for _ in $(seq 100); do
  [ "$(grep -c "OnSocketConnect-" "$work/lowfd.out")" -gt "$accepted" ] && break
  sleep 0.05
done
[ "$(grep -c "OnSocketConnect-" "$work/lowfd.out")" -gt "$accepted" ] || fail "lowfd: no device taken after some left"
for fd in "${devfds[@]:20}"; do exec {fd}>&-; done
kill -TERM "$pid"; wait "$pid"; rc=$?
[ $rc -eq 0 ] || fail "lowfd: SIGTERM exit $rc, want 0"

echo "1 passed, 0 failed"
