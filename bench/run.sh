#!/usr/bin/env bash
# Runs natjoin, SQLite, DuckDB, Polars and the floor (cat of the bytes natjoin
# writes) side by side on each workload, and prints the median wall time, the
# peak memory, and natjoin's ratios to the others.
#
#   bench/run.sh [SCALE] [RUNS]               one scale (defaults: 1 and 3)
#   bench/run.sh --scaling [RUNS] [SCALES]    several scales (defaults: 1 and
#                                             "0.1 0.3 1 3 10"), then draws
#                                             doc/bench-time.svg and
#                                             doc/bench-memory.svg
#   bench/run.sh --budget [RUNS] [CAPS]       fk, chain and zipf at scale 100
#                                             (BUDGET_SCALE) run by natjoin and
#                                             DuckDB inside a memory control
#                                             group capped at each of CAPS
#                                             (defaults: 1 and "1G 512M"), and
#                                             once without a cap; needs root
#                                             and cgroup v1. BUDGET_TIMEOUT
#                                             (seconds) stops a longer run,
#                                             which then shows status 124;
#                                             it first checks that the disk
#                                             has room and says how much it
#                                             needs where it has not
#   bench/run.sh --memory [SCALE] [BUDGETS] [THREADS]
#                                             natjoin alone on every workload
#                                             at each of BUDGETS (NATJOIN_MEMORY;
#                                             defaults: 3 and "16M 32M 64M 128M
#                                             256M 512M 1G 2G") on each of
#                                             THREADS ("1 4 all"): its peak
#                                             anonymous memory beside the budget
#                                             and the allowance (8 MiB and 1 MiB
#                                             a thread), the bytes it read and
#                                             wrote, and whether its output is
#                                             the unbudgeted one. NATJOIN picks
#                                             the program (build/natjoin)
#
# WORKLOADS (fk chain multi cross zipf star by default) picks the workloads;
# WITHOUT leaves tools out (WITHOUT="sqlite", much the slowest).
# Workloads are generated once into bench/data/SCALE/. Every tool writes its
# output into a memory-backed folder (/dev/shm where there is one), so that
# the disk's write-back does not swamp the figures. The figures also go to
# bench/data/results-SCALE.tsv. DuckDB and Polars come from the npm registry
# into bench/node_modules; a tool that cannot be had is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

if [ "${1:-}" = --scaling ]; then
  runs=${2:-1}
  scales=${3:-0.1 0.3 1 3 10}
  tsv=doc/bench-scaling.tsv
  first=1
  for scale in $scales; do
    bench/run.sh "$scale" "$runs" >&2
    if [ $first = 1 ]; then cat "bench/data/results-$scale.tsv"; else tail -n +2 "bench/data/results-$scale.tsv"; fi
    first=0
  done > "$tsv.new"
  mv "$tsv.new" "$tsv"
  bench/plot.sh "$tsv"
  exit 0
fi

