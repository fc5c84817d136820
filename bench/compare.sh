#!/bin/sh
# Runs agent_bench from two builds side by side, scenario by scenario, so
# that both meet the same load on the machine, and prints a Markdown table.
#   bench/compare.sh BEFORE/agent_bench AFTER/agent_bench
# Each build: cmake --preset default -DTESSALY_BUILD_BENCH=ON && cmake --build --preset default --target agent_bench
set -eu
before=$1
after=$2

row() {
    b=$("$before" "$@" | sed -n 's/^RESULT \(.*\) | \(.*\)$/\1|\2/p')
    a=$("$after" "$@" | sed -n 's/^RESULT .* | \(.*\)$/\1/p')
    printf '| %s | %s | %s |\n' "${b%%|*}" "${b#*|}" "$a"
}

echo "| load | before | after |"
echo "|---|---|---|"
row rate 2000 5
row rate 10000 5
row rate 20000 5
row burst 5000
row backlog 20000
row backlog 40000
row backlog 100000
row latency
row latency nodelay
row memory 100000
row idle
