#!/bin/sh
# Fails when two paths differ only in case: a checkout or an install on a
# case-insensitive file system (Windows, macOS) would keep only one of them.
#   check_case_folding.sh git SOURCE_DIR     the tracked files
#   check_case_folding.sh dir PREFIX         an installed tree
set -eu
case "$1" in
  git) paths=$(git -C "$2" ls-files) ;;
  dir) paths=$(cd "$2" && find . -mindepth 1 | sed 's#^\./##') ;;
  *) echo "usage: $0 git|dir PATH" >&2; exit 2 ;;
esac
clashes=$(printf '%s\n' "$paths" |
  awk '{ k = tolower($0); n[k]++; all[k] = all[k] "  " $0 "\n" } END { for (k in n) if (n[k] > 1) printf "%s", all[k] }')
if [ -n "$clashes" ]; then
  echo "paths that differ only in case:"
  echo "$clashes"
  exit 1
fi
echo "no two of $(printf '%s\n' "$paths" | wc -l) paths differ only in case"
