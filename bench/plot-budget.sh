#!/usr/bin/env bash
# Draws the figure of the runs under a memory cap from the TSV that
# bench/run.sh --budget writes: wall time against the cap, one panel per
# workload and one line per tool; a run that did not finish (killed, or an
# error) is a cross at the time it ended. The run without a cap stands at the
# machine's memory.
#
#   bench/plot-budget.sh [TSV]      (default bench/data/results-budget.tsv)
#
# gnuplot (Debian's gnuplot-nox) is installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
tsv=${1:-bench/data/results-budget.tsv}
svg=doc/bench-budget.svg
if ! command -v gnuplot > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update > /dev/null && apt-get install -y --no-install-recommends gnuplot-nox > /dev/null
fi

memory=$(free -m | awk '/^Mem:/ { print $2 }')
machine="$(nproc) cores, $memory MiB"
date=$(date -r "$tsv" +%Y-%m-%d)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One file a workload, tool and outcome: cap in MiB, seconds.
tail -n +2 "$tsv" | while IFS=$'\t' read -r workload _ cap tool seconds status _; do
  mib=$([ "$cap" = none ] && echo "$memory" || numfmt --from=iec --to-unit=1048576 "$cap")
  outcome=$([ "$status" = 0 ] && echo done || echo failed)
  printf '%s\t%s\n' "$mib" "$seconds" >> "$work/$workload-$tool-$outcome"
done
for file in "$work"/*; do sort -g -o "$file" "$file"; done

workloads=$(tail -n +2 "$tsv" | cut -f1 | awk '!seen[$0]++' | tr '\n' ' ')
{
  echo "set terminal svg size 1200,420 dynamic font 'sans,13' background rgb 'white'"
  echo "set output '$svg'"
  echo "set multiplot layout 1,$(echo "$workloads" | wc -w) title \"wall time against the memory cap, scale $(tail -n +2 "$tsv" | head -n 1 | cut -f2); $machine; $date\""
  echo "set logscale x 2; set grid; set key top right; set xlabel 'cap (MiB)'; set ylabel 'wall time (s)'; set yrange [0:*]"
  for workload in $workloads; do
    plots=()
    for tool in natjoin duckdb; do
      style=$([ "$tool" = natjoin ] && echo "lw 4 lc rgb 'royalblue'" || echo "lw 1.5 dt 2 lc rgb 'dark-orange'")
      [ -f "$work/$workload-$tool-done" ] &&
        plots+=("'$work/$workload-$tool-done' using 1:2 with linespoints $style title '$tool'")
      [ -f "$work/$workload-$tool-failed" ] &&
        plots+=("'$work/$workload-$tool-failed' using 1:2 with points pt 2 ps 2 $style title '$tool did not finish'")
    done
    echo "set title '$workload'"
    (IFS=,; echo "plot ${plots[*]}")
  done
  echo "unset multiplot"
} | gnuplot
echo "drew $svg from $tsv"
