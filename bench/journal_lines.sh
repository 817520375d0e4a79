#!/usr/bin/env bash
# The lines a night leaves in the journal: a sample mail directory from
# mailgen run through boxsweep with the packaged service's options (--quiet
# --preen --report FILE), standard error made the journal as systemd makes it
# (JOURNAL_STREAM naming the stream), standard output and standard error
# counted together, by priority. The catch-up night on a fresh sample deletes
# every stale record and file at once; the next night only a day's worth.
#
#   bench/journal_lines.sh [RECORDS [SLOTS]]   default 200000 records, 27000
#                                              message slots
#   BUILD_DIR=dir bench/journal_lines.sh      another build directory
#                                              (default build)
#
# Exit status 1 when a night gives 100 lines or more.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
records=${1:-200000}
slots=${2:-27000}
build=${BUILD_DIR:-build}
bin=$root/$build/bin
export LC_ALL=C
for p in boxsweep recmgr ndx mailgen; do
  [ -x "$bin/$p" ] || { echo "journal_lines: $bin/$p is not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/boxsweep-journal.XXXXXX)
mkdir -m 700 "$work/recmgr"
export RECMGR_SOCKET=$work/recmgr/socket
unset RECMGR_SHARED_SOCKET BTRCOMMAND RECMGR_DATABASE JOURNAL_STREAM
cleanup() {
  "$bin/recmgr" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/mailgen" --records "$records" --slots "$slots" --seed 1 --today 2024-06-20 "$work" >/dev/null
(
  cd "$work"
  "$bin/recmgr" create mail/E-MAIL.DAT mail.desc >/dev/null
  "$bin/recmgr" load mail.seq mail/E-MAIL.DAT >/dev/null
  "$bin/ndx" create mail/E-MAIL.MSG store.desc >/dev/null
)

status=0
for today in 2024-06-20 2024-06-21; do
  (
    cd "$work/mail"
    BOXSWEEP_TODAY=$today sh -c 'JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec "$0" "$@"' \
      "$bin/boxsweep" --quiet --preen --report "$work/report.json" \
      </dev/null >"$work/out" 2>"$work/err"
  ) || { echo "journal_lines: boxsweep ended with exit code $?" >&2; status=1; }
  out=$(wc -l <"$work/out")
  err=$(wc -l <"$work/err")
  total=$((out + err))
  by=$(cut -c1-3 "$work/err" | sort | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }')
  echo "night $today, $records records: $total lines ($out on standard output, $err on" \
    "standard error: $by)"
  echo "  $(sed -n 's/^<5>//p' "$work/err")"
  [ "$total" -lt 100 ] || status=1
done
exit $status
