#!/usr/bin/env bash
# The Debian packages as an administrator gets them: their metadata,
# dependencies and contents, lintian, hardening-check on every binary,
# systemd's security review of the unit, and the unpacked velmo started with
# the unit's own command line (ports changed) under a test NOTIFY_SOCKET and
# watchdog: it serves /api/hello, says READY=1, WATCHDOG=1 and STOPPING=1,
# and with a port taken ends with exit status 1. Then the maintainer
# scripts' paths, in a throw-away root (tests/package_scripts_test.sh).
#   tests/package_test.sh DIR VERSION [BUILD]
# DIR holds <package>_<VERSION>_<arch>.deb (VERSION the Debian version);
# BUILD is the package build (scripts/package's build-package), from which
# the scripts' test rebuilds a higher version; without it that test is left out.
set -u
dir=$1
version=$2
build=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
pid=
listener=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
deb() { echo "$dir/${1}_${version}_${arch}.deb"; }
field() { dpkg-deb --field "$(deb "$1")" "$2"; }

packages="velmo velmo-window velmo-devsim"
for p in $packages; do
  for q in "$p" "$p-dbgsym"; do
    [ -f "$(deb "$q")" ] || fail "no $(deb "$q")"
    [ "$(field "$q" Package)" = "$q" ] || fail "$q: Package: $(field "$q" Package)"
    [ "$(field "$q" Version)" = "$version" ] || fail "$q: Version: $(field "$q" Version), want $version"
    [ "$(field "$q" Architecture)" = "$arch" ] || fail "$q: Architecture: $(field "$q" Architecture)"
  done
  [ "$(field "$p-dbgsym" Depends)" = "$p (= $version)" ] || fail "$p-dbgsym: Depends: $(field "$p-dbgsym" Depends)"
  [ "$(field "$p-dbgsym" Section)" = debug ] || fail "$p-dbgsym: Section: $(field "$p-dbgsym" Section)"
done

# Dependencies: a headless server pulls in no Qt, no X11, no GL.
depends=$(field velmo Depends)
for lib in libc6 libstdc++6 libsystemd0 libhiredis libssl3 adduser; do
  grep -q "$lib" <<<"$depends" || fail "velmo: Depends lacks $lib: $depends"
done
qt='libqt|qt6|libgl|libegl|libx11|libxcb|libicu|mesa|llvm|fonts-'
for f in Depends Pre-Depends Recommends; do
  if grep -Eiq "$qt" <<<"$(field velmo "$f")"; then fail "velmo: $f: $(field velmo "$f")"; fi
done
[ "$(field velmo Suggests)" = velmo-window ] || fail "velmo: Suggests: $(field velmo Suggests)"
window_depends=$(field velmo-window Depends)
grep -q "^velmo (= $version), " <<<"$window_depends" || fail "velmo-window: Depends: $window_depends"
grep -q "libqt6widgets6" <<<"$window_depends" || fail "velmo-window: Depends lacks Qt: $window_depends"
grep -q "zlib1g" <<<"$(field velmo-devsim Depends)" || fail "velmo-devsim: Depends: $(field velmo-devsim Depends)"
for p in $packages; do
  if grep -Eq -- '-dev( |,|$)|cmake|ninja|g\+\+|libgtest|libbenchmark' <<<"$(field "$p" Depends)"; then
    fail "$p: a build-only package in Depends: $(field "$p" Depends)"
  fi
done

# Contents.
for p in $packages; do
  dpkg-deb --contents "$(deb "$p")" | awk '{print $1, $2, $6}' >"$work/$p.contents"
  for f in copyright changelog.Debian.gz; do
    grep -q " ./usr/share/doc/$p/$f$" "$work/$p.contents" || fail "$p lacks /usr/share/doc/$p/$f"
  done
  if grep -Eq "/(tests?|bench|include)/|\.a$|\.1$" "$work/$p.contents"; then fail "$p: tests, headers or an uncompressed manual page"; fi
