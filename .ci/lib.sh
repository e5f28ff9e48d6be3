# Shared by the CI scripts, which source it; not run on its own.

# Every apt-get here waits for the package lock instead of failing when
# another install holds it ("Could not get lock /var/lib/dpkg/lock-frontend").
apt_lock_wait=(-o DPkg::Lock::Timeout=600)
debian_mirror=http://deb.debian.org/debian

# apt_get ARGUMENT...: apt-get with the wait above.  apt-get update takes
# the lock of the package lists without waiting for it, whatever the
# timeout says, so a run that another apt-get holds it from is tried again,
# for up to ten minutes.
apt_get() {
  local log try
  log=$(mktemp)
  for try in $(seq 120); do
    if apt-get "${apt_lock_wait[@]}" "$@" 2>"$log"; then
      rm -f "$log"
      return 0
    fi
    grep -q "Could not get lock" "$log" || break
    sleep 5
  done
  cat "$log" >&2
  rm -f "$log"
  return 1
}

# apt_install PACKAGE...: installs the packages from the host's own sources
# (needs root).
apt_install() {
  apt_get update -qq
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "$@" >/dev/null
}

# cpython_source DEST: the upstream tree of CPython 3.13 from Debian's
# source package of trixie, unpacked into DEST.  apt on the host fetches it
# (checking the signed index and every file's hash) with source lists of its
# own, so the host's apt sources are left as they are.  Debian's patches are
# skipped: they fit Debian's packaging layout, not a plain install into a
# prefix.  Needs dpkg-dev and debian-archive-keyring.
cpython_source() {
  local dest=$1 apt
  mkdir -p "$(dirname "$dest")"
  apt=$(mktemp -d)
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/source"
  cat >"$apt/parts/trixie-src.sources" <<SOURCES
Types: deb-src
URIs: $debian_mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  apt_get "${options[@]}" update -qq
  (cd "$apt/source" && apt_get "${options[@]}" source -qq --download-only python3.13) >/dev/null
  # apt has checked every file against the signed index; the uploader's own
  # signature on the .dsc is not checked (that needs debian-keyring).
  dpkg-source -x --skip-patches "$apt"/source/python3.13_*.dsc "$dest" >"$apt/extract.log" 2>&1 || {
    cat "$apt/extract.log"; rm -rf "$apt"; return 1; }
  echo "CPython's source from Debian's $(basename "$apt"/source/python3.13_*.dsc)"
  rm -rf "$apt"
}

# x86_kernel_sets: the x86 kernel sets that this processor runs, best first,
# as the native programs name them.
x86_kernel_sets() {
  if grep -qw avx512f /proc/cpuinfo && grep -qw avx2 /proc/cpuinfo; then
    echo "avx512 avx2 baseline"
  elif grep -qw avx2 /proc/cpuinfo; then
    echo "avx2 baseline"
  else
    echo baseline
  fi
}

# corpus_ran_sets LOGS SETS: the bits corpus of a run_native_programs run
# whose logs are in LOGS compared every one of SETS (such as "neon
# baseline"), or the runs proved less than they say.
corpus_ran_sets() {
  local logs=$1 sets=$2
  grep -q "kernel sets ($sets)" "$logs/test_bits_corpus.log" || {
    echo "FAIL: the bits corpus did not run the kernel sets $sets"; return 1; }
}

# only_exports LIBRARY SYMBOL...: fails unless the library's exported
# symbols, one a line on stdin, are exactly the ones named.
only_exports() {
  local library=$1
  shift
  local got
  got=$(sort -u | tr '\n' ' ')
  if [ "$got" != "$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')" ]; then
    echo "FAIL: $library exports: $got"
    echo "expected only: $*"
    return 1
  fi
  echo "$library exports only: $*"
}

