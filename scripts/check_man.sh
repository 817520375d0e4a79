#!/usr/bin/env bash
# Checks the manual pages in DIR (*.1): mandoc's lint must find nothing of
# warning level or above, and man must render each without a message, as
# lintian renders them.
# Usage: scripts/check_man.sh DIR
set -euo pipefail
dir=$1
status=0
shopt -s nullglob
pages=("$dir"/*.1)
[ ${#pages[@]} -gt 0 ] || { echo "check_man: no manual pages in $dir" >&2; exit 1; }
for page in "${pages[@]}"; do
  lint=$(mandoc -Tlint -Wwarning "$page" 2>&1 || true)
  rendered=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  if [ -n "$lint$rendered" ]; then
    printf '%s:\n%s%s\n' "$page" "$lint" "${rendered:+$'\n'$rendered}" >&2
    status=1
  else
    echo "$(basename "$page"): no warnings"
  fi
done
exit $status
