#!/usr/bin/env bash
# man_pages_test.sh BIN_DIR MAN_DIR
# Every option a program's --help names is in its man page, and every option
# of a subcommand's --help in that subcommand's part of the page.
set -euo pipefail
bin=$1 man=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
options() { grep -oE -- '(^|[ ,])--[a-z][a-z0-9-]*' | sed -E 's/^[ ,]//' | sort -u; }

for program in updater regtool update-server mkpatch packtool filepack; do
  page=$man/$program.1.gz
  if [[ ! -f $page ]]; then
    fail "$page is missing"
    continue
  fi
  # The page's text with roff's escapes and fonts taken out.
  text=$(zcat "$page" | sed -E -e 's/\\-/-/g' -e 's/\\f[BRIP]//g' -e 's/\\f\(CW//g' -e 's/\\[/,]//g')
  help=$("$bin/$program" --help)
  for option in $(options <<<"$help"); do
    grep -qF -- "$option" <<<"$text" || fail "$program: $option is not in $program.1"
  done
  subcommands=$(awk '/^Subcommands:$/ {inside = 1; next}
    inside && /^  [^ ]/ {print $1; next} inside && !/^ / {inside = 0}' <<<"$help")
  for sub in $subcommands; do
    part=$(awk -v head=".SS \"$program $sub\"" '$0 == head {inside = 1; next}
      inside && /^\.S[HS] / {exit} inside' <<<"$text")
    if [[ -z $part ]]; then
      fail "$program.1 has no part for \"$program $sub\""
      continue
    fi
    for option in $(options < <("$bin/$program" "$sub" --help)); do
      grep -qF -- "$option" <<<"$part" || fail "$program $sub: $option is not in its part of $program.1"
    done
  done
done
if ((failures > 0)); then
  echo "$failures option(s) missing from the man pages" >&2
  exit 1
fi
echo "man pages: every option of every command is there"
