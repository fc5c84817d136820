# Sourced by scripts/test and scripts/test-windows. `timed NAME LIMIT CMD…`
# runs CMD with a time limit (timeout(1) syntax: 300, 20m) and notes how long
# it took, on the clock and in CPU; the script that sourced this first prints
# the table of every step when it ends, failed or not, so the slow or stuck
# step is seen at once. A step whose CPU is well under twice its wall time
# left a core to the Windows dependencies building behind it.
# CMD is a program, not a shell function: set -e must hold inside it.

if [ -z "${TESSALY_STEPS:-}" ]; then
  TESSALY_STEPS=$(mktemp)
  export TESSALY_STEPS
  steps_owner=1
else
  steps_owner=0
fi
steps_start=$SECONDS

# Sets steps_cpu to the CPU seconds (user + system) of this shell's finished
# children. `times` must run in this shell: in a subshell it counts nothing.
children_cpu() {
  times >"$TESSALY_STEPS.cpu.$$"
  steps_cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                             printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$TESSALY_STEPS.cpu.$$")
  rm -f "$TESSALY_STEPS.cpu.$$"
}

timed() {
  local name=$1 limit=$2 t0=$SECONDS rc=0 cpu0
  shift 2
  children_cpu
  cpu0=$steps_cpu
  echo "== $name" >&2
  # At a terminal, Ctrl-C must still reach the step; elsewhere (CI) a step
  # that runs out of time is stopped with everything it started.
  local fg=()
  [ ! -t 0 ] || fg=(--foreground)
  timeout "${fg[@]}" "$limit" "$@" || rc=$?
  local result=ok
  if [ "$rc" -eq 124 ]; then
    result="STOPPED after $limit: it did not finish in time"
    echo "== $name: $result" >&2
  elif [ "$rc" -ne 0 ]; then
    result="FAILED (exit $rc)"
  fi
  children_cpu
  printf '%s\t%s\t%s\t%s\n' "$name" "$((SECONDS - t0))" "$((steps_cpu - cpu0))" "$result" >>"$TESSALY_STEPS"
  return "$rc"
}

# Prints the table, once, from the script that made it.
steps_table() {
  [ "$steps_owner" -eq 1 ] && [ -f "$TESSALY_STEPS" ] || return 0
  echo
  echo "== steps                            wall      CPU"
  awk -F'\t' -v wall="$((SECONDS - steps_start))" '
    { printf "%-34s %6d s %6d s  %s\n", $1, $2, $3, $4; cpu += $3 }
    END { printf "%-34s %6d s %6d s\n", "total", wall, cpu }' "$TESSALY_STEPS"
  rm -f "$TESSALY_STEPS"
}
