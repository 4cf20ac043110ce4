#!/bin/sh
# man_page.sh BIN_DIR PROGRAM NAME VERSION OUTPUT.1.gz
# The man page of PROGRAM, by help2man from its --help, with a COMMANDS
# section from each subcommand's --help (its usage, arguments and options)
# and a SETTINGS section from --help-settings when the program has them.
# HOME=~ and no XDG variables: the defaults read ~/..., not the build
# machine's folders.
set -eu
dir=$1 program=$2 name=$3 version=$4 out=$5
page=${out%.gz}
export PATH="$dir:$PATH" HOME='~'
unset XDG_CONFIG_HOME XDG_DATA_HOME
include=$page.include
rm -f "$include"
# The names under "Subcommands:" in --help, two spaces in.
subcommands=$("$program" --help | awk '/^Subcommands:$/ {inside = 1; next}
  inside && /^  [^ ]/ {print $1; next} inside && !/^ / {inside = 0}')
# A subcommand's --help as roff: its description, usage, then a tagged
# paragraph per argument or option ("  NAME  what" or "  NAME" and the
# text on lines further in).
roff() {
  awk '
    function esc(text) {
      gsub(/\\/, "\\e", text)
      if (text ~ /^[.\047]/) text = "\\&" text
      return text
    }
    function dash(text) { text = esc(text); gsub(/-/, "\\-", text); return text }
    /^$/ { next }
    /^Usage: / { print ".PP"; print "\\fBUsage:\\fR " dash(substr($0, 8)); next }
    /^[A-Z][A-Za-z ]*:$/ { print ".PP"; print $0; next }
    /^  [^ ]/ {
      line = substr($0, 3)
      split_at = match(line, /   */)
      name = split_at ? substr(line, 1, split_at - 1) : line
      what = split_at ? substr(line, split_at + RLENGTH) : ""
      print ".TP"; print "\\fB" dash(name) "\\fR"
      if (what != "") print esc(what)
      next
    }
    /^   / { sub(/^ +/, ""); print esc($0); next }
    { print ".PP"; print esc($0) }'
}
set --
if [ -n "$subcommands" ]; then
  {
    echo '[COMMANDS]'
    for sub in $subcommands; do
      echo ".SS \"$program $sub\""
      "$program" "$sub" --help | roff
    done
  } >>"$include"
  set -- --include="$include"
fi
if "$program" --help | grep -q -e '--help-settings'; then
  {
    echo '[SETTINGS]'
    # "  key = default" then "      what it is": one tagged paragraph each.
    "$program" --help-settings | sed -E -e 's/\\/\\e/g' \
      -e "s/^      ([.'])/\\\\\&\1/" -e 's/^      //' \
      -e 's/^  ([^ ]+) =( (.*))?$/.TP\n\\fB\1\\fR = \3/'
  } >>"$include"
  set -- --include="$include"
fi
help2man --no-info --no-discard-stderr --version-string="$version" --name="$name" \
  "$@" --output="$page" "$program"
rm -f "$include"
gzip -9nf "$page"
