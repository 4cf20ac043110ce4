#!/usr/bin/env bash
# completion_test.sh BIN_DIR COMPLETION_FILE
# Sources the bash completion and completes command lines as bash would
# (COMP_WORDS, COMP_CWORD), with the programs of BIN_DIR first in PATH.
set -euo pipefail
bin=$1 completion=$2
export PATH="$bin:$PATH"
# shellcheck source=/dev/null
source "$completion"
failures=0

# complete "LINE" EXPECTED...: the last word of LINE is the one completed
# (a LINE ending in a space completes an empty word).
complete_line() {
  local line=$1
  shift
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tumbly_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got=" ${COMPREPLY[*]} " want
  for want in "$@"; do
    if [[ $got != *" $want "* ]]; then
      echo "FAIL: \"$line\" completes to [${got# }], without $want" >&2
      failures=$((failures + 1))
    fi
  done
}

for program in updater regtool update-server mkpatch packtool filepack; do
  [[ $(complete -p "$program" 2>/dev/null) == *_tumbly_complete* ]] ||
    { echo "FAIL: no completion for $program" >&2; failures=$((failures + 1)); }
done
complete_line "updater --u" --ui
complete_line "updater --ui " gtk tty none
complete_line "updater --re" --repair
complete_line "update-server s" serve sign
complete_line "update-server serve --p" --port --pid-file --public-key
complete_line "update-server serve --c" --config
complete_line "packtool update --f" --from
complete_line "packtool " list extract create update verify
complete_line "regtool --set server.h" server.host=
complete_line "regtool --u" --user
complete_line "mkpatch --pu" --publish

if ((failures > 0)); then exit 1; fi
echo "completion: every line completes"
