#!/usr/bin/env bash
# Builds everything and runs boxsweep once on a generated sample mail directory:
# a data base of a few hundred records of mixed ages (recmgr), a message store
# (ndx create) and attachment files. Then shows what the run did to each of the
# three: the records left, the attachment files left and deleted, the packed
# store. Exits 0 when the run left exactly what it should. The sample lives in
# a temporary directory that is removed at the end (KEEP=1 keeps it and says
# where it is).
#
#   scripts/demo.sh                     build everything in build/
#   BUILD_DIR=dir TARGETS="boxsweep recmgr ndx mailgen" scripts/demo.sh
#   TODAY=2024-06-20 RECORDS=300 SLOTS=60 SEED=1 scripts/demo.sh
#   KEEP=1 scripts/demo.sh              leave the sample for a look
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
today=${TODAY:-2024-06-20}
export LC_ALL=C

section() { printf '\n== %s\n' "$*"; }
# At most $1 lines of standard input, then how many were left out.
clip() { awk -v n="$1" 'NR <= n { print } END { if (NR > n) printf "   ... %d more\n", NR - n }'; }

scripts/ensure_packages.sh cmake ninja-build g++ libgtest-dev libsqlite3-dev

section "Building in $build/"
log=$(mktemp)
# shellcheck disable=SC2086 # TARGETS is a list of words
if ! { cmake -S . -B "$build" -G Ninja && ninja -C "$build" ${TARGETS:-}; } >"$log" 2>&1; then
  tail -n 30 "$log"
  rm -f "$log"
  echo "demo: the build failed" >&2
  exit 1
fi
rm -f "$log"
bin=$root/$build/bin
echo "done: $bin"

work=$(mktemp -d /tmp/boxsweep-demo.XXXXXX)
mail=$work/mail
# The record manager boxsweep loads answers on a socket of this run only, and
# is stopped when the script ends, however it ends.
mkdir -m 700 "$work/recmgr"
export RECMGR_SOCKET=$work/recmgr/socket
unset BTRCOMMAND RECMGR_SHARED_SOCKET
# The end, however the script ends: the record manager stopped, the sample
# removed unless KEEP=1 asks for it.
finish() {
  "$bin/recmgr" stop >/dev/null 2>&1 || true
  if [ "${KEEP:-0}" = 1 ]; then
    echo "The sample is left in $work (rm -rf it when done)."
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

section "Sample mail directory $mail (today is $today)"
"$bin/mailgen" --records "${RECORDS:-300}" --slots "${SLOTS:-60}" --seed "${SEED:-1}" \
  --today "$today" "$work"
(
  cd "$work"
  "$bin/recmgr" create mail/E-MAIL.DAT mail.desc
  "$bin/recmgr" load mail.seq mail/E-MAIL.DAT
  "$bin/ndx" create mail/E-MAIL.MSG store.desc
)
cat <<EOF
In $work (made by mailgen and the two tools):
  mail.desc        the data base's description: 148-byte records, key 0 the identifier
  mail.seq         the data base's records in the sequential form (recmgr load reads it)
  store.desc       the message store's description (ndx create reads it)
  kept-ids.txt     the identifiers of the records within their retention limit
  kept-files.txt   the attachment files that must stay (messages that stay, files no message names)
  gone-files.txt   the attachment files of messages whose record goes
  mail/            the mail directory boxsweep runs in:
    E-MAIL.DAT       the mail data base (recmgr create + recmgr load; E-MAIL.DAT-* its journal)
    E-MAIL.MSG       the message store (ndx create)
    *.TXT *.DOC ...  the attachment files the messages name; KEEP-ME.TXT is named by none
EOF
# The files of the mail directory but the data base (and its journal) and the store.
attachments() {
  find "$mail" -maxdepth 1 -type f ! -name 'E-MAIL.DAT*' ! -name E-MAIL.MSG -printf '%f\n' | sort
}
files_before=$(attachments | wc -l)

section "The message store before: ndx info"
"$bin/ndx" info "$mail/E-MAIL.MSG" | sed -n '1,7p'

section "boxsweep (BOXSWEEP_TODAY=$today, standard input /dev/null)"
set +e
(cd "$mail" && BOXSWEEP_TODAY=$today "$bin/boxsweep" </dev/null >"$work/boxsweep.out" 2>"$work/boxsweep.err")
code=$?
set -e
out=$(tr -d '\r' <"$work/boxsweep.out")
# The banner and the purge's first lines, the sweep's first lines, the end.
head -n 12 <<<"$out"
echo "   ..."
grep -m 4 '^Processing Record ' <<<"$out" || true
echo "   ..."
tail -n 2 <<<"$out"
echo "-- of its $(wc -l <"$work/boxsweep.out") lines: $(grep -c '^Deleting ' "$work/boxsweep.out") Deleting," \
  "$(grep -c '^Retaining ' "$work/boxsweep.out") Retaining," \
  "$(grep -c '^Processing Record ' "$work/boxsweep.out") Processing Record," \
  "$(grep -c '^Packing Ndx File' "$work/boxsweep.out") Packing Ndx File"
[ -s "$work/boxsweep.err" ] && { echo "-- standard error:"; clip 10 <"$work/boxsweep.err"; }
echo "-- exit code $code"

ok=true
fail() { echo "NOT AS EXPECTED: $*"; ok=false; }
[ "$code" -eq 0 ] || fail "boxsweep ended with exit code $code"

section "Records left: recmgr stat, and the first of them (identifier, age date, second date)"
"$bin/recmgr" stat "$mail/E-MAIL.DAT" | sed -n '1,2p'
"$bin/recmgr" save "$mail/E-MAIL.DAT" "$work/left.seq"
"$bin/mailgen" list "$work/left.seq" | clip 8
if "$bin/mailgen" list "$work/left.seq" | awk '{ print $1 }' | cmp -s - "$work/kept-ids.txt"; then
  echo "-- exactly the $(wc -l <"$work/kept-ids.txt") records within their limit are left"
else
  fail "the records left are not the $(wc -l <"$work/kept-ids.txt") within their limit"
fi

section "Attachment files: $files_before before"
attachments >"$work/left-files.txt"
gone=$(comm -23 "$work/gone-files.txt" "$work/left-files.txt" | wc -l)
echo "left ($(wc -l <"$work/left-files.txt")): $(head -n 6 "$work/left-files.txt" | tr '\n' ' ')..."
echo "deleted ($gone): $(head -n 6 "$work/gone-files.txt" | tr '\n' ' ')..."
cmp -s "$work/left-files.txt" "$work/kept-files.txt" ||
  fail "the files left are not those of the messages that stay ($(comm -3 "$work/left-files.txt" "$work/kept-files.txt" | head -n 3 | tr '\n' ' '))"

section "The message store after: ndx info, ndx check"
"$bin/ndx" info "$mail/E-MAIL.MSG" | sed -n '1,7p'
"$bin/ndx" check "$mail/E-MAIL.MSG" || fail "ndx check finds the packed store damaged"

section "Result"
"$bin/recmgr" stop >/dev/null 2>&1 && fail "a record manager was still running after boxsweep"
if $ok; then
  echo "boxsweep did what it should."
else
  exit 1
fi
