#!/usr/bin/env bash
# Runs natjoin, SQLite, DuckDB and the floor (cat of the input and of a file
# the size of the result) side by side on each workload, and prints the median
# wall time, the peak memory, and natjoin's ratios to the others.
#
#   bench/run.sh [SCALE] [RUNS]      (defaults: 1 and 3)
#
# Workloads are generated once into bench/data/SCALE/. DuckDB comes from the
# npm registry (@duckdb/node-api) into bench/node_modules; without it, its
# column stays empty.
set -euo pipefail
cd "$(dirname "$0")/.."
scale=${1:-1}
runs=${2:-3}
data=bench/data/$scale

make build > /dev/null
if [ ! -d bench/node_modules/@duckdb/node-api ]; then
  (cd bench && npm install --no-save --no-package-lock --silent @duckdb/node-api > /dev/null 2>&1) ||
    echo "DuckDB could not be installed; leaving it out."
fi
have_duckdb=$([ -d bench/node_modules/@duckdb/node-api ] && echo 1 || echo 0)
have_sqlite=$(command -v sqlite3 > /dev/null && echo 1 || echo 0)

# measure NAME COMMAND...: runs COMMAND $runs times; sets time_NAME (wall
# seconds) and memory_NAME (peak KiB) to the medians.
measure() {
  local name=$1
  shift
  local times=() memories=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$dir/time" "$@" < /dev/null > /dev/null
    end=$(date +%s%N)
    read -r m < "$dir/time"
    times+=("$(awk -v n=$((end - start)) 'BEGIN { printf "%.3f", n / 1e9 }')")
    memories+=("$m")
  done
  printf -v "time_$name" '%s' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")"
  printf -v "memory_$name" '%s' "$(printf '%s\n' "${memories[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), \
$(free -g | awk '/^Mem:/ { print $2 }') GiB; median of $runs runs; times in seconds"
printf '%-6s %10s %9s | %8s %8s | %8s %8s | %8s %8s | %6s | %s\n' workload input result \
  natjoin_s MiB sqlite_s MiB duckdb_s MiB floor_s "ratios (natjoin / other)"
for workload in fk chain multi cross; do
  dir=$data/$workload
  mkdir -p "$dir"
  [ -f "$dir/join.txt" ] || build/natjoin_bench_generate "$workload" "$dir" "$scale"
  relations=$(head -n 1 "$dir/join.txt" | sed 's/^join(//; s/)$//; s/,/ /g')
  join=$([ "$workload" = cross ] && echo "CROSS JOIN" || echo "NATURAL JOIN")

  measure natjoin build/natjoin "$dir/join.txt" "$dir/out.natjoin"
  input_lines=$(wc -l < "$dir/join.txt")
  rows_natjoin=$(($(wc -l < "$dir/out.natjoin") - input_lines - 3))
  input_bytes=$(stat -c %s "$dir/join.txt")
  tail -c +$((input_bytes + 3)) "$dir/out.natjoin" > "$dir/result.part"
  measure floor sh -c "cat '$dir/join.txt' '$dir/result.part' > '$dir/out.floor'"

  time_sqlite=0 memory_sqlite=0 rows_sqlite=-
  if [ "$have_sqlite" = 1 ]; then
    {
      echo ".mode csv"
      for r in $relations; do echo ".import $dir/$r.csv $r"; done
      echo ".headers off"
      echo ".output $dir/out.sqlite"
      echo "SELECT * FROM $(echo "$relations" | sed "s/ / $join /g");"
    } > "$dir/sqlite.sql"
    measure sqlite sqlite3 :memory: ".read $dir/sqlite.sql"
    rows_sqlite=$(wc -l < "$dir/out.sqlite")
  fi

  time_duckdb=0 memory_duckdb=0 rows_duckdb=-
  if [ "$have_duckdb" = 1 ]; then
    # shellcheck disable=SC2086
    measure duckdb node bench/duckdb.mjs "$dir" "$dir/out.duckdb" "$join" $relations
    rows_duckdb=$(wc -l < "$dir/out.duckdb")
  fi

  for rows in $rows_sqlite $rows_duckdb; do
    [ "$rows" = - ] || [ "$rows" = "$rows_natjoin" ] ||
      { echo "$workload: row counts differ: natjoin $rows_natjoin, other $rows"; exit 1; }
  done

  printf '%-6s %8.1fMB %9s | %8s %8.0f | %8s %8.0f | %8s %8.0f | %6s | time: sqlite %s duckdb %s floor %s; memory: sqlite %s duckdb %s input %s\n' \
    "$workload" "$(awk -v b="$input_bytes" 'BEGIN { print b / 1e6 }')" "$rows_natjoin" \
    "$time_natjoin" "$(awk -v k="$memory_natjoin" 'BEGIN { print k / 1024 }')" \
    "$time_sqlite" "$(awk -v k="$memory_sqlite" 'BEGIN { print k / 1024 }')" \
    "$time_duckdb" "$(awk -v k="$memory_duckdb" 'BEGIN { print k / 1024 }')" \
    "$time_floor" \
    "$(ratio "$time_natjoin" "$time_sqlite")" "$(ratio "$time_natjoin" "$time_duckdb")" \
    "$(ratio "$time_natjoin" "$time_floor")" "$(ratio "$memory_natjoin" "$memory_sqlite")" \
    "$(ratio "$memory_natjoin" "$memory_duckdb")" \
    "$(ratio "$((memory_natjoin * 1024))" "$input_bytes")"
  rm -f "$dir"/out.* "$dir/result.part"
done
