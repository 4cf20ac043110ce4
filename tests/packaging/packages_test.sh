#!/usr/bin/env bash
# Checks the Debian packages scripts/package made: unpacks them into a
# scratch root and runs what they hold from there. Usage:
#   tests/packaging/packages_test.sh [PACKAGE_FOLDER]   (default build/packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=${1:-build/packages}
version=$(sed -nE 's/^project\(TumblyUpdater VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

root=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

updater_deb=$packages/tumbly-updater_${version}_amd64.deb
server_deb=$packages/tumbly-update-server_${version}_amd64.deb
for file in "$updater_deb" "$server_deb" \
  "$packages/tumbly-updater-dbgsym_${version}_amd64.ddeb" \
  "$packages/tumbly-update-server-dbgsym_${version}_amd64.ddeb"; do
  if [[ ! -f $file ]]; then
    echo "FAIL: $file is missing (run scripts/package first)" >&2
    exit 1
  fi
  dpkg-deb -x "$file" "$root/unpacked"
done
usr=$root/unpacked/usr

# Every file where the manual says it goes.
expected=(
  bin/updater bin/regtool bin/update-server bin/mkpatch bin/packtool bin/filepack
  share/applications/tumbly-updater.desktop
  share/icons/hicolor/16x16/apps/tumbly-updater.png
  share/icons/hicolor/48x48/apps/tumbly-updater.png
  share/icons/hicolor/256x256/apps/tumbly-updater.png
  share/doc/tumbly-updater/copyright share/doc/tumbly-update-server/copyright
  share/doc/tumbly-updater/manual.md
  share/doc/tumbly-update-server/formats/update_protocol.md
  share/doc/tumbly-updater/updater.example.ini
  share/doc/tumbly-updater/changelog.gz share/doc/tumbly-update-server/changelog.gz
  share/doc/tumbly-updater-dbgsym/copyright share/doc/tumbly-updater-dbgsym/changelog.gz
  share/doc/tumbly-update-server-dbgsym/copyright
  share/doc/tumbly-update-server-dbgsym/changelog.gz
  lib/systemd/system/update-server.service
  lib/tmpfiles.d/tumbly-update-server.conf
)
for program in updater regtool update-server mkpatch packtool filepack; do
  expected+=("share/man/man1/$program.1.gz" "share/bash-completion/completions/$program")
done
for path in "${expected[@]}"; do
  [[ -e $usr/$path ]] || fail "usr/$path is not in the packages"
done
pass "files in place"

# The -dbgsym packages' md5sums list their own files, by the paths inside
# the package, and every sum holds.
for ddeb in "$packages"/*.ddeb; do
  control=$root/control-$(basename "$ddeb")
  dpkg-deb -e "$ddeb" "$control"
  listed=$(awk '{print $2}' "$control/md5sums" | sort)
  shipped=$(dpkg-deb -c "$ddeb" | awk '$1 ~ /^-/ {sub(/^\.\//, "", $6); print $6}' | sort)
  [[ $listed == "$shipped" ]] || fail "$(basename "$ddeb"): md5sums lists [$listed], not its files"
  (cd "$root/unpacked" && md5sum --quiet -c "$control/md5sums") >/dev/null ||
    fail "$(basename "$ddeb"): a sum of md5sums does not hold"
  name=$(dpkg-deb -f "$ddeb" Package)
  [[ $(readlink "$usr/share/doc/$name") == "${name%-dbgsym}" ]] ||
    fail "usr/share/doc/$name is not a link to ${name%-dbgsym}"
done
pass "-dbgsym md5sums"

# The changelog's newest entry is this version, with its date from the
# changelog, not from the machine that built it.
newest=$(zcat "$usr/share/doc/tumbly-updater/changelog.gz" | head -1)
[[ $newest == *"($version)"* ]] || fail "the changelog's newest entry is \"$newest\""
cmp -s <(zcat "$usr/share/doc/tumbly-updater/changelog.gz") packaging/changelog ||
  fail "the packaged changelog is not packaging/changelog"
pass "changelog"

# The server package makes the folders its unit reads (here in a scratch
# root), and leaves one that is there as it is: given to the publisher, it
# stays theirs.
unit=$(cat "$usr/lib/systemd/system/update-server.service")
system=$root/system
mkdir -p "$system/srv/tumbly/content"
owner=$(id -un)
if ((EUID == 0)); then
  chown nobody: "$system/srv/tumbly/content"
  owner=nobody
fi
chmod 0750 "$system/srv/tumbly/content"
systemd-tmpfiles --root="$system" --create "$usr/lib/tmpfiles.d/tumbly-update-server.conf" ||
  fail "systemd-tmpfiles refuses tumbly-update-server.conf"
for folder in /srv/tumbly/content /etc/tumbly; do
  [[ -d $system$folder ]] || fail "tmpfiles.d does not make $folder"
  [[ $unit == *"$folder"* ]] || fail "the unit no longer reads $folder"
done
[[ $(stat -c '%U %a' "$system/srv/tumbly/content") == "$owner 750" ]] ||
  fail "tmpfiles.d changed the owner or mode of an existing content folder"
[[ $(stat -c '%a' "$system/etc/tumbly") == 755 ]] || fail "/etc/tumbly is not made 0755"
dpkg-deb -e "$server_deb" "$root/server-control"
grep -q 'systemd-tmpfiles --create tumbly-update-server.conf' "$root/server-control/postinst" ||
  fail "the server's postinst does not make its folders"
pass "server folders"

# Which package holds what. (Output is read whole before it is searched: an
# early-exiting grep would fail the pipeline under pipefail.)
updater_files=$(dpkg-deb -c "$updater_deb" | awk '{print $6}')
server_files=$(dpkg-deb -c "$server_deb" | awk '{print $6}')
for program in updater regtool; do
  grep -qx "./usr/bin/$program" <<<"$updater_files" || fail "$program is not in tumbly-updater"
done
for file in bin/update-server bin/mkpatch bin/packtool bin/filepack \
  lib/systemd/system/update-server.service; do
  grep -qx "./usr/$file" <<<"$server_files" || fail "usr/$file is not in tumbly-update-server"
done

# The programs run from the unpacked root and name the package's version.
for program in updater update-server; do
  out=$(timeout 20 "$usr/bin/$program" --version 2>&1) || fail "$program --version: exit $? ($out)"
  [[ $out == "$program $version" ]] || fail "$program --version says \"$out\", not $version"
done
pass "--version"

# Stripped, with their debug information in the -dbgsym packages.
for program in updater update-server; do
  kind=$(file -b "$usr/bin/$program")
  [[ $kind == *", stripped"* ]] || fail "$program is not stripped"
  id=$(sed -nE 's/.*BuildID\[sha1\]=([0-9a-f]+).*/\1/p' <<<"$kind")
  [[ -f $usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] || fail "no debug file for $program"
done
pass "stripped, debug files by build id"

# A man page reads.
page=$(MANWIDTH=80 timeout 20 man -l "$usr/share/man/man1/update-server.1.gz" 2>/dev/null) ||
  fail "man -l update-server.1.gz failed"
[[ $page == *NAME*update-server* && $page == *serve* ]] || fail "update-server.1 lacks its name or commands"
pass "man -l"

# The dependencies, computed from the libraries the programs link.
updater_depends=$(dpkg-deb -f "$updater_deb" Depends)
server_depends=$(dpkg-deb -f "$server_deb" Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libdw1 fontconfig; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$updater_depends" || fail "tumbly-updater does not depend on $lib"
done
for lib in libc6 libsodium23 libzip4; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$server_depends" ||
    fail "tumbly-update-server does not depend on $lib"
done
for deb in "$updater_deb" "$server_deb"; do
  info=$(dpkg-deb -I "$deb")
  grep -q '^ Depends: .*libc6' <<<"$info" || fail "dpkg-deb -I $deb lists no Depends"
done
for field in Maintainer Section Description; do
  [[ -n $(dpkg-deb -f "$updater_deb" "$field") ]] || fail "tumbly-updater has no $field"
  [[ -n $(dpkg-deb -f "$server_deb" "$field") ]] || fail "tumbly-update-server has no $field"
done
pass "dependencies and control fields"

# A crash of an unpacked, stripped program: the report names its functions,
# found in the unpacked debug files.
mkdir -p "$root/content" "$root/data"
printf '[product Tumbly/main]\nversion=1\n' >"$root/content/manifest.ini"
XDG_DATA_HOME=$root/data "$usr/bin/update-server" serve --root "$root/content" --port 0 \
  --bind 127.0.0.1 >"$root/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q listening "$root/server.out" && break
  sleep 0.1
done
# The shell's own "Segmentation fault" notice is expected: hidden.
exec 3>&2 2>/dev/null
kill -SEGV "$server_pid"
for _ in $(seq 300); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
ended=no
if ! kill -0 "$server_pid" 2>/dev/null; then
  wait "$server_pid" || true # it died of the signal, as it should
  server_pid=
  ended=yes
fi
exec 2>&3 3>&-
[[ $ended == yes ]] || fail "update-server did not end after SIGSEGV"
report=$(cat "$root"/data/tumbly/*.log 2>/dev/null | iconv -f UTF-16LE -t UTF-8 || true)
[[ $report == *"[CALL STACK]"* ]] || fail "no crash report"
for function in 'server::UpdateServer::Run()+' 'main+'; do
  [[ $report == *" $function"* ]] || fail "the crash report does not name $function"
done
pass "crash report names the functions"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages: all checks passed"