done
want() {
  local p=$1 line=$2
  grep -qxF -- "$line" "$work/$p.contents" || fail "$p lacks $line: $(cat "$work/$p.contents")"
}
want velmo "-rwxr-xr-x root/root ./usr/bin/velmo"
want velmo "-rw-r--r-- root/root ./lib/systemd/system/velmo.service"
want velmo "-rw-r--r-- root/root ./etc/default/velmo"
want velmo "-rw-r--r-- root/root ./etc/logrotate.d/velmo"
want velmo "-rw-r--r-- root/root ./usr/share/man/man1/velmo.1.gz"
want velmo "-rw-r--r-- root/root ./usr/share/doc/velmo/README.md.gz"
want velmo "-rw-r--r-- root/root ./usr/share/doc/velmo/haproxy.cfg"
want velmo-window "-rw-r--r-- root/root ./usr/lib/velmo/libvelmo-window.so"
want velmo-devsim "-rwxr-xr-x root/root ./usr/bin/velmo-devsim"
want velmo-devsim "-rw-r--r-- root/root ./usr/share/man/man1/velmo-devsim.1.gz"
if grep -q "libvelmo-window\|velmo-devsim" "$work/velmo.contents"; then fail "velmo carries the window or the simulator"; fi
head -1 "$here/../tools/package/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  || fail "the copyright file is not machine-readable"

# Unpacked together, as installed: stripped binaries whose debug information,
# found by build id, is in the -dbgsym packages.
for p in $packages; do
  dpkg-deb -x "$(deb "$p")" "$work/root"
  dpkg-deb -x "$(deb "$p-dbgsym")" "$work/debug"
done
root=$work/root
for bin in usr/bin/velmo usr/bin/velmo-devsim usr/lib/velmo/libvelmo-window.so; do
  readelf -S "$root/$bin" | grep -Eq " \.(symtab|debug_info) " && fail "$bin is not stripped"
  id=$(readelf -n "$root/$bin" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || fail "$bin has no build id"
  readelf -S "$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null | grep -q " \.debug_info " \
    || fail "no debug information for $bin (build id $id) in the -dbgsym packages"
done

# lintian: no error and no warning on any package (overrides aside).
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$dir"/velmo*_"${version}_${arch}".deb >"$work/lintian.out" 2>&1 \
    || fail "lintian: $(cat "$work/lintian.out")"
  grep -q "^[EW]: " "$work/lintian.out" && fail "lintian: $(cat "$work/lintian.out")"
  rm "$work/lintian.out"
else
  echo "package_test: lintian is not installed (scripts/test installs it): not checked"
fi
# The hardening flags of dpkg-buildflags, on every binary. The window module
# is the one exception hardening-check cannot judge: its only fortifiable calls
# (memcpy, memmove, strncpy inlined from std::string and Boost.System) copy
# into buffers of a size the compiler cannot know, so none becomes a checked
# __*_chk call ("only unprotected functions found"); for it the build's own
# compile commands show _FORTIFY_SOURCE instead.
if command -v hardening-check >/dev/null; then
  for bin in usr/bin/velmo usr/bin/velmo-devsim usr/lib/velmo/libvelmo-window.so; do
    hardening-check --nocfprotection "$root/$bin" >"$work/hardening.out" 2>&1 && continue
    if [ "$bin" = usr/lib/velmo/libvelmo-window.so ] && [ -n "$build" ] &&
       hardening-check --nocfprotection --nofortify "$root/$bin" >/dev/null 2>&1 &&
       grep -q "Fortify Source functions: no, only unprotected functions found" "$work/hardening.out"; then
      /usr/bin/python3 - "$build/compile_commands.json" <<'EOF' || fail "the window's sources are not all built with _FORTIFY_SOURCE"
import json, sys
window = [e for e in json.load(open(sys.argv[1])) if "/window/" in e["file"] and e["file"].endswith(".cpp")]
bad = [e["file"] for e in window if "-D_FORTIFY_SOURCE=2" not in e["command"].split() or "-O2" not in e["command"].split()]
print("\n".join(bad))
sys.exit(1 if bad or not window else 0)
EOF
      continue
    fi
    fail "hardening-check $bin"
  done
  rm -f "$work/hardening.out"
else
  echo "package_test: hardening-check (devscripts) is not installed: not checked"
fi

# The maintainer scripts parse; the settings files are conffiles.
mkdir "$work/control"
dpkg-deb --control "$(deb velmo)" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
[ "$(cat "$work/control/conffiles")" = "$(printf '/etc/default/velmo\n/etc/logrotate.d/velmo')" ] \
  || fail "conffiles: $(cat "$work/control/conffiles")"

# The unit.
unit="$root/lib/systemd/system/velmo.service"
[ "$("$root/usr/bin/velmo" --version)" = "velmo ${version%-*}" ] || fail "velmo --version"
[ "$("$root/usr/bin/velmo-devsim" --version)" = "velmo-devsim ${version%-*}" ] || fail "velmo-devsim --version"
for line in "Type=notify" "User=velmo" "EnvironmentFile=-/etc/default/velmo" "Restart=on-failure" \
            "RestartPreventExitStatus=2" "StateDirectoryMode=0750" "LogsDirectoryMode=0750" "UMask=0027" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "StateDirectory=velmo" "ProtectHome=yes" \
            "CapabilityBoundingSet=" "SystemCallFilter=@system-service" "SystemCallErrorNumber=EPERM" \
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "ProtectClock=yes" "ProtectKernelLogs=yes" \
            "ProtectProc=invisible" "MemoryDenyWriteExecute=yes" "PrivateTmp=yes" "KillSignal=SIGTERM"; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
watchdog=$(sed -n 's/^WatchdogSec=//p' "$unit")
[ "${watchdog:-0}" -gt 0 ] || fail "the unit has no WatchdogSec="
nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ "${nofile:-0}" -gt 100000 ] || fail "LimitNOFILE=$nofile is too low for 100 000 devices"
grep -q '^VELMO_OPTS="--http-bind 127.0.0.1"$' "$root/etc/default/velmo" || fail "the settings do not keep the API on loopback"
grep -q 'ReadWritePaths=' "$root/etc/default/velmo" || fail "the settings do not explain ReadWritePaths="
if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s|/usr/bin/velmo|$root/usr/bin/velmo|" "$unit" >"$work/velmo.service"
  (cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze security --offline=true --no-pager velmo.service) \
    >"$work/security.out" 2>&1
  score=$(sed -n 's/.*Overall exposure level for velmo.service: \([0-9.]*\).*/\1/p' "$work/security.out")
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "systemd-analyze security: $score, want at most 2.0"
  echo "package_test: systemd-analyze security --offline=true: $score"
  rm "$work/security.out"
  MANPATH="$root/usr/share/man" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/velmo.service" \
    >"$work/verify.out" 2>&1 || fail "systemd-analyze verify failed"
  # What only a machine without the velmo user or the network target says is not the unit's fault.
  if grep -v -E "velmo\.service:.*(User|Group)=|Failed to look up|not found\.|Unit network-online" "$work/verify.out" \
       | grep -q .; then
    fail "systemd-analyze verify"
  fi
  rm "$work/verify.out"
