#!/bin/sh
# man_page.sh BIN_DIR PROGRAM NAME VERSION OUTPUT.1.gz
# The man page of PROGRAM, by help2man from its --help, with a SETTINGS
# section from --help-settings when the program has one. HOME=~ and no XDG
# variables: the defaults read ~/..., not the build machine's folders.
set -eu
dir=$1 program=$2 name=$3 version=$4 out=$5
page=${out%.gz}
export PATH="$dir:$PATH" HOME='~'
unset XDG_CONFIG_HOME XDG_DATA_HOME
include=$page.include
rm -f "$include"
set --
if "$program" --help | grep -q -e '--help-settings'; then
  set -- --include="$include"
  {
    echo '[SETTINGS]'
    # "  key = default" then "      what it is": one tagged paragraph each.
    "$program" --help-settings | sed -E -e 's/\\/\\e/g' \
      -e "s/^      ([.'])/\\\\\&\1/" -e 's/^      //' \
      -e 's/^  ([^ ]+) =( (.*))?$/.TP\n\\fB\1\\fR = \3/'
  } >"$include"
fi
help2man --no-info --no-discard-stderr --version-string="$version" --name="$name" \
  "$@" --output="$page" "$program"
rm -f "$include"
gzip -9nf "$page"
