#!/usr/bin/env bash
# Draws the scaling figures from a TSV written by bench/run.sh --scaling:
# time and peak memory against input size, log-log, one panel per workload
# and one line per tool, natjoin's stressed.
#
#   bench/plot.sh [TSV]      (default doc/bench-scaling.tsv)
#
# gnuplot (Debian's gnuplot-nox) is installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
tsv=${1:-doc/bench-scaling.tsv}
if ! command -v gnuplot > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update > /dev/null && apt-get install -y --no-install-recommends gnuplot-nox > /dev/null
fi

machine="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/^Mem:/ { print $2 }') GiB"
date=$(date -r "$tsv" +%Y-%m-%d)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One file a workload and tool: input MB, seconds, peak MiB, sorted by size.
tail -n +2 "$tsv" | while IFS=$'\t' read -r workload _ bytes _ tool seconds kib _; do
  printf '%s\t%s\t%s\n' "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$seconds" \
    "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" >> "$work/$workload-$tool"
done
for file in "$work"/*; do sort -g -o "$file" "$file"; done

draw() {
  local column=$1 label=$2 svg=$3
  {
    echo "set terminal svg size 1100,1200 dynamic font 'sans,13' background rgb 'white'"
    echo "set output '$svg'"
    echo "set multiplot layout 3,2 title \"$label against input size (log-log); $machine; $date\""
    echo "set logscale xy; set grid; set key top left; set xlabel 'input (MB)'; set ylabel '$label'"
    for workload in fk chain multi cross zipf star; do
      local plots=()
      for tool in natjoin sqlite duckdb polars floor; do
        [ -f "$work/$workload-$tool" ] || continue
        local style="lw 1.5 dt 2"
        [ "$tool" = natjoin ] && style="lw 4"
        [ "$tool" = floor ] && style="lw 1.5 dt 3 lc rgb 'gray40'"
        plots+=("'$work/$workload-$tool' using 1:$column with linespoints $style title '$tool'")
      done
      echo "set title '$workload'"
      (IFS=,; echo "plot ${plots[*]}")
    done
    echo "unset multiplot"
  } | gnuplot
}
draw 2 "wall time (s)" doc/bench-time.svg
draw 3 "peak memory (MiB)" doc/bench-memory.svg
echo "drew doc/bench-time.svg and doc/bench-memory.svg from $tsv"
