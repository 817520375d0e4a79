#!/usr/bin/env bash
# The benchmarks in one command: builds the release build, generates the data,
# runs every measurement and prints one line per figure: our time, the time of
# a baseline measured in the same run, their ratio, the goal, and the peak
# memory of the measured process (maximum resident set size).
#
#   bench/run.sh [SIZE]   SIZE scales the record counts (default 1: a data base
#                         of 1,000,000 records, stores of up to 65,535 records)
#   BUILD_DIR=dir bench/run.sh 0.05     another build directory (default
#                                       build-release)
#
# At SIZE 1 and above the message-store figures come from bench_ndx_pack and
# bench_ndx_sweep, which measure the full sizes only; below it this script
# measures the same with `ndx pack` and `boxsweep` on stores from mailgen.
# bench/README.md explains every figure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
size=${1:-1}
build=${BUILD_DIR:-build-release}
export LC_ALL=C

if ! awk -v s="$size" 'BEGIN { exit !(s + 0 > 0 && s + 0 <= 1000) }'; then
  echo "usage: bench/run.sh [SIZE]   (SIZE a number above 0, default 1)" >&2
  exit 2
fi
# n * SIZE rounded, at least low and at most high.
scaled() { awk -v n="$1" -v s="$size" -v lo="$2" -v hi="$3" \
  'BEGIN { v = int(n * s + 0.5); if (v < lo) v = lo; if (v > hi) v = hi; print v }'; }
records=$(scaled 1000000 1000 100000000)
store=$(scaled 65535 64 65535)
half_store=$(scaled 32768 32 65535)
rounds=$(scaled 200000 5000 2000000)
engine_records=$(scaled 200000 1000 20000000)

scripts/ensure_packages.sh cmake ninja-build g++ libgtest-dev libsqlite3-dev libpq-dev postgresql \
  libbenchmark-dev time

# ---- build ----------------------------------------------------------------
echo "== release build in $build/" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
wanted=(boxsweep recmgr ndx mailgen recmgr_bench call_path_bench engine_purge_bench bench_ndx_pack
  bench_ndx_sweep bench_sweep_files lists_bench server_buffers_bench)
known=$(ninja -C "$build" -t targets all)
targets=()
for t in "${wanted[@]}"; do
  grep -q "^$t: phony" <<<"$known" && targets+=("$t")
done
# BOXSWEEP_JOBS caps the build jobs, as in scripts/test.sh.
ninja -C "$build" -j "${BOXSWEEP_JOBS:-$(nproc)}" "${targets[@]}" >/dev/null
bin=$root/$build/bin

