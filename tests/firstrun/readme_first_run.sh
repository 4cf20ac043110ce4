#!/usr/bin/env bash
# readme_first_run.sh SOURCE_DIR BIN_DIR
# Runs the lines of README.md's first-run block as they stand, in a fresh
# folder that is also HOME, with BIN_DIR first in PATH. Only the values of
# its first two lines change: a free port, and the repository's example
# settings file in place of the installed one. Then checks what the player
# has: the game installed whole and its version recorded.
set -euo pipefail
source_dir=$1 bin_dir=$2

block=$(awk '/^```sh first-run$/ {inside = 1; next} inside && /^```$/ {exit} inside' \
  "$source_dir/README.md")
[[ -n $block ]] || { echo "FAIL: README.md has no first-run block" >&2; exit 1; }
[[ $(sed -n 1p <<<"$block") == port=* && $(sed -n 2p <<<"$block") == example=* ]] || {
  echo "FAIL: the first-run block does not start with port= and example=" >&2
  exit 1
}
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
{
  # Not of the steps: the server they start ends with them, however they end.
  echo "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT"
  echo "trap 'exit 143' TERM"
  echo "port=$port"
  echo "example=$source_dir/dist/updater.example.ini"
  sed 1,2d <<<"$block"
} >"$root/steps.sh"

cd "$root"
mkdir home
status=0
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u DISPLAY \
  -u WAYLAND_DISPLAY HOME="$root/home" PATH="$bin_dir:$PATH" \
  timeout 120 bash -euo pipefail steps.sh >out.txt 2>err.txt || status=$?
if ((status != 0)); then
  echo "FAIL: the first-run steps ended with status $status" >&2
  cat out.txt err.txt server.log >&2 2>/dev/null || true
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
game=$root/home/games/tumbly
[[ $(cat "$game/readme.txt" 2>/dev/null) == "Tumbly 1" ]] || fail "readme.txt is not installed"
[[ -x $game/TumblyBin.exe ]] || fail "TumblyBin.exe is not installed executable"
grep -q 'TumblyNL.main  REG_DWORD  0x00000001 (1)' out.txt || fail "version 1 is not recorded"
grep -q 'product .*TumblyNL/main 0->1 .*result=ok' server.log 2>/dev/null ||
  grep -q 'product .*TumblyNL/main 0->1 .*result=ok' out.txt || fail "the server did not send the full package"
if ((failures > 0)); then
  cat out.txt err.txt >&2
  exit 1
fi
echo "first run: the player's game is installed at version 1"
