# Shared by the CI scripts, which source it; not run on its own.
#
# run_native_programs JOBS BUILD LOGS [RUNNER...]: runs every native test
# program of the build folder BUILD, JOBS at a time, each through RUNNER
# when one is given (an emulator, or `env NAME=value ...`) and under a
# 15-minute timeout, with its output in LOGS/<name>.log.  The programs are
# the ones that tests/native/test_*.cpp name, so a program the build did not
# make fails rather than being skipped.  Each runs every kernel set that the
# processor runs, not one chosen from outside.  Prints a line per program
# and a summary; returns non-zero when any program failed.
run_native_programs() {
  local jobs=$1 build=$2 logs=$3
  shift 3
  local root names=() name source
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # The two long programs first, so that parallel runs finish together.
  for name in test_dpid_pow test_dpid_simd; do
    [ -e "$root/tests/native/$name.cpp" ] && names+=("$name")
  done
  for source in "$root"/tests/native/test_*.cpp; do
    name=$(basename "$source" .cpp)
    [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
  done
  mkdir -p "$logs"
  printf '%s\n' "${names[@]}" |
    xargs -P "$jobs" -I{} bash -c '_run_native_program "$@"' _ "$build" "$logs" {} "$@"
  local passed=0 failed=0 rc seconds
  for name in "${names[@]}"; do
    read -r rc seconds <"$logs/$name.status"
    if [ "$rc" = 0 ]; then
      passed=$((passed + 1))
      echo "ok   $name (${seconds}s): $(tail -n 1 "$logs/$name.log")"
    else
      failed=$((failed + 1))
      echo "FAIL $name (${seconds}s, status $rc):"
      tail -n 40 "$logs/$name.log" | sed 's/^/     /'
    fi
  done
  echo "native programs: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# _run_native_program BUILD LOGS NAME [RUNNER...]: one program, its status
# and seconds in LOGS/NAME.status.
_run_native_program() {
  local build=$1 logs=$2 name=$3 rc=0 start=$SECONDS
  shift 3
  if [ -x "$build/$name" ]; then
    # A program that hangs fails rather than holding the job.
    env -u VORELKAN_KERNEL_SET timeout 900 "$@" "$build/$name" >"$logs/$name.log" 2>&1 || rc=$?
  else
    echo "the build made no $name" >"$logs/$name.log"
    rc=127
  fi
  echo "$rc $((SECONDS - start))" >"$logs/$name.status"
}
export -f _run_native_program
