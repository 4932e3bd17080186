#!/bin/bash
# Two builds of relay_bench in turn, each beside its own nginx, for one cell:
# PAIRS pairs, the order alternating (A then B, then B then A), the load
# before each pair. Prints each run's line and, at the end, both builds'
# rate ratios (relay over nginx) and added-latency ratios.
#   pairs.sh A_BENCH B_BENCH [PAIRS] [CELL] [SCALE] [REPS] [pin]
set -euo pipefail
a=$1 b=$2 pairs=${3:-6} cell=${4:-1024x32} scale=${5:-2} reps=${6:-3} pin=${7:-pin}
declare -a ra rb la lb
run() { "$1" "$scale" "$cell" "$reps" "$pin" | grep -E '^[0-9]+ +[0-9]+ \|'; }
for ((i = 0; i < pairs; i++)); do
  echo "load: $(uptime | sed 's/.*load average: //')"
  if ((i % 2 == 0)); then first=$a second=$b; else first=$b second=$a; fi
  for bin in "$first" "$second"; do
    line=$(run "$bin")
    echo "$([[ $bin == "$a" ]] && echo A || echo B) $line"
    rate=$(awk -F'|' '{split($5, f, " "); print f[1]}' <<<"$line")
    added=$(awk -F'|' '{split($5, f, " "); print f[2]}' <<<"$line")
    if [[ $bin == "$a" ]]; then ra+=("$rate") la+=("$added"); else rb+=("$rate") lb+=("$added"); fi
  done
done
echo "A rate: ${ra[*]}   added: ${la[*]}"
echo "B rate: ${rb[*]}   added: ${lb[*]}"