if [ "${1:-}" = --memory ]; then
  scale=${2:-3}
  budgets=${3:-16M 32M 64M 128M 256M 512M 1G 2G}
  threads_list=${4:-1 4 all}
  data=bench/data/$scale
  out=$([ -d /dev/shm ] && echo /dev/shm/natjoin-bench || echo "$data/out")
  mkdir -p "$data" "$out"
  make build > /dev/null
  program=${NATJOIN:-build/natjoin}
  tsv=bench/data/results-memory-$scale.tsv
  printf 'workload\tscale\tbudget\tthreads\tpeak_anon_kib\tallowed_kib\tread_bytes\twrite_bytes\tseconds\tstatus\tsame\n' > "$tsv"
  echo "scale $scale; $program; peak anonymous memory (RssAnon every 5 ms) in MiB against the budget plus 8 MiB and 1 MiB a thread; bytes read and written in MB; same: the output is the unbudgeted one"
  printf '%-6s %6s %7s | %8s %8s %4s | %8s %8s | %7s %6s %4s\n' workload budget threads peak allowed ok read written seconds status same
  for workload in ${WORKLOADS:-fk chain multi cross zipf star}; do
    dir=$data/$workload
    mkdir -p "$dir"
    [ -f "$dir/join.txt" ] || build/natjoin_bench_generate "$workload" "$dir" "$scale"
    "$program" "$dir/join.txt" "$out/unbudgeted" < /dev/null > /dev/null
    for budget in $budgets; do
      for threads in $threads_list; do
        n=$([ "$threads" = all ] && nproc || echo "$threads")
        read -r peak read written seconds status < <(NATJOIN_MEMORY=$budget NATJOIN_THREADS=$n \
          build/natjoin_bench_peak "$program" "$dir/join.txt" "$out/budgeted" < /dev/null 2> /dev/null | tail -n 1)
        allowed=$(($(numfmt --from=iec "$budget") / 1024 + 8192 + 1024 * n))
        same=$(cmp -s "$out/unbudgeted" "$out/budgeted" && echo yes || echo NO)
        rm -f "$out/budgeted"
        printf '%-6s %6s %7s | %8s %8s %4s | %8s %8s | %7s %6s %4s\n' "$workload" "$budget" "$threads" \
          "$(mib "$peak")" "$(mib "$allowed")" "$([ "$peak" -le "$allowed" ] && echo yes || echo NO)" \
          "$(awk -v b="$read" 'BEGIN { printf "%.0f", b / 1e6 }')" \
          "$(awk -v b="$written" 'BEGIN { printf "%.0f", b / 1e6 }')" "$seconds" "$status" "$same"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$scale" "$budget" "$n" "$peak" \
          "$allowed" "$read" "$written" "$seconds" "$status" "$same" >> "$tsv"
      done
    done
    rm -f "$out/unbudgeted"
  done
  exit 0
fi

# settle: the memory left in pieces by the run before is compacted before
# the next run starts, where the system allows it, so that no tool pays for
# the one before it: a run that asks for huge pages otherwise waits while
# the kernel compacts them.
settle() {
  sync
  echo 1 > /proc/sys/vm/compact_memory 2> /dev/null || true
}

