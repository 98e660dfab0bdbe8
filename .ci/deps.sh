#!/usr/bin/env bash
# Installs with apt-get, without recommends, what a fresh machine lacks for
# the whole suite: the toolchains, the test and benchmark libraries, and the
# outside programs the tests drive (QEMU and the assembler of our ROM, gdb,
# the independent volume reader, the signing tools, lcov). Without
# recommends, the firmware images QEMU recommends are never installed; every
# run gives QEMU our own ROM.
set -euo pipefail
packages=(cmake g++ clang lld llvm libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev valgrind
  python3 uefitool-cli sbsigntool openssl qemu-system-x86 nasm gdb lcov)
need=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
((${#need[@]})) || exit 0
echo "deps: installing ${need[*]}"
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}"
