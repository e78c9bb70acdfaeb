#!/usr/bin/env bash
# The velmo package's maintainer scripts on every path an administrator takes,
# installed for real with dpkg, adduser and deb-systemd-helper in a throw-away
# root: this machine's own root under an overlay (its changes go to a scratch
# directory) in a mount and PID namespace of its own (unshare), chrooted.
# Nothing changes on this machine.
#
# What is simulated: systemd. The throw-away root says systemd runs
# (/run/systemd/system exists) and its systemctl is a stand-in that records
# each call and keeps the unit's state (enabled from the symlinks
# deb-systemd-helper makes, masked from a /dev/null symlink, active from a
# file); "start" and "restart" note the velmo package version they started.
# Offline calls (--root=, as deb-systemd-helper's preset) go to the real
# systemctl. A policy-rc.d of the machine's (containers forbid starting
# services) is removed from the throw-away root.
#
# Paths: install (user, group, directories, enabled and started), remove
# (stopped, not masked), reinstall (running again), upgrade to a rebuilt
# higher version (restarted, not stopped first), purge with an upload left
# (the user kept, with the reason) and without (the user, group, directories
# and enablement gone), and an install where a velmo group already exists.
#   tests/package_scripts_test.sh DIR VERSION BUILD
# DIR holds velmo_<VERSION>_<arch>.deb; BUILD is the package build, from which
# the higher version is made (tools/package/make-debs). Exit 77 when no
# throw-away root can be made here (not root, or no overlay in a namespace).
set -u
if [ "${1:-}" = --inside ]; then
  # In the namespace: the overlay, then the paths in the chroot.
  shift
  work=$1
  set -e
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovwork" "$work/merged"
  m=$work/merged
  mount --rbind /dev "$m/dev"
  mount -t proc proc "$m/proc"
  mount -t tmpfs tmpfs "$m/run"
  mount -t tmpfs tmpfs "$m/tmp"
  mkdir -p "$m/run/systemd/system" "$m/tmp/debs"
  cp "$work"/debs/*.deb "$m/tmp/debs/"
  rm -f "$m/var/lib/man-db/auto-update"  # no manual page index rebuilt on each install
  # The container's policy-rc.d (which forbids starting services) does not
  # belong to the system under test.
  rm -f "$m/usr/sbin/policy-rc.d"
  mv "$m/usr/bin/systemctl" "$m/usr/bin/systemctl.real"
  cp "$work/systemctl" "$m/usr/bin/systemctl"
  cp "$work/paths.sh" "$m/tmp/paths.sh"
  exec chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 bash /tmp/paths.sh
fi

dir=$1
version=$2
build=$3
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "not root: no throw-away root"
command -v unshare >/dev/null || skip "no unshare"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{upper,ovwork,merged,debs}
probe=$(unshare --mount --propagation private sh -c \
  "mount -t overlay overlay -o lowerdir=/,upperdir=$work/upper,workdir=$work/ovwork $work/merged && echo ok" 2>&1)
[ "$probe" = ok ] || skip "no overlay over / in a mount namespace here: $probe"
rm -rf "$work"/{upper,ovwork} && mkdir -p "$work"/{upper,ovwork}

# The rebuilt higher version: the same build, the next Debian revision.
upstream=${version%-*}
revision=${version##*-}
higher="$upstream-$((revision + 1))"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null || { echo "FAIL: cmake --install $build"; exit 1; }
cat >"$work/entry" <<EOF
velmo ($higher) unstable; urgency=medium

  * Rebuilt for the upgrade test.

 -- Velmo developers <dev@velmo.invalid>  Sun, 13 Dec 2026 00:00:00 +0000
EOF
"$here/../tools/package/make-debs" "$work/stage" "$work/debs" "$higher" "$work/entry" >/dev/null \
  || { echo "FAIL: make-debs $higher"; exit 1; }
cp "$dir/velmo_${version}_${arch}.deb" "$work/debs/"

# systemd's stand-in: records calls, keeps the unit's state.
cat >"$work/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>/run/systemctl.calls
# Offline work on the unit files (deb-systemd-helper enables with "--root=/
# preset"): the real systemctl does it without a running systemd.
case "$1" in --root=*) exec /usr/bin/systemctl.real "$@" ;; esac
unit=/etc/systemd/system/velmo.service
masked() { [ "$(readlink "$unit" 2>/dev/null)" = /dev/null ]; }
for action in "$@"; do
  case "$action" in
    is-enabled)
      if masked; then echo masked; exit 1; fi
      if [ -L /etc/systemd/system/multi-user.target.wants/velmo.service ]; then echo enabled; exit 0; fi
      echo disabled; exit 1 ;;
    is-active) [ -f /run/velmo.active ]; exit ;;
    start|restart)
      if masked; then echo "Failed to $action velmo.service: Unit velmo.service is masked." >&2; exit 1; fi
      [ -f /lib/systemd/system/velmo.service ] || { echo "Unit velmo.service not found." >&2; exit 5; }
      echo "$action $(dpkg-query -W -f '${Version}' velmo)" >>/run/velmo.events
      touch /run/velmo.active; exit 0 ;;
    stop) echo stop >>/run/velmo.events; rm -f /run/velmo.active; exit 0 ;;
  esac
done
exit 0
EOF
chmod 755 "$work/systemctl"

# The paths, run as root in the chroot.
cat >"$work/paths.sh" <<EOF
version=$version
higher=$higher
arch=$arch
EOF
cat >>"$work/paths.sh" <<'EOF'
set -u
fail() {
  echo "FAIL: $*"
  echo "--- systemctl calls"; cat /run/systemctl.calls 2>/dev/null
  echo "--- events"; cat /run/velmo.events 2>/dev/null
  echo "--- dpkg"; cat /tmp/dpkg.out 2>/dev/null
  exit 1
}
dpkg_do() { dpkg "$@" >/tmp/dpkg.out 2>&1 || fail "dpkg $*"; }
events() { cat /run/velmo.events 2>/dev/null | tr '\n' ';'; }
mask=/etc/systemd/system/velmo.service
wants=/etc/systemd/system/multi-user.target.wants/velmo.service
check_installed() {
  local user uid
  user=$(getent passwd velmo) || fail "$1: no velmo user"
  uid=$(echo "$user" | cut -d: -f3)
  [ "$uid" -lt 1000 ] || fail "$1: velmo is not a system user: $user"
  [ "$(echo "$user" | cut -d: -f6,7)" = "/var/lib/velmo:/usr/sbin/nologin" ] || fail "$1: velmo's home and shell: $user"
  for d in /var/lib/velmo /var/log/velmo; do
    [ "$(stat -c '%U:%G %a' "$d")" = "velmo:velmo 750" ] || fail "$1: $d is $(stat -c '%U:%G %a' "$d")"
  done
  [ -L "$wants" ] || fail "$1: velmo.service is not enabled"
  [ -L "$mask" ] && fail "$1: velmo.service is masked"
  [ "$(systemctl is-enabled velmo.service)" = enabled ] || fail "$1: is-enabled: $(systemctl is-enabled velmo.service)"
  [ "$(dpkg-query -W -f '${Status}' velmo)" = "install ok installed" ] || fail "$1: $(dpkg-query -W -f '${Status}' velmo)"
}

# Install: the user and the directories made, the unit enabled and started.
dpkg_do -i "/tmp/debs/velmo_${version}_${arch}.deb"
check_installed install
[ "$(events)" = "start $version;" ] || fail "install: events $(events), want the service started"
[ -f /run/velmo.active ] || fail "install: not running"
grep -q "^systemctl --system daemon-reload$" /run/systemctl.calls || fail "install: no daemon-reload"

# Remove: stopped; nothing masked; the settings and the user stay.
dpkg_do -r velmo
[ "$(events)" = "start $version;stop;" ] || fail "remove: events $(events), want the service stopped"
[ -f /run/velmo.active ] && fail "remove: still running"
[ -e "$mask" ] || [ -L "$mask" ] && fail "remove: velmo.service is masked"
[ -f /etc/default/velmo ] || fail "remove: the settings went"
getent passwd velmo >/dev/null || fail "remove: the user went"

# Reinstall: not masked, running again. (dpkg configures it as an upgrade
# from the settings kept, so postinst restarts it: a stopped unit starts.)
dpkg_do -i "/tmp/debs/velmo_${version}_${arch}.deb"
check_installed reinstall
[ "$(events)" = "start $version;stop;restart $version;" ] || fail "reinstall: events $(events)"
[ -f /run/velmo.active ] || fail "reinstall: not running"

# Upgrade to a rebuilt higher version: restarted (the new version running), not stopped first.
dpkg_do -i "/tmp/debs/velmo_${higher}_${arch}.deb"
check_installed upgrade
[ "$(events)" = "start $version;stop;restart $version;restart $higher;" ] || fail "upgrade: events $(events)"
[ -f /run/velmo.active ] || fail "upgrade: not running"

# Purge with an upload left in the file directory: the user is kept, and the reason said.
install -o velmo -g velmo -m 0640 /dev/null /var/lib/velmo/upload.bin
dpkg --purge velmo >/tmp/dpkg.out 2>&1 || fail "purge with an upload"
grep -q "velmo: /var/lib/velmo still holds files owned by the user velmo" /tmp/dpkg.out || fail "purge: no reason given"
getent passwd velmo >/dev/null || fail "purge: the user went though it owns /var/lib/velmo/upload.bin"
[ -f /var/lib/velmo/upload.bin ] || fail "purge: the upload went"
[ -e /var/log/velmo ] && fail "purge: /var/log/velmo stayed"
[ -L "$wants" ] && fail "purge: the enablement stayed"
[ -e /etc/default/velmo ] && fail "purge: the settings stayed"

# Without the upload, a purge removes the user, its group and the directory.
rm /var/lib/velmo/upload.bin
dpkg_do -i "/tmp/debs/velmo_${version}_${arch}.deb"
check_installed "install after purge"
dpkg_do --purge velmo
getent passwd velmo >/dev/null && fail "purge: the user stayed"
getent group velmo >/dev/null && fail "purge: the group stayed"
[ -e /var/lib/velmo ] && fail "purge: /var/lib/velmo stayed"
[ -e "$mask" ] || [ -L "$mask" ] && fail "purge: velmo.service is masked"
ls /etc/systemd/system/*/velmo.service >/dev/null 2>&1 && fail "purge: enablement links stayed"

# A velmo group that exists already (an ordinary one, as groupadd makes it) is taken as it is.
groupadd velmo
gid=$(getent group velmo | cut -d: -f3)
dpkg_do -i "/tmp/debs/velmo_${version}_${arch}.deb"
check_installed "install with a velmo group"
[ "$(id -g velmo)" = "$gid" ] || fail "the existing velmo group ($gid) is not velmo's: $(id velmo)"
echo "package_scripts_test: passed"
EOF

unshare --mount --pid --fork --propagation private bash "$0" --inside "$work"