# ---- a private work directory and record manager, always cleaned up --------
work=$(mktemp -d /tmp/boxsweep-bench.XXXXXX)
mkdir -m 700 "$work/recmgr"
export RECMGR_SOCKET=$work/recmgr/socket
unset RECMGR_SHARED_SOCKET BTRCOMMAND RECMGR_DATABASE PGOPTIONS
# The private PostgreSQL servers of (g), each in a directory of its own.
pg_dirs=()
cleanup() {
  "$bin/recmgr" stop >/dev/null 2>&1 || true
  for d in "${pg_dirs[@]}"; do scripts/pg_server.sh stop "$d" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- measuring --------------------------------------------------------------
# time_run OUT CMD...: runs CMD (standard input /dev/null, its output to OUT),
# sets secs (wall time) and peak (MiB, of the process and the children it
# waited for); returns CMD's exit status.
time_run() {
  local out=$1 start end rc=0
  shift
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/peak" "$@" </dev/null >"$out" 2>&1 || rc=$?
  end=$EPOCHREALTIME
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  peak=$(awk '$1 ~ /^[0-9]+$/ { v = $1 } END { printf "%.1f", v / 1024 }' "$work/peak")
  return $rc
}
die() {
  echo "bench: $*" >&2
  exit 1
}
# For a benchmark binary of another folder: a failure is shown and its figures
# come out unread.
tolerate() { echo "bench: $1 failed (exit $2); its last lines:" >&2; tail -n 5 "$3" >&2; }
# The lowest of two numbers.
lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

printf '%-52s %12s %26s %8s  %-22s %s\n' figure ours baseline ratio goal "peak MiB" >"$work/table"
row() { printf '%-52s %12s %26s %8s  %-22s %s\n' "$@" >>"$work/table"; }
missing() { row "$1" - "-" - "$2" "(not built: $3)"; }
unread() { row "$1" - "-" - "$2" "(no figure in: ${3:0:60})"; }
# read_figure NAME GOAL OUT LINE REGEX OURS BASELINE: a figure from the output
# OUT of another folder's benchmark, at the peak of its last run: the first line
# matching LINE, taken apart by REGEX, whose groups 1 and 2 fill @1 and @2 in
# OURS and BASELINE, and whose group 3 is the ratio.
read_figure() {
  local name=$1 goal=$2 out=$3 line ours=$6 base=$7 i
  line=$(grep -m 1 -e "$4" "$out" || true)
  if [[ $line =~ $5 ]]; then
    for i in 1 2; do
      ours=${ours//@$i/${BASH_REMATCH[$i]}}
      base=${base//@$i/${BASH_REMATCH[$i]}}
    done
    row "$name" "$ours" "$base" "${BASH_REMATCH[3]}" "$goal" "$peak"
  else
    unread "$name" "$goal" "$(tail -n 1 "$out")"
  fi
}

# ---- (a): the data-base purge (bench/recmgr) --------------------------------
# At 200,000 and 1,000,000 records (scaled) stored in key order, and at 200,000
# stored out of key order (the MsgIds shuffled, as mail arrives), PURGE_RUNS
# runs of each (default 5): the minimum and the median.
purge_small=$(scaled 200000 1000 20000000)
purge_runs=${PURGE_RUNS:-5}
if [ -x "$bin/recmgr_bench" ]; then
  echo "== (a) recmgr_bench $purge_runs $purge_small $records --out-of-key-order $purge_small" >&2
  time_run "$work/recmgr_bench.out" "$bin/recmgr_bench" "$purge_runs" "$purge_small" "$records" \
    --out-of-key-order "$purge_small" || tolerate recmgr_bench $? "$work/recmgr_bench.out"
  for n in "$purge_small" "$records" "$purge_small out of key order"; do
    goal="<= 2"
    [[ $n == *order ]] && goal="<= 2.5"
    for which in min median; do
      line="^purge $n: boxsweep"
      [ "$which" = median ] && line="^purge $n median: boxsweep"
      what="$n records"
      [[ $n == *order ]] && what="${n% out of key order} records out of key order"
      read_figure "(a) data-base purge, $what, half stale ($which)" "$goal" "$work/recmgr_bench.out" "$line" \
        'boxsweep ([0-9.]+) s.*DELETE ([0-9.]+) s.*ratio ([0-9.]+)' "@1 s" "SQL DELETE @2 s"
    done
  done
  grep -e '^purge .* baselines:' -e '^purge .* cpu:' -e '^purge .* engine:' "$work/recmgr_bench.out" >&2 || true
else
  missing "(a) data-base purge" "<= 2" recmgr_bench
fi

# ---- (b): the Version round trip (bench/call_path) --------------------------
# CALL_PATH_RUNS runs (default 5): the figures of the first, and the median
# over the runs of each run's median times and of its ratio of the medians.
call_path_runs=${CALL_PATH_RUNS:-5}
# median: the middle of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
if [ -x "$bin/call_path_bench" ]; then
  echo "== (b) call_path_bench $rounds, $call_path_runs runs" >&2
  : >"$work/call_path_runs.out"
  : >"$work/call_path_relations.out"
  for i in $(seq "$call_path_runs"); do
    time_run "$work/call_path_bench.$i.out" "$bin/call_path_bench" "$rounds" ||
      tolerate call_path_bench $? "$work/call_path_bench.$i.out"
    grep -m 1 '^version: BtrCall .*shared-memory' "$work/call_path_bench.$i.out" \
      >>"$work/call_path_runs.out" || true
    grep '^version, .*: BtrCall .*shared-memory' "$work/call_path_bench.$i.out" \
      >>"$work/call_path_relations.out" || true
  done
  cp "$work/call_path_bench.1.out" "$work/call_path_bench.out"
  # version: BtrCall A us (median B); bare ... C us (median D); ratio E, of the medians F
  fields='s/.*median ([0-9.]+)\);.*median ([0-9.]+)\);.*of the medians ([0-9.]+).*/\1 \2 \3/p'
  # medians_row NAME FILE: the row NAME of the medians over the runs of FILE's
  # lines (each run's median times and ratio of the medians); FALSE when none.
  medians_row() {
    sed -nE "$fields" "$2" >"$work/call_path_medians"
    [ -s "$work/call_path_medians" ] || return 1
    local ours base ratio n
    ours=$(awk '{ print $1 }' "$work/call_path_medians" | median)
    base=$(awk '{ print $2 }' "$work/call_path_medians" | median)
    ratio=$(awk '{ print $3 }' "$work/call_path_medians" | median)
    n=$(wc -l <"$work/call_path_medians")
    row "(b) Version round trip, $1, median of $n runs" "$ours us" "shm ping-pong $base us" \
      "$ratio" "<= 1.3" "$peak"
  }
  # The goal's row is each run's worse relation of the two processors; then a
  # row for each relation the runs measured (within one cache group, across
  # two), never the flattering one alone.
  medians_row "worse relation" "$work/call_path_runs.out" ||
    unread "(b) Version round trip, median of runs" "<= 1.3" "$(tail -n 1 "$work/call_path_bench.1.out")"
  for relation in "one cache group" "two cache groups" "all alike" "unpinned"; do
    grep "^version, $relation: " "$work/call_path_relations.out" >"$work/call_path_relation" || true
    medians_row "$relation" "$work/call_path_relation" || true
  done
  read_figure "(b) Version round trip, $rounds calls (min)" "<= 1.3" \
    "$work/call_path_bench.out" '^version: BtrCall .*shared-memory' \
    'BtrCall ([0-9.]+) us.*shared-memory ping-pong of [0-9/]+ bytes ([0-9.]+) us.*ratio ([0-9.]+)' \
    "@1 us" "shm ping-pong @2 us"
  read_figure "(b) Version round trip vs socket ping-pong (min)" "below 1" \
    "$work/call_path_bench.out" '^version: BtrCall .*socket ping-pong' \
    'BtrCall ([0-9.]+) us; socket ping-pong ([0-9.]+) us.*ratio ([0-9.]+)' \
    "@1 us" "socket ping-pong @2 us"
  grep '^version:' "$work/call_path_bench.out" >&2 || true
  cat "$work/call_path_runs.out" "$work/call_path_relations.out" >&2
else
  missing "(b) Version round trip" "<= 1.3" call_path_bench
fi

# A store from mailgen: sample DIR SLOTS [mailgen options]; the store is
# DIR/mail/E-MAIL.MSG beside an empty data base, no attachment files.
sample() {
  local dir=$1 slots=$2
  shift 2
  "$bin/mailgen" --records 0 --slots "$slots" --deleted 0.5 --body 1380 --no-files "$@" \
    "$dir" >/dev/null
  (cd "$dir" && "$bin/recmgr" create mail/E-MAIL.DAT mail.desc >/dev/null &&
    "$bin/ndx" create mail/E-MAIL.MSG store.desc >/dev/null)
}
# Our time, the best of 3, of CMD run in DIR/mail, each time on a fresh copy of
# DIR's store: best_of DIR CMD...; sets best and best_peak (the highest).
best_of() {
  local dir=$1
  shift
  best=1e9 best_peak=0
  cp "$dir/mail/E-MAIL.MSG" "$dir/original.msg"
  for _ in 1 2 3; do
    cp "$dir/original.msg" "$dir/mail/E-MAIL.MSG"
    time_run "$dir/run.out" env -C "$dir/mail" "$@" ||
      die "$* failed: $(tail -n 3 "$dir/run.out")"
    best=$(lower "$best" "$secs")
    best_peak=$(awk -v a="$best_peak" -v b="$peak" 'BEGIN { print (b > a ? b : a) }')
  done
}
order_name() { [ "$1" = --name-order ] && echo "name order" || echo "shuffled"; }

# ---- (c), (d): the message store (bench/ndx, or the same measured here) -----
if awk -v s="$size" 'BEGIN { exit !(s >= 1) }' && [ -x "$bin/bench_ndx_pack" ] &&
  [ -x "$bin/bench_ndx_sweep" ]; then
  echo "== (c) bench_ndx_pack" >&2
  time_run "$work/pack.out" "$bin/bench_ndx_pack" "$work/ndx" ||
    tolerate bench_ndx_pack $? "$work/pack.out"
  for order in shuffled "name order"; do
    # cp alone, for reference: it does not wait for the disk.
    read_figure "(c) pack, 65535 records half deleted, $order" "(reference)" "$work/pack.out" \
      "^pack of .*$order)" ': ([0-9.]+) s; cp ([0-9.]+) s \(ratio ([0-9.]+)\)' "@1 s" "cp @2 s"
    # The pack commits what it moved to stable storage, wave by wave; cp does
    # not wait for the disk. The best times, then each run against its own
    # cp + sync: the best ratio and the median one.
    read_figure "(c) pack, 65535 records half deleted, $order" "<= 1.0" "$work/pack.out" \
      "^pack of .*$order)" ': ([0-9.]+) s; .*cp \+ sync ([0-9.]+) s \(ratio ([0-9.]+)\)' \
      "@1 s" "cp + sync @2 s"
    for which in min median; do
      read_figure "(c) pack, 65535 records half deleted, $order, run by run" "<= 1.0" \
        "$work/pack.out" "^pack of .*$order)" \
        ": ([0-9.]+) s; .*cp \\+ sync ([0-9.]+) s .* $which ([0-9.]+)[,;]" "$which" "cp + sync"
    done
  done
  echo "== (d) bench_ndx_sweep" >&2
  time_run "$work/sweep.out" "$bin/bench_ndx_sweep" "$work/ndx" ||
    tolerate bench_ndx_sweep $? "$work/sweep.out"
  for order in shuffled "name order"; do
    read_figure "(d) sweep + pack 32768 -> 65535, $order" "about 2 (not 4)" "$work/sweep.out" \
      "^sweep + pack, $order:" 'records ([0-9.]+) s,.*records ([0-9.]+) s, ratio ([0-9.]+)' \
      "@2 s" "32768: @1 s"
  done
  rm -rf "$work/ndx"
else
  for order in "" --name-order; do
    o=$(order_name "$order")
    echo "== (c) ndx pack of $store records, $o" >&2
    sample "$work/pack" "$store" $order
    best_of "$work/pack" "$bin/ndx" pack E-MAIL.MSG
    ours=$best ours_peak=$best_peak
    cp_best=1e9
    for _ in 1 2 3; do
      rm -f "$work/copy.msg"
      time_run /dev/null cp "$work/pack/original.msg" "$work/copy.msg" || die "cp failed"
      cp_best=$(lower "$cp_best" "$secs")
    done
    row "(c) ndx pack, $store records half deleted, $o" "$ours s" "cp $cp_best s" \
      "$(ratio "$ours" "$cp_best")" "<= 1.5" "$ours_peak"
    rm -rf "$work/pack" "$work/copy.msg"

    echo "== (d) boxsweep on $half_store and $store records, $o" >&2
    # One record manager for these runs, so that they time the sweep, not its
    # start. The data base is empty: every message's attachments are looked for.
    "$bin/recmgr" || die "the record manager does not start"
    times=() peaks=()
    for n in "$half_store" "$store"; do
      # A folder of its own: the record manager may still hold the last data base.
      dir=$(mktemp -d "$work/sweep.XXXX")
      sample "$dir" "$n" $order
      best_of "$dir" BTRCOMMAND= BOXSWEEP_TODAY=2024-06-20 "$bin/boxsweep"
      times+=("$best") peaks+=("$best_peak")
      rm -rf "$dir"
    done
    "$bin/recmgr" stop >/dev/null
    row "(d) sweep + pack $half_store -> $store, $o" "${times[1]} s" "$half_store: ${times[0]} s" \
      "$(ratio "${times[1]}" "${times[0]}")" "about 2 (not 4)" "${peaks[1]}"
  done
fi

# ---- (e): a full run on the largest store -------------------------------------
echo "== (e) boxsweep full run: $store records in the data base, $store in the store" >&2
full=$work/full
"$bin/mailgen" --records "$store" --slots "$store" --deleted 0.5 --body 1380 "$full" >/dev/null
(cd "$full" && "$bin/recmgr" create mail/E-MAIL.DAT mail.desc >/dev/null &&
  "$bin/recmgr" load mail.seq mail/E-MAIL.DAT >/dev/null &&
  "$bin/ndx" create mail/E-MAIL.MSG store.desc >/dev/null)
time_run /dev/null cp "$full/mail/E-MAIL.MSG" "$full/copy.msg" || die "cp failed"
copy=$secs
rm -f "$full/copy.msg"
# boxsweep loads the record manager itself and stops it at the end.
time_run "$full/boxsweep.out" env -C "$full/mail" BOXSWEEP_TODAY=2024-06-20 "$bin/boxsweep" ||
  die "boxsweep failed: $(tail -n 3 "$full/boxsweep.out")"
verdict=$(awk -v p="$peak" 'BEGIN { print (p < 64 ? "peak < 64 MiB: yes" : "peak < 64 MiB: NO") }')
# A figure counts only when the run did its work.
left=$("$bin/recmgr" stat "$full/mail/E-MAIL.DAT" | sed -n 's/^Records: //p')
[ "$left" = "$(wc -l <"$full/kept-ids.txt")" ] ||
  die "the full run left $left records, not $(wc -l <"$full/kept-ids.txt")"
"$bin/ndx" check "$full/mail/E-MAIL.MSG" >/dev/null || die "the full run left a damaged store"
row "(e) full run, store of $store records" "$secs s" "cp of the store $copy s" \
  "$(ratio "$secs" "$copy")" "$verdict" "$peak"
rm -rf "$full"

# ---- (f): sorting list entries (bench/lists) --------------------------------
if [ -x "$bin/lists_bench" ]; then
  echo "== (f) lists_bench SortList" >&2
  min_time=$(awk -v s="$size" 'BEGIN { print (s >= 1 ? 0.5 : 0.01) }')
  time_run "$work/lists.csv" "$bin/lists_bench" --benchmark_filter=BM_SortList \
    --benchmark_format=csv --benchmark_min_time="$min_time" ||
    tolerate lists_bench $? "$work/lists.csv"
  p=$peak
  random_ratio=
  # name,iterations,real_time,cpu_time,time_unit,...,vs_std_sort (the last column)
  while IFS=, read -r name _ real _ unit rest; do
    name=${name//\"/}
    vs=${rest##*,}
    [[ $name == BM_SortList/* && -n $vs ]] || continue
    base=$(awk -v t="$real" -v r="$vs" 'BEGIN { printf "%.3f", t / r }')
    case=${name#BM_SortList/}
    goal="as random's (${random_ratio:-?})"
    if [[ $case == *_random ]]; then
      random_ratio=$(printf '%.2f' "$vs")
      goal="(the reference)"
    fi
    row "(f) SortList 65535 entries, $case" "$(printf '%.3f' "$real") $unit" \
      "std::sort $base $unit" "$(printf '%.2f' "$vs")" "$goal" "$p"
  done <"$work/lists.csv"
else
  missing "(f) SortList 65535 entries" "same for all orders" lists_bench
fi

# ---- (g): the data-base purge on each storage engine (bench/recmgr) ---------
# engine_row NAME OUT: the figure of an engine_purge_bench run.
engine_row() {
  local line
  line=$(grep -m 1 '^engine purge: boxsweep' "$2" || true)
  if [[ $line =~ min\ ([0-9.]+)\ s\ median\ ([0-9.]+)\ s,\ SQL\ DELETE\ min\ ([0-9.]+)\ s\ median\ ([0-9.]+)\ s,\ ratio\ ([0-9.]+) ]]; then
    row "$1" "${BASH_REMATCH[2]} s" "SQL DELETE ${BASH_REMATCH[4]} s" "${BASH_REMATCH[5]}" \
      "(none yet)" "$peak"
  else
    unread "$1" "(none yet)" "$(tail -n 1 "$2")"
  fi
}
# engine_run LABEL RUNS [VAR=VALUE]: engine_purge_bench on engine_records
# records, its figure as the median of RUNS runs.
engine_run() {
  local label=$1 runs=$2 out=$work/engine.$RANDOM.out
  shift 2
  echo "== (g) engine_purge_bench $engine_records $runs, $label" >&2
  time_run "$out" env "$@" "$bin/engine_purge_bench" "$engine_records" "$runs" ||
    tolerate engine_purge_bench $? "$out"
  engine_row "(g) purge $engine_records records, $label" "$out"
  # On PostgreSQL, the same purge against a bare libpq client issuing its
  # statements and spinning on its connection before it sleeps.
  if grep -q '^bare libpq:' "$out"; then
    read_figure "(i) per record, $label" "<= 1.2" "$out" '^bare libpq:' \
      'boxsweep ([0-9.]+) us per record, bare client spinning ([0-9.]+) us.*ratio ([0-9.]+)' \
      "@1 us" "bare libpq @2 us"
  fi
  grep -e '^engine purge: ' -e '^bare libpq: ' "$out" | sed "s/^/    $label: /" >>"$work/notes"
}
if [ -x "$bin/engine_purge_bench" ]; then
  engine_run "SQLite" 3 RECMGR_DATABASE=
  # PostgreSQL as the tests run it (fsync off: a killed server loses nothing,
  # as with SQLite's default), then with fsync on, once (each delete's commit
  # then waits for the disk).
  for fsync in off on; do
    d=$(mktemp -d "${TMPDIR:-/tmp}/boxsweep-bench-pg.XXXXXX")
    pg_dirs+=("$d")
    if db=$(PG_FSYNC=$fsync scripts/pg_server.sh start "$d"); then
      runs=3
      [ "$fsync" = on ] && runs=1
      # With fsync on, synchronous_commit off as well (a commit does not wait
      # for the disk; a crash of the machine may lose the last ones).
      [ "$fsync" = on ] && engine_run "PostgreSQL fsync on, synchronous_commit off" 3 \
        RECMGR_DATABASE="$db" PGOPTIONS="-c synchronous_commit=off"
      engine_run "PostgreSQL fsync $fsync" "$runs" RECMGR_DATABASE="$db"
    else
      missing "(g) purge on PostgreSQL fsync $fsync" "(none yet)" "no PostgreSQL server"
    fi
    scripts/pg_server.sh stop "$d" >/dev/null 2>&1 || true
  done
else
  missing "(g) purge on each engine" "(none yet)" engine_purge_bench
fi

# ---- (h) what the server holds for clients that misbehave -----------------
if [ -x "$bin/server_buffers_bench" ]; then
  echo "== (h) server_buffers_bench" >&2
  "$bin/server_buffers_bench" >"$work/buffers.out" 2>&1 ||
    echo "server_buffers_bench failed (exit $?)" >>"$work/buffers.out"
fi

# ---- (j): the sweep's file calls against a bare unlink loop (bench/ndx) ------
# On a mailgen directory of the largest store: the sweep and its pack, and a
# loop that only unlinks the same names in the same directory, SWEEP_RUNS runs
# of each (default 3), with the files on the disk and just written: the first
# run's ratio and the median.
if [ -x "$bin/bench_sweep_files" ]; then
  files=$work/files
  "$bin/mailgen" --records "$store" --slots "$store" --deleted 0.5 --body 1380 "$files" >/dev/null
  (cd "$files" && "$bin/ndx" create mail/E-MAIL.MSG store.desc >/dev/null)
  echo "== (j) bench_sweep_files, $(wc -l <"$files/gone-files.txt") files" >&2
  time_run "$work/files.out" "$bin/bench_sweep_files" "$files" "${SWEEP_RUNS:-3}" ||
    tolerate bench_sweep_files $? "$work/files.out"
  for state in "on disk" "just written"; do
    goal="<= 1.1"
    [ "$state" = "just written" ] && goal="(the calls alone)"
    for which in "run 1" median; do
      read_figure "(j) sweep + pack vs unlink loop, $state ($which)" "$goal" "$work/files.out" \
        "^sweep files $state: $which" 'pack ([0-9.]+) s, .* names ([0-9.]+) s, ratio ([0-9.]+)' \
        "@1 s" "unlink loop @2 s"
    done
  done
  grep '^sweep files ' "$work/files.out" >&2 || true
  rm -rf "$files"
else
  missing "(j) sweep + pack vs unlink loop" "<= 1.1" bench_sweep_files
fi

echo
echo "BOXSWEEP benchmarks, size $size ($records data base records, stores of $store records)"
echo "$(nproc) CPUs, $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/table"
if [ -s "$work/notes" ]; then
  echo
  echo "(g) in detail (min and median of the runs; straight on the engine: no server, no socket):"
  cat "$work/notes"
fi
if [ -s "$work/buffers.out" ]; then
  echo
  echo "(h) the server's resident memory for clients that misbehave:"
  cat "$work/buffers.out"
fi