if [ "${1:-}" = --budget ]; then
  runs=${2:-1}
  caps=${3:-1G 512M}
  scale=${BUDGET_SCALE:-100}
  data=bench/data/$scale
  # Outputs on the disk: at these sizes they are what does not fit in memory.
  out=bench/data/out-budget
  mkdir -p "$out"
  # The disk must hold the inputs still to be made (about 34 MB a workload
  # at scale 1), and beside the largest input its uncapped output, kept for
  # comparison, a capped output and the temporary files of natjoin or
  # DuckDB: about six times that input.
  need=$(for workload in ${WORKLOADS:-fk chain zipf}; do
    if [ -f "$data/$workload/join.txt" ]; then echo "have $(stat -c %s "$data/$workload/join.txt")"
    else echo "make $scale"; fi
  done | awk '{ size = $1 == "have" ? $2 : $2 * 34e6; if (size > most) most = size
                if ($1 == "make") made += size } END { printf "%.0f", made + 6 * most }')
  free=$(df -P -B1 "$out" | awk 'NR == 2 { print $4 }')
  if [ "$free" -lt "$need" ]; then
    echo "bench/run.sh --budget needs about $(numfmt --to=iec "$need")B free in $out; it has $(numfmt --to=iec "$free")B." >&2
    exit 1
  fi
  make build > /dev/null
  [ -d bench/node_modules/@duckdb/node-api ] ||
    (cd bench && npm install -E --no-save --no-package-lock --silent @duckdb/node-api > /dev/null 2>&1) ||
    echo "DuckDB could not be installed; leaving it out."
  tsv=bench/data/results-budget.tsv
  printf 'workload\tscale\tcap\ttool\tseconds\tstatus\tpeak_anon_kib\tread_bytes\twrite_bytes\tfiles_left\n' > "$tsv"
  # capped CAP COMMAND...: runs COMMAND in a control group capped at CAP
  # ("none": no group), from a cold cache; prints "seconds status
  # peak-anonymous-KiB read-bytes written-bytes".
  capped() {
    local cap=$1 group=/sys/fs/cgroup/memory/natjoin-bench
    shift
    sync
    echo 3 > /proc/sys/vm/drop_caches 2> /dev/null || true
    settle
    local start end status=0 limit=()
    [ -z "${BUDGET_TIMEOUT:-}" ] || limit=(timeout -k 5 "$BUDGET_TIMEOUT")
    start=$(date +%s%N)
    if [ "$cap" = none ]; then
      "${limit[@]}" build/natjoin_bench_peak "$@" < /dev/null 2> /dev/null > "$out/peak.all" || status=$?
    else
      mkdir -p "$group"
      echo "$cap" > "$group/memory.limit_in_bytes"
      "${limit[@]}" sh -c 'echo $$ > "$0/cgroup.procs"; exec "$@"' "$group" build/natjoin_bench_peak "$@" \
        < /dev/null 2> /dev/null > "$out/peak.all" || status=$?
    fi
    end=$(date +%s%N)
    local anon=- read=- written=- code=
    read -r anon read written _ code < <(tail -n 1 "$out/peak.all") || true
    rm -f "$out/peak.all"
    [ "$status" != 0 ] || [ -z "$code" ] || status=$code
    awk -v n=$((end - start)) -v s=$status 'BEGIN { printf "%.1f %d ", n / 1e9, s }'
    echo "$anon $read $written"
  }
  bytes_of() { numfmt --from=iec "$1"; }
  echo "scale $scale; outputs in $out; seconds (status); natjoin's time over DuckDB's; same: natjoin's output as uncapped; natjoin's peak anonymous MiB, MB read and written, files it left beside its output"
  printf '%-6s %6s | %14s | %14s | %6s | %4s | %6s %8s %8s %4s\n' workload cap natjoin duckdb ratio same anon read written left
  for workload in ${WORKLOADS:-fk chain zipf}; do
    dir=$data/$workload
    mkdir -p "$dir"
    [ -f "$dir/join.txt" ] || build/natjoin_bench_generate "$workload" "$dir" "$scale"
    relations=$(head -n 1 "$dir/join.txt" | sed 's/^join(//; s/)$//; s/,/ /g')
    for cap in none $caps; do
      for _ in $(seq "$runs"); do
        read -r t_nat s_nat anon_nat read_nat written_nat < <(capped "$cap" build/natjoin "$dir/join.txt" "$out/natjoin-$cap")
        left=$(find "$out" -maxdepth 1 -type f ! -name 'natjoin-*' ! -name peak | wc -l)
        same=-
        if [ "$cap" != none ]; then
          cmp -s "$out/natjoin-none" "$out/natjoin-$cap" && same=yes || same=NO
          rm -f "$out/natjoin-$cap"
        fi
        t_duck=- s_duck=-
        if [ -d bench/node_modules/@duckdb/node-api ]; then
          mkdir -p "$out/duckdb-temp"
          limit=$([ "$cap" = none ] || echo "$(($(bytes_of "$cap") * 8 / 10 / 1048576))MB")
          # shellcheck disable=SC2086
          read -r t_duck s_duck _ < <(DUCKDB_MEMORY=$limit DUCKDB_TEMP=$out/duckdb-temp \
            capped "$cap" node bench/duckdb.mjs "$dir" "$out/duckdb" "NATURAL JOIN" $relations)
          rm -rf "$out/duckdb" "$out/duckdb-temp"
        fi
        printf '%-6s %6s | %8s s (%s) | %8s s (%s) | %6s | %4s | %6s %8s %8s %4s\n' "$workload" "$cap" "$t_nat" "$s_nat" \
          "$t_duck" "$s_duck" "$([ "$s_duck" = 0 ] && [ "$s_nat" = 0 ] && ratio "$t_nat" "$t_duck" || echo -)" "$same" \
          "$([ "$anon_nat" = - ] && echo - || mib "$anon_nat")" \
          "$([ "$read_nat" = - ] && echo - || awk -v b="$read_nat" 'BEGIN { printf "%.0f", b / 1e6 }')" \
          "$([ "$written_nat" = - ] && echo - || awk -v b="$written_nat" 'BEGIN { printf "%.0f", b / 1e6 }')" "$left"
        printf '%s\t%s\t%s\tnatjoin\t%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$scale" "$cap" "$t_nat" "$s_nat" \
          "$anon_nat" "$read_nat" "$written_nat" "$left" >> "$tsv"
        [ "$t_duck" = - ] ||
          printf '%s\t%s\t%s\tduckdb\t%s\t%s\t-\t-\t-\t-\n' "$workload" "$scale" "$cap" "$t_duck" "$s_duck" >> "$tsv"
      done
    done
    rm -f "$out/natjoin-none"
  done
  exit 0
