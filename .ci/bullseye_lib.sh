# Sourced by .ci/wheels and .ci/bullseye: an older Linux userland, Debian 11
# "bullseye" (glibc 2.31, GCC 10), made with debootstrap, in which the
# wheels are built and the x86_64 wheel is tested.  A CPython 3.13 is built
# there from Debian's source package, since bullseye's own Python is 3.9.
#
# One userland serves both scripts: .ci/run makes a folder, names it in
# VORELKAN_CI_BULLSEYE_ROOT and removes it at the end; a script run alone
# makes its own and removes it on exit.  Nothing is kept between CI runs.
#
# Needs root (debootstrap, chroot, mount), and installs debootstrap,
# dpkg-dev and debian-archive-keyring on the host when they are missing.

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bullseye_mirror=$debian_mirror
bullseye_python=/opt/python3.13/bin/python3.13
# The wheels' compiler: Clang 16 from bullseye, with bullseye's libstdc++.
# VORELKAN_CI_WHEEL_CXX=g++ builds them with bullseye's GCC 10 instead.
bullseye_wheel_cxx=${VORELKAN_CI_WHEEL_CXX:-clang++-16}
# What the userland needs: GCC 10 (and Debian's aarch64 cross compiler,
# libraries and binutils), CMake and Ninja, and what CPython's build needs
# for the modules that pip and the suite use (ssl, zlib, lzma, bz2, ctypes,
# sqlite3 for mypy's cache); and qemu-user, which runs the aarch64 wheel's
# corpus program where its build put the hashes.
bullseye_packages=(
  g++ g++-aarch64-linux-gnu make cmake ninja-build qemu-user
  zlib1g-dev libssl-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
)
case $bullseye_wheel_cxx in
  clang++-*) bullseye_packages+=("clang-${bullseye_wheel_cxx#clang++-}") ;;
esac

# bullseye_enter_command ROOT: sets the array bullseye_enter to the command
# that runs what follows it inside the userland, with a clean environment
# (the host's paths and pip settings name folders that do not exist there),
# proxies passed on.
bullseye_enter_command() {
  local root=$1 keep=() name
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY CI; do
    [ -n "${!name:-}" ] && keep+=("$name=${!name}")
  done
  bullseye_enter=(chroot "$root" env -i "${keep[@]}" HOME=/root LANG=C.UTF-8
    PATH=/opt/venv/bin:/usr/sbin:/usr/bin:/sbin:/bin
    PIP_CERT=/etc/ssl/certs/ca-certificates.crt SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180)
}

# bullseye_run ROOT COMMAND...: COMMAND inside the userland.
bullseye_run() {
  local bullseye_enter
  bullseye_enter_command "$1"
  shift
  "${bullseye_enter[@]}" "$@"
}

# The kernel file systems the builds and the suite need: /proc, /dev/shm
# (POSIX semaphores, which CPython's configure probes and multiprocessing
# uses) and a private /dev/pts (the tool's terminal tests).  Nothing of the
# host is bind-mounted, so removing the folder cannot reach the host's files.
bullseye_mount() {
  local root=$1
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  mountpoint -q "$root/dev/shm" || mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mountpoint -q "$root/dev/pts" || mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
  # The pseudo-terminal multiplexer of that private instance.
  ln -sf pts/ptmx "$root/dev/ptmx"
}

bullseye_unmount() {
  local root=$1 point
  # Deepest first.
  for point in $(awk -v r="$root/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$point" || umount -l "$point"
  done
}

# bullseye_remove ROOT: unmount, then delete without crossing into any
# file system that is still mounted there.
bullseye_remove() {
  local root=$1
  [ -n "$root" ] && [ -d "$root" ] || return 0
  bullseye_unmount "$root"
  rm -rf --one-file-system "$root"
}

# bullseye_prepare ROOT: make the userland in the empty folder ROOT, or do
# nothing when it is already made (the marker is written last).
bullseye_prepare() {
  local root=$1 start=$SECONDS
  if [ -e "$root/.vorelkan-ready" ]; then
    bullseye_mount "$root"
    return 0
  fi
  local need=()
  command -v debootstrap >/dev/null || need+=(debootstrap)
  command -v dpkg-source >/dev/null || need+=(dpkg-dev)
  [ -e /usr/share/keyrings/debian-archive-keyring.gpg ] || need+=(debian-archive-keyring)
  if ((${#need[@]})); then
    echo "=== bullseye: installing ${need[*]} ==="
    apt_install "${need[@]}"
  fi

  echo "=== bullseye: debootstrap (minbase) ==="
  # mktemp's folders are private; the userland's root must be searchable by
  # its own users (apt drops to _apt to download).
  chmod 755 "$root"
  debootstrap --variant=minbase --include=ca-certificates bullseye "$root" "$bullseye_mirror" \
    >"$root.debootstrap.log" 2>&1 || { tail -n 30 "$root.debootstrap.log"; return 1; }
  rm -f "$root.debootstrap.log"
  # The userland trusts what the host trusts (pip reaches the index through
  # the same network as the host's pip).
  [ -f /etc/ssl/certs/ca-certificates.crt ] && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  bullseye_mount "$root"
  bullseye_run "$root" apt-get "${apt_lock_wait[@]}" update -qq
  bullseye_run "$root" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt_lock_wait[@]}" install -y -qq --no-install-recommends "${bullseye_packages[@]}" >/dev/null
  echo "bullseye userland: $((SECONDS - start)) s"

  bullseye_build_python "$root"
  touch "$root/.vorelkan-ready"
}

# CPython 3.13 built in the userland from Debian's source (cpython_source).
bullseye_build_python() {
  local root=$1 start=$SECONDS
  mkdir -p "$root/build"
  echo "=== bullseye: CPython ==="
  cpython_source "$root/build/python"
  bullseye_run "$root" bash -c "cd /build/python \
    && ./configure -q --prefix=/opt/python3.13 --with-ensurepip=install --disable-test-modules \
    && make -s -j$(nproc) && make -s install" >"$root/build/python.log" 2>&1 || {
    tail -n 40 "$root/build/python.log"; return 1; }
  rm -rf "$root/build/python"
  bullseye_run "$root" "$bullseye_python" -c 'import ssl, zlib, lzma, bz2, ctypes, sqlite3, multiprocessing.synchronize'
  bullseye_run "$root" "$bullseye_python" -m venv /opt/venv
  bullseye_run "$root" python -m pip install -q --upgrade pip
  echo "CPython $(bullseye_run "$root" python -c 'import platform; print(platform.python_version())'): $((SECONDS - start)) s"
}

# bullseye_source ROOT REPO: a fresh copy of the repository's tracked files
# at /build/src in the userland.
bullseye_source() {
  local root=$1 repo=$2
  rm -rf "$root/build/src"
  mkdir -p "$root/build/src"
  (cd "$repo" && git ls-files -z | tar -c --null -T -) | tar -x -C "$root/build/src"
}
