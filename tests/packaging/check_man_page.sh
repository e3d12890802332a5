#!/bin/sh
# The installed man page praxload(1) has a section for every subcommand
# that --help lists and every option of each, and groff reads it without
# a warning.   check_man_page.sh PRAXLOAD PAGE
set -eu
tool=$1
page=$2
[ -f "$page" ] || { echo "no man page at $page"; exit 1; }
subcommands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$subcommands" ] || { echo "praxload --help lists no subcommands"; exit 1; }
status=0
for sub in $subcommands; do
  grep -qx "\.SS $sub" "$page" || { echo "no section for $sub"; status=1; continue; }
  for option in $("$tool" "$sub" --help | grep -o -- ' --[a-z][a-z-]*' | sort -u); do
    roff=$(printf '%s' "$option" | sed 's/^ //; s/-/\\\\-/g')
    grep -q -- "$roff" "$page" || { echo "$sub: no $option"; status=1; }
  done
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "groff: $warnings"; status=1; }
fi
[ $status -eq 0 ] && echo "man page: $(echo "$subcommands" | wc -l) subcommands, all options"
exit $status