# exports_only_init WHEEL [NAME]: the wheel holds one extension library
# (named NAME, a glob, default vorelkan*.so), and it exports PyInit_vorelkan
# and nothing else: the C++ runtime and every internal symbol stay local.
# The host's nm reads the dynamic symbols of any Linux architecture (with
# binutils' generic ELF reader).
exports_only_init() {
  local wheel=$1 name=${2:-vorelkan*.so} unpacked libraries status=0
  unpacked=$(mktemp -d)
  python3 -m zipfile -e "$wheel" "$unpacked"
  # shellcheck disable=SC2206
  libraries=("$unpacked"/$name)
  if [ "${#libraries[@]}" -ne 1 ] || [ ! -f "${libraries[0]}" ]; then
    echo "FAIL: expected one extension library $name in $(basename "$wheel"), got: $(ls "$unpacked")"
    status=1
  else
    nm -D --defined-only "${libraries[0]}" | awk '{print $NF}' |
      only_exports "$(basename "${libraries[0]}")" PyInit_vorelkan || status=1
  fi
  rm -rf "$unpacked"
  return "$status"
}

# manylinux_tag [NEWEST]: reads the output of auditwheel show and prints the
# manylinux tag that auditwheel found the wheel consistent with (such as
# manylinux_2_17); fails when there is none, or when it is newer than
# NEWEST (such as manylinux_2_28).
manylinux_tag() {
  local newest=${1:-} shown found
  shown=$(tr -s ' \n' '  ')
  found=$(grep -oE 'consistent with the following platform tag: "manylinux_[0-9]+_[0-9]+_' <<<"$shown" |
    grep -oE 'manylinux_[0-9]+_[0-9]+' || true)
  if [ -z "$found" ]; then
    echo "FAIL: the wheel fits no manylinux tag: $shown" >&2
    return 1
  fi
  if [ -n "$newest" ]; then
    local have=${found#manylinux_} limit=${newest#manylinux_}
    if ((${have%_*} > ${limit%_*} || (${have%_*} == ${limit%_*} && ${have#*_} > ${limit#*_}))); then
      echo "FAIL: the wheel needs $found, newer than $newest: $shown" >&2
      return 1
    fi
  fi
  echo "$found"
}

# run_native_programs [--root DIR] [--only NAME] JOBS BUILD LOGS [RUNNER...]:
# runs every native test program of the build folder BUILD, JOBS at a time,
# each through RUNNER when one is given (an emulator, a chroot, or `env
# NAME=value ...`) and under a 15-minute timeout, with its output in
# LOGS/<name>.log.  The programs are the ones that tests/native/test_*.cpp
# name, so a program the build did not make fails rather than being
# skipped; --only NAME runs that one alone.  With --root DIR the runner sees
# DIR as its root (a chroot), so a program is named to it by its path below
# DIR.  Each runs every kernel set that the processor runs, not one chosen
# from outside.  Prints a line per program and a summary; returns non-zero
# when any program failed.
run_native_programs() {
  local inside="" only="" root names=() name source
  while [[ ${1:-} == --* ]]; do
    case $1 in
      --root) inside=$2 ;;
      --only) only=$2 ;;
      *) echo "run_native_programs: unknown option $1" >&2; return 2 ;;
    esac
    shift 2
  done
  local jobs=$1 build=$2 logs=$3
  shift 3
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -n "$only" ]; then
    [ -e "$root/tests/native/$only.cpp" ] || { echo "run_native_programs: no tests/native/$only.cpp" >&2; return 2; }
    names=("$only")
  else
    # The two long programs first, so that parallel runs finish together.
    for name in test_dpid_pow test_dpid_simd; do
      [ -e "$root/tests/native/$name.cpp" ] && names+=("$name")
    done
    for source in "$root"/tests/native/test_*.cpp; do
      name=$(basename "$source" .cpp)
      [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
    done
  fi
  mkdir -p "$logs"
  printf '%s\n' "${names[@]}" |
    xargs -P "$jobs" -I{} bash -c '_run_native_program "$@"' _ "$build" "$inside" "$logs" {} "$@"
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

# _run_native_program BUILD ROOT LOGS NAME [RUNNER...]: one program, its
# status and seconds in LOGS/NAME.status.
_run_native_program() {
  local build=$1 inside=$2 logs=$3 name=$4 rc=0 start=$SECONDS
  shift 4
  if [ -x "$build/$name" ]; then
    # A program that hangs fails rather than holding the job.
    env -u VORELKAN_KERNEL_SET timeout 900 "$@" "${build#"$inside"}/$name" >"$logs/$name.log" 2>&1 || rc=$?
  else
    echo "the build made no $name" >"$logs/$name.log"
    rc=127
  fi
  echo "$rc $((SECONDS - start))" >"$logs/$name.status"
}
export -f _run_native_program