fi

scale=${1:-1}
runs=${2:-3}
data=bench/data/$scale
out=$([ -d /dev/shm ] && echo /dev/shm/natjoin-bench || echo "$data/out")
mkdir -p "$data" "$out"
tsv=bench/data/results-$scale.tsv

make build > /dev/null
if [ ! -d bench/node_modules/@duckdb/node-api ] || [ ! -d bench/node_modules/nodejs-polars ]; then
  (cd bench && npm install -E --no-save --no-package-lock --silent @duckdb/node-api \
    nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 > /dev/null 2>&1) ||
    echo "DuckDB or Polars could not be installed; leaving out what is missing."
fi
have_duckdb=$([ -d bench/node_modules/@duckdb/node-api ] && echo 1 || echo 0)
have_polars=$([ -d bench/node_modules/nodejs-polars ] && echo 1 || echo 0)
have_sqlite=$(command -v sqlite3 > /dev/null && echo 1 || echo 0)
for tool in ${WITHOUT:-}; do
  case $tool in
    sqlite) have_sqlite=0 ;;
    duckdb) have_duckdb=0 ;;
    polars) have_polars=0 ;;
  esac
done
# From scale 100 on, Polars (which holds several times its input in memory)
# and SQLite (far too slow) are left out.
if awk -v s="$scale" 'BEGIN { exit !(s >= 100) }'; then have_polars=0 have_sqlite=0; fi

# measure NAME COMMAND...: runs COMMAND $runs times; sets time_NAME (wall
# seconds), memory_NAME (peak resident KiB, mapped file pages included),
# anon_NAME (peak anonymous KiB: RssAnon sampled every 5 ms), read_NAME and
# written_NAME (bytes of the storage, /proc/PID/io) to the medians.
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
measure() {
  local name=$1
  shift
  local times=() memories=() anons=() reads=() writes=()
  for _ in $(seq "$runs"); do
    local start end anon read written
    settle
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$out/time" build/natjoin_bench_peak "$@" < /dev/null 2> /dev/null |
      tail -n 1 > "$out/peak"
    end=$(date +%s%N)
    read -r m < "$out/time"
    read -r anon read written _ < "$out/peak"
    times+=("$(awk -v n=$((end - start)) 'BEGIN { printf "%.3f", n / 1e9 }')")
    memories+=("$m") anons+=("$anon") reads+=("$read") writes+=("$written")
  done
  printf -v "time_$name" '%s' "$(median "${times[@]}")"
  printf -v "memory_$name" '%s' "$(median "${memories[@]}")"
  printf -v "anon_$name" '%s' "$(median "${anons[@]}")"
  printf -v "read_$name" '%s' "$(median "${reads[@]}")"
  printf -v "written_$name" '%s' "$(median "${writes[@]}")"
}


echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), \
$(free -g | awk '/^Mem:/ { print $2 }') GiB; scale $scale; median of $runs runs; times in seconds; outputs in $out"
printf '%-6s %9s %9s | %7s %6s | %7s %6s | %7s %6s | %7s %6s | %6s | %s\n' workload input result \
  natjoin MiB sqlite MiB duckdb MiB polars MiB floor "ratios (natjoin / other)"
