#!/bin/sh
# test_names.sh CTEST BUILD_DIR PROGRAM...
# A parameterised test is named, in ctest and in gtest's own lists, by its
# case: never by the bytes of its parameter ("40-byte object <A0-FF ...>").
set -eu
ctest=$1 build=$2
shift 2
status=0
bad='byte object <|GetParam\(\)'
if "$ctest" --test-dir "$build" -N | grep -E "$bad"; then
  echo "FAIL: ctest names the tests above by their parameter's bytes" >&2
  status=1
fi
for program in "$@"; do
  if "$program" --gtest_list_tests | grep -E 'byte object <'; then
    echo "FAIL: $program prints the parameters above as bytes (a PrintTo for its case)" >&2
    status=1
  fi
done
exit $status