fi

# The unpacked program, run the way the unit runs it, under a test
# NOTIFY_SOCKET and a 1 s watchdog (as systemd sets WATCHDOG_USEC and
# WATCHDOG_PID).
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
port=$((20000 + RANDOM % 12000))
mkdir "$work/state"
opts="--bind 127.0.0.1 --device-port $port --http-port $((port + 1)) --admin-port $((port + 2))"
command=${exec_start//\/usr\/bin\//$root/usr/bin/}
command=${command//\/var\/lib\/velmo/$work/state}
command=${command//\$VELMO_OPTS/$opts}
[[ "$command" == "$root/usr/bin/velmo --headless --require-ports --file-dir $work/state "* ]] || fail "ExecStart: $exec_start"
/usr/bin/python3 - "$work/notify.sock" >"$work/notify.out" 2>&1 <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("listening", flush=True)
while True:
    for line in s.recv(4096).decode(errors="replace").splitlines():
        print(line, flush=True)
EOF
listener=$!
for _ in $(seq 100); do grep -q listening "$work/notify.out" 2>/dev/null && break; sleep 0.05; done
NOTIFY_SOCKET="$work/notify.sock" WATCHDOG_USEC=1000000 \
  sh -c 'WATCHDOG_PID=$$ exec "$@"' velmo $command >"$work/velmo.out" 2>"$work/velmo.err" &
pid=$!
for _ in $(seq 100); do { exec 4<>"/dev/tcp/127.0.0.1/$((port + 1))"; } 2>/dev/null && break; sleep 0.05; done
printf 'GET /api/hello HTTP/1.1\r\nSN: 1\r\n\r\n' >&4 || fail "the unpacked velmo does not listen on $((port + 1))"
timeout 5 head -c 75 <&4 >"$work/hello.reply"
exec 4>&-
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\nwelcome to tarnel\r\n0\r\n\r\n' >"$work/hello.want"
cmp -s "$work/hello.reply" "$work/hello.want" || fail "/api/hello answered: $(od -c "$work/hello.reply")"
for _ in $(seq 200); do grep -qx "WATCHDOG=1" "$work/notify.out" && break; sleep 0.05; done
grep -qx "READY=1" "$work/notify.out" || fail "no READY=1"
grep -qx "STATUS=serving" "$work/notify.out" || fail "no STATUS=serving"
grep -qx "WATCHDOG=1" "$work/notify.out" || fail "no WATCHDOG=1"
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
[ $rc -eq 0 ] || fail "SIGTERM: exit $rc, want 0"
for _ in $(seq 100); do grep -qx "STOPPING=1" "$work/notify.out" && break; sleep 0.05; done
grep -qx "STOPPING=1" "$work/notify.out" || fail "no STOPPING=1"
kill "$listener"; wait "$listener" 2>/dev/null; listener=

# --require-ports: with the device port or the HTTP port taken (by a velmo
# with the same ports), the second ends with exit status 1 and says which.
"$root/usr/bin/velmo" --headless --admin-port off --bind 127.0.0.1 --http-bind 127.0.0.1 --device-port "$port" \
  --http-port $((port + 1)) --file-dir "$work/state" >"$work/first.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Tcp Server Start" "$work/first.out" && grep -q "Http Start" "$work/first.out" && break; sleep 0.05; done
for taken in device http; do
  if [ $taken = device ]; then ports="--device-port $port --http-port $((port + 3))"; want="the device port $port"
  else ports="--device-port $((port + 3)) --http-port $((port + 1))"; want="the HTTP port $((port + 1))"; fi
  # shellcheck disable=SC2086
  timeout 20 "$root/usr/bin/velmo" --headless --require-ports --admin-port off --bind 127.0.0.1 --http-bind 127.0.0.1 \
    $ports --file-dir "$work/state" >"$work/require.out" 2>&1
  rc=$?
  [ $rc -eq 1 ] || fail "--require-ports with the $taken port taken: exit $rc, want 1"
  grep -q "^velmo: $want cannot be opened: .*; stopping with exit status 1 (--require-ports)$" "$work/require.out" \
    || fail "--require-ports: no clear message"
done
grep -q "Http Start fail" "$work/require.out" || fail "no 'Http Start fail' in the log"
kill -TERM "$pid"; wait "$pid"; pid=
# Without it, velmo runs on as designed.
"$root/usr/bin/velmo" --headless --admin-port off --bind 127.0.0.1 --device-port "$port" --http-port $((port + 1)) \
  --file-dir "$work/state" >/dev/null 2>&1 &
pid=$!
timeout 20 "$root/usr/bin/velmo" --headless --admin-port off --bind 127.0.0.1 --device-port "$port" \
  --http-port $((port + 3)) --file-dir "$work/state" >"$work/runs-on.out" 2>&1 &
second=$!
for _ in $(seq 100); do grep -q "Tcp Server Start fail" "$work/runs-on.out" && break; sleep 0.05; done
kill -0 "$second" 2>/dev/null || fail "without --require-ports velmo ended"
kill -TERM "$second"; wait "$second"; rc=$?
[ $rc -eq 0 ] || fail "without --require-ports: exit $rc after SIGTERM"
kill -TERM "$pid"; wait "$pid"; pid=

# With a display, the installed velmo finds its window in ../lib/velmo (Qt's
# offscreen platform stands in for the screen).
DISPLAY=:99 QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$root/usr/bin/velmo" --bind 127.0.0.1 \
  --device-port "$port" --http-port $((port + 1)) --admin-port off --file-dir "$work/state" \
  --log-file "$work/window.log" >"$work/window.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Tcp Server Start" "$work/window.log" 2>/dev/null && break; sleep 0.05; done
grep -q "$root/usr/lib/velmo/libvelmo-window.so" "/proc/$pid/maps" \
  || fail "the window module was not loaded from usr/lib/velmo"
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
[ $rc -eq 0 ] || fail "window: SIGTERM: exit $rc, want 0"

# cmake --install --prefix P: the unit runs P's velmo (the package build's
# settings are under /etc, an absolute VELMO_ETC_DIR).
if [ -n "$build" ]; then
  cmake --install "$build" --prefix "$work/opt" >/dev/null || fail "cmake --install --prefix"
  grep -qx "ExecStart=$work/opt/bin/velmo --headless --require-ports --file-dir /var/lib/velmo \$VELMO_OPTS" \
    "$work/opt/lib/systemd/system/velmo.service" || fail "the unit installed under $work/opt does not run its velmo"
  grep -qx "EnvironmentFile=-/etc/default/velmo" "$work/opt/lib/systemd/system/velmo.service" \
    || fail "the unit installed under $work/opt reads other settings"
fi

# The maintainer scripts' paths, installed for real in a throw-away root.
if [ -n "$build" ]; then
  "$here/package_scripts_test.sh" "$dir" "$version" "$build"
  rc=$?
  if [ $rc -eq 77 ]; then
    echo "package_test: the maintainer scripts' paths were not run (no throw-away root here)"
  elif [ $rc -ne 0 ]; then
    fail "the maintainer scripts' paths"
  fi
fi
echo "package_test: passed"
