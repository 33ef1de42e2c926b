#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the
# normal build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails; without the real-kernel test
# and the page's tests in Chromium), the ARM cross build with
# its suite under qemu-arm, and a short run of each libFuzzer target (when
# clang and its fuzzer runtime are present).
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages of each stage; one group missing skips only its tests.
fuzz_packages=(clang libclang-rt-14-dev)
# The page's browser tests; without them those tests skip with one line.
browser_packages=(chromium chromium-driver python3-selenium)
# The real-kernel CAN test (tests/realcan) boots Debian's kernel under qemu.
realcan_packages=(qemu-system-x86 cpio busybox-static can-utils iproute2)
# The package tests: dpkg-shlibdeps and file for cpack's .deb, man for the pages,
# lintian for the .deb's check, systemd for systemd-analyze on its unit.
package_packages=(dpkg-dev file man-db lintian systemd)
# The ARM stage; patchelf: the run path of the GnuTLS libraries the tarball
# carries for kelto_web. The controller root (tests/controller): ARM programs
# started by a binfmt_misc registration of its own namespace, its shell and
# commands, its network.
arm_packages=(g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user patchelf
              qemu-user-static busybox-static iproute2)
npm_package=()
command -v npm >/dev/null || npm_package=(npm)

# A new machine: all of them in one apt-get run (one update of the package
# lists, one round of triggers); where that fails, group by group below.
scripts/install-deps.sh "${fuzz_packages[@]}" "${browser_packages[@]}" "${realcan_packages[@]}" \
    "${package_packages[@]}" "${arm_packages[@]}" "${npm_package[@]}" ||
  echo "== installing everything at once failed: group by group"
scripts/install-deps.sh "${fuzz_packages[@]}"
scripts/install-deps.sh "${browser_packages[@]}" ||
  echo "== chromium could not be installed: the browser tests will be skipped"
# axe-core, test-only, for the page's accessibility test: from npm (Debian's npm
# where none is installed) into the build tree; without it that test skips.
{ command -v npm >/dev/null || scripts/install-deps.sh npm; } &&
  npm install --prefix build/npm --no-save --no-audit --no-fund --loglevel=error \
      axe-core@4.14.1 >/dev/null ||
  echo "== axe-core could not be installed: the accessibility test will be skipped"
# Without these the real-kernel test is skipped with one line.
scripts/install-deps.sh "${realcan_packages[@]}" ||
  echo "real-kernel CAN test: qemu, cpio, busybox, can-utils or iproute2 could not be installed"
scripts/install-deps.sh "${package_packages[@]}"

for preset in default asan; do
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The controller's architecture: cross build, and every test under qemu-arm.
echo "== arm build (tests under qemu-arm)"
scripts/install-deps.sh "${arm_packages[@]}"
scripts/armel-deps.sh build-armel-deps
cmake --preset arm
cmake --build --preset arm
ctest --preset arm

fuzzer_lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
if [ -f "$fuzzer_lib" ]; then
  echo "== fuzz targets"
  cmake --preset fuzz
  cmake --build --preset fuzz
  ctest --preset fuzz
else
  echo "== fuzz targets skipped: no clang with libFuzzer"
fi