printf 'workload\tscale\tinput_bytes\tresult_rows\ttool\tseconds\tpeak_kib\tpeak_anon_kib\tread_bytes\twrite_bytes\n' > "$tsv"
for workload in ${WORKLOADS:-fk chain multi cross zipf star}; do
  dir=$data/$workload
  mkdir -p "$dir"
  [ -f "$dir/join.txt" ] || build/natjoin_bench_generate "$workload" "$dir" "$scale"
  relations=$(head -n 1 "$dir/join.txt" | sed 's/^join(//; s/)$//; s/,/ /g')
  join=$([ "$workload" = cross ] && echo "CROSS JOIN" || echo "NATURAL JOIN")

  measure natjoin build/natjoin "$dir/join.txt" "$out/natjoin"
  input_lines=$(wc -l < "$dir/join.txt")
  rows_natjoin=$(($(wc -l < "$out/natjoin") - input_lines - 3))
  input_bytes=$(stat -c %s "$dir/join.txt")
  tail -c +$((input_bytes + 3)) "$out/natjoin" > "$out/result.part"
  rm -f "$out/natjoin"
  measure floor sh -c "cat '$dir/join.txt' '$out/result.part' > '$out/floor'"
  rm -f "$out/floor" "$out/result.part"

  time_sqlite=0 memory_sqlite=0 rows_sqlite=-
  if [ "$have_sqlite" = 1 ]; then
    {
      echo ".mode csv"
      for r in $relations; do echo ".import $dir/$r.csv $r"; done
      echo ".headers off"
      echo ".output $out/sqlite"
      echo "SELECT * FROM $(echo "$relations" | sed "s/ / $join /g");"
    } > "$out/sqlite.sql"
    measure sqlite sqlite3 :memory: ".read $out/sqlite.sql"
    rows_sqlite=$(wc -l < "$out/sqlite")
    rm -f "$out/sqlite"
  fi

  time_duckdb=0 memory_duckdb=0 rows_duckdb=-
  if [ "$have_duckdb" = 1 ]; then
    # shellcheck disable=SC2086
    measure duckdb node bench/duckdb.mjs "$dir" "$out/duckdb" "$join" $relations
    rows_duckdb=$(wc -l < "$out/duckdb")
    rm -f "$out/duckdb"
  fi

  time_polars=0 memory_polars=0 rows_polars=-
  if [ "$have_polars" = 1 ]; then
    # shellcheck disable=SC2086
    measure polars node bench/polars.mjs "$dir" "$out/polars" $relations
    rows_polars=$(wc -l < "$out/polars")
    rm -f "$out/polars"
  fi

  for rows in $rows_sqlite $rows_duckdb $rows_polars; do
    [ "$rows" = - ] || [ "$rows" = "$rows_natjoin" ] ||
      { echo "$workload: row counts differ: natjoin $rows_natjoin, other $rows"; exit 1; }
  done

  printf '%-6s %7.1fMB %9s | %7s %6s | %7s %6s | %7s %6s | %7s %6s | %6s | time: sqlite %s duckdb %s polars %s floor %s; memory: duckdb %s polars %s input %s; natjoin on %s: anonymous %s MiB, read %s MB, written %s MB\n' \
    "$workload" "$(awk -v b="$input_bytes" 'BEGIN { print b / 1e6 }')" "$rows_natjoin" \
    "$time_natjoin" "$(mib "$memory_natjoin")" "$time_sqlite" "$(mib "$memory_sqlite")" \
    "$time_duckdb" "$(mib "$memory_duckdb")" "$time_polars" "$(mib "$memory_polars")" \
    "$time_floor" \
    "$(ratio "$time_natjoin" "$time_sqlite")" "$(ratio "$time_natjoin" "$time_duckdb")" \
    "$(ratio "$time_natjoin" "$time_polars")" "$(ratio "$time_natjoin" "$time_floor")" \
    "$(ratio "$memory_natjoin" "$memory_duckdb")" "$(ratio "$memory_natjoin" "$memory_polars")" \
    "$(ratio "$((memory_natjoin * 1024))" "$input_bytes")" "${NATJOIN_MEMORY:-the default budget}" \
    "$(mib "$anon_natjoin")" "$(awk -v b="$read_natjoin" 'BEGIN { printf "%.0f", b / 1e6 }')" \
    "$(awk -v b="$written_natjoin" 'BEGIN { printf "%.0f", b / 1e6 }')"
  for tool in natjoin sqlite duckdb polars floor; do
    time_var=time_$tool memory_var=memory_$tool anon_var=anon_$tool read_var=read_$tool written_var=written_$tool
    [ "${!time_var}" = 0 ] ||
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$scale" "$input_bytes" "$rows_natjoin" \
        "$tool" "${!time_var}" "${!memory_var}" "${!anon_var}" "${!read_var}" "${!written_var}" >> "$tsv"
  done
done
rm -f "$out/time" "$out/peak" "$out/sqlite.sql"
