#!/usr/bin/env bash
# Installation checks on a build configured as `make package` does:
#   tests/install/install_test.sh BUILD_DIR
# - `cmake --install` (staged below a scratch DESTDIR) keeps the program directory layout;
# - the .deb installs into a scratch root (dpkg --root, maintainer scripts run
#   against that root), its files are where the README says, the service is
#   enabled, and `dpkg -r` leaves the cache directory with its data;
# - the unit passes `systemd-analyze verify` and the manual page renders
#   without warnings.
# Nothing outside the scratch directories is touched.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/marrowfen-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
dir=/opt/marrowfen
source=$(cd "$(dirname "$0")/../.." && pwd)

# --- cmake --install, staged below DESTDIR: the build names absolute places
# for the manual page and the unit, which must not reach this machine.
destdir=$scratch/destdir
prefix=$destdir$dir
DESTDIR=$destdir cmake --install "$build" >/dev/null
check "install: manual page and unit staged as well" \
  test -f "$destdir/usr/share/man/man8/marrowfen.8" -a -f "$destdir/lib/systemd/system/marrowfen.service"
check "install: binary in the program directory" test -x "$prefix/marrowfen"
check "install: cache/ beside it with the default config.php" cmp -s "$prefix/share/config.php" "$prefix/cache/config.php"
echo "'port' => '3128'," >"$prefix/cache/config.php"
DESTDIR=$destdir cmake --install "$build" >/dev/null
check "install: a second install keeps the administrator's config.php" grep -q 3128 "$prefix/cache/config.php"

# --- the package in a scratch root
deb=$(ls "$build"/marrowfen_*_amd64.deb)
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
# The scratch root has no libraries: their dependencies cannot be met there.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >/dev/null 2>&1; }
check "package: dpkg -i into a scratch root" dpkg_root -i "$deb"

uid=$(awk -F: '$1 == "marrowfen" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "marrowfen" { print $3 }' "$root/etc/group")
check "package: a system user and group marrowfen" test -n "$uid" -a -n "$gid" -a "${uid:-1000}" -lt 1000
check "package: binary in $dir" test -x "$root$dir/marrowfen"
if grep -q 'marrowfen-blocklist' "$source/CMakeLists.txt"; then
  check "package: the block-list tool beside it" test -x "$root$dir/marrowfen-blocklist"
fi
check "package: cache/ owned by the user, group-writable" \
  test "$(stat -c '%u:%g %a' "$root$dir/cache")" = "$uid:$gid 2770"
check "package: cache/config.php from the default" cmp -s "$root$dir/share/config.php" "$root$dir/cache/config.php"
check "package: the manual page" test -f "$root/usr/share/man/man8/marrowfen.8"
check "package: the unit" test -f "$root/lib/systemd/system/marrowfen.service"
check "package: the logrotate file, reopening the logs with SIGUSR1" \
  grep -q "USR1" "$root/etc/logrotate.d/marrowfen"
check "package: the logrotate file names the installed logs" \
  grep -q "^$dir/cache/access.log $dir/cache/marrowfen.log {" "$root/etc/logrotate.d/marrowfen"
check "package: the service is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/marrowfen.service"
check "package: no start interlock file (the front end decides)" test ! -e "$root$dir/cache/startWanted.txt"
if [ -d "$source/frontend" ]; then
  check "package: the front end and its site file beside the binary" \
    test -f "$root$dir/frontend/pac.php" -a -f "$root$dir/nginx-marrowfen.conf"
fi
if [ -d "$source/homebase" ]; then
  check "package: the home base beside the binary" test -d "$root$dir/homebase/public"
fi

mkdir -p "$root$dir/cache/data/13/ba/03"
echo cached >"$root$dir/cache/data/13/ba/03/4a0"
echo "'port' => '3128'," >"$root$dir/cache/config.php"
check "package: dpkg -i again (upgrade)" dpkg_root -i "$deb"
check "package: an upgrade keeps config.php" grep -q 3128 "$root$dir/cache/config.php"
check "package: dpkg -r" dpkg_root -r marrowfen
check "package: removed binary" test ! -e "$root$dir/marrowfen"
check "package: removed unit and its enablement" \
  test ! -e "$root/lib/systemd/system/marrowfen.service" -a ! -L "$root/etc/systemd/system/multi-user.target.wants/marrowfen.service"
check "package: the cache directory and its data stay" \
  test -f "$root$dir/cache/data/13/ba/03/4a0" -a -f "$root$dir/cache/config.php"

# --- the logrotate file parses (its su line needs the user, which is not here)
if command -v logrotate >/dev/null; then
  sed '/^ *su /d' "$build/marrowfen.logrotate" >"$scratch/logrotate.conf"
  dry_rotate() { logrotate -d -s "$scratch/logrotate.state" "$scratch/logrotate.conf" >/dev/null 2>&1; }
  check "logrotate -d reads the logrotate file" dry_rotate
fi

# --- the unit and the manual page
if command -v systemd-analyze >/dev/null && systemd-analyze --version >/dev/null 2>&1; then
  units=$scratch/units
  mkdir -p "$units"
  # The unit names the installed program directory: point it at this install.
  sed "s#$dir#$prefix#g" "$build/marrowfen.service" >"$units/marrowfen.service"
  # SYSTEMD_LOG_LEVEL keeps unrelated notes about the host's own units out.
  # Its Documentation= page is looked up with man: the staged one.
  out=$(MANPATH=$destdir/usr/share/man SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$units/marrowfen.service" 2>&1) || true
  check "systemd-analyze verify says nothing" test -z "$out"
  [ -z "$out" ] || echo "$out"
else
  echo "skipped: systemd-analyze verify (no systemd here)"
fi
out=$(groff -ww -man -Tutf8 -z "$build/marrowfen.8" 2>&1)
check "groff -ww renders the manual page without warnings" test -z "$out"
[ -z "$out" ] || echo "$out"
if command -v man >/dev/null; then
  out=$(MANWIDTH=80 man --warnings -l "$build/marrowfen.8" 2>&1 >/dev/null)
  check "man -l renders the manual page without warnings" test -z "$out"
  [ -z "$out" ] || echo "$out"
fi

[ $failures -eq 0 ] && echo "install checks passed" || echo "$failures install checks FAILED"
exit $((failures > 0))
