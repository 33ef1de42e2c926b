#!/usr/bin/env bash
# Package check: makes the package with cpack, unpacks it into a scratch
# root (dpkg -x for a .deb, tar for a .tar.gz), and checks
#   - the layout: bin/, lib/, share/doc/kelto/, a manual page in
#     share/man/man1/ for every program, each rendered by `man -l` cleanly;
#   - the unpacked tools run from another directory on a simulated bus,
#     finding their own libraries (the CAN stand-in, the driver library);
#   - for a .deb, its metadata (dpkg-deb -I): name, architecture, and
#     dependencies derived from the programs (libc6 with a version); its
#     contents (dpkg -c): nothing outside /usr but the conffile
#     /etc/default/kelto-web, no library directly in /usr/lib (ours are in
#     the private /usr/lib/kelto); the copyright file (machine-readable, the
#     MIT licence), changelog.Debian.gz and the manual pages compressed
#     reproducibly (gzip -9n); the kelto-web.service unit (service_check.py,
#     and systemd-analyze verify where it runs); and lintian reports no
#     error and no warning (skipped with a line without lintian).
# Usage (tests/package/CMakeLists.txt passes these):
#   package_test.sh --generator DEB|TGZ --config CPackConfig.cmake --work DIR
#     --source DIR --arch ARCH [--emulator "CMD ARGS"] [--lintian PROGRAM]
set -euo pipefail

generator="" config="" work="" source_dir="" arch="" emulator="" lintian=""
while [ $# -gt 0 ]; do
  case "$1" in
    --generator) generator=$2 ;;
    --config) config=$2 ;;
    --work) work=$2 ;;
    --source) source_dir=$2 ;;
    --arch) arch=$2 ;;
    --emulator) emulator=$2 ;;
    --lintian) lintian=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done
programs=(kelto_lumabar kelto_torvexc kelto_sim kelto_hexcheck kelto_watch)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The file FILE is gzip -9n output: no file name, no time stamp (RFC 1952:
# byte 3 the flags, bytes 4-7 the time, byte 8 the extra flags, 2 = best).
reproducible_gzip() {
  [ "$(od -An -tu1 -j3 -N6 "$1" | tr -s ' ')" = " 0 0 0 0 0 2" ]
}

# The Debian files of the unpacked .deb in $work/root, its unit, and lintian.
deb_checks() {
  local doc="$work/root/usr/share/doc/kelto" unit="$work/root/usr/lib/systemd/system/kelto-web.service"
  if head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
     grep -qx 'License: Expat' "$doc/copyright" &&
     grep -q 'Copyright (c) 2026 Kelto developers' "$source_dir/LICENSE"; then
    pass "copyright: machine-readable, Expat (MIT) as LICENSE"
  else
    fail "usr/share/doc/kelto/copyright missing or not the MIT licence in DEP-5 form"
  fi
  if reproducible_gzip "$doc/changelog.Debian.gz" &&
     [ "$(zcat "$doc/changelog.Debian.gz" | head -1 | cut -d' ' -f1-2)" = "kelto ($(field Version))" ]; then
    pass "changelog.Debian.gz: gzip -9n, newest entry $(field Version)"
  else
    fail "changelog.Debian.gz missing, not gzip -9n, or not of version $(field Version)"
  fi
  if [ -z "$with_web" ]; then
    :
  elif ! python3 "$source_dir/tests/package/service_check.py" "$work/root"; then
    failures=$((failures + 1))
  fi
  if [ -z "$with_web" ]; then
    :
  elif ! command -v systemd-analyze >/dev/null; then
    echo "skip: systemd-analyze verify (systemd-analyze missing)"
  elif mkdir -p "$work/verify" &&
       sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$unit" >"$work/verify/kelto-web.service" &&
       systemd-analyze verify --man=no "$work/verify/kelto-web.service" >"$work/verify.log" 2>&1 &&
       [ ! -s "$work/verify.log" ]; then
    # (a copy that starts the unpacked program: verify checks that it exists)
    pass "systemd-analyze verify kelto-web.service: nothing to report"
  elif grep -qiE 'Failed to (connect|initialize|set up|create)|not been booted|Operation not permitted' "$work/verify.log"; then
    echo "skip: systemd-analyze verify cannot run here: $(head -1 "$work/verify.log")"
  else
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify kelto-web.service"
  fi
  if [ -z "$lintian" ]; then
    echo "skip: lintian (not installed)"
    return
  fi
  "$lintian" --no-tag-display-limit "$package" >"$work/lintian.txt" 2>&1 || true
  if grep -E '^[EW]: ' "$work/lintian.txt" >&2; then
    fail "lintian: $(grep -c '^E: ' "$work/lintian.txt") errors, $(grep -c '^W: ' "$work/lintian.txt") warnings"
  else
    pass "lintian: no error, no warning ($(grep -c . "$work/lintian.txt") lines of lower levels)"
  fi
}

rm -rf "$work"
mkdir -p "$work/root" "$work/elsewhere"
cpack -G "$generator" --config "$config" -B "$work/out" >"$work/cpack.log"
package=$(find "$work/out" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.gz' \))
echo "== $package ($(du -k "$package" | cut -f1) KiB)"

if [ "$generator" = DEB ]; then
  dpkg-deb -I "$package" | tee "$work/info.txt"
  field() { sed -n "s/^ $1: //p" "$work/info.txt"; }
  [ "$(field Package)" = kelto ] || fail "Package: $(field Package)"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
  # Nothing in the build lists dependencies by hand: these come from dpkg-shlibdeps.
  if grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$(field Depends)"; then
    pass "dependencies derived: $(field Depends)"
  else
    fail "Depends without a derived libc6 version: $(field Depends)"
  fi
  dpkg-deb -c "$package" | awk '{print $NF}' >"$work/contents.txt"
  outside=$(grep -Ev '^\./(usr/.*)?$' "$work/contents.txt" |
    grep -Evx '\./etc/|\./etc/default/|\./etc/default/kelto-web' || true)
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  public=$(grep -E '^\./usr/lib/[^/]*\.so' "$work/contents.txt" || true)
  [ -z "$public" ] || fail "libraries where the system's loader finds them: $public"
  dpkg-deb -e "$package" "$work/control"
  # kelto_web, its unit and its options file come together, where it is built.
  with_web=$(grep -qx './usr/bin/kelto_web' "$work/contents.txt" && echo yes || true)
  if [ -z "$with_web" ]; then
    echo "skip: conffiles and the unit (kelto_web not built)"
  elif [ "$(cat "$work/control/conffiles")" = /etc/default/kelto-web ]; then
    pass "conffiles: /etc/default/kelto-web"
  else
    fail "conffiles: $(cat "$work/control/conffiles" 2>&1)"
  fi
  dpkg -x "$package" "$work/root"
  prefix="$work/root/usr"
  deb_checks
else
  tar -xzf "$package" -C "$work/root"
  prefix="$work/root/$(basename "$package" .tar.gz)"
fi

echo "== layout"
(cd "$prefix" && find . -type f | sort | sed 's/^/  /')
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program missing"
done
for lib in libFRC_NetworkCommunication.so libcorvaneDriver.so; do
  [ -f "$prefix/lib/kelto/$lib" ] || fail "lib/kelto/$lib missing"
done
[ -f "$prefix/share/doc/kelto/README.md" ] || fail "share/doc/kelto/README.md missing"
# The README's links to the reference documents resolve in the install tree.
for doc in $(grep -o '](doc/[a-z_]*\.md)' "$source_dir/README.md" | sed 's/^](//; s/)$//' | sort -u); do
  [ -f "$prefix/share/doc/kelto/$doc" ] || fail "share/doc/kelto/$doc missing"
done
# A .deb's pages are compressed (gzip -9n), a tarball's are not.
page_suffix=""
[ "$generator" = DEB ] && page_suffix=.gz
for program in "$prefix"/bin/*; do
  page="$prefix/share/man/man1/$(basename "$program").1$page_suffix"
  if [ ! -f "$page" ]; then
    fail "no manual page for $(basename "$program")"
    continue
  fi
  if [ -n "$page_suffix" ] && ! reproducible_gzip "$page"; then
    fail "$(basename "$page") is not gzip -9n output"
  fi
  rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err")
  if [ -s "$work/man.err" ] || ! grep -q '^EXIT STATUS' <<<"$rendered"; then
    cat "$work/man.err" >&2
    fail "man -l $(basename "$page") does not render cleanly"
  fi
done
pass "layout and manual pages"

echo "== the unpacked tools on a simulated bus, run from another directory"
run() {
  (cd "$work/elsewhere" && KELTO_CAN_BUS="sim:$work/bus" $emulator "$prefix/bin/$1" "${@:2}")
}
expect() {
  local want=$1 got
  shift
  got=$(run "$@" 2>"$work/run.err") || true
  if [ "$got" = "$want" ]; then
    pass "$* -> $got"
  else
    cat "$work/run.err" >&2
    fail "$*: $got, expected $want"
  fi
}
run kelto_sim add lumabar 3 name=Front >/dev/null
run kelto_sim add torvexc 5 brake=1 >/dev/null
version=$(sed -n 's/^project(kelto VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
expect '{"name":"Front"}' kelto_lumabar 3 name
expect '{"brake":1}' kelto_torvexc 5 brake
expect '{"scan":[3]}' kelto_lumabar scan
expect "{\"version\":\"$version\"}" kelto_torvexc version
python3 "$source_dir/scripts/gen_hex.py" --pages 2 >"$work/elsewhere/image.hex"
expect '{"crc32":"0ac2adea","dropped_bytes":0,"dropped_records":0,"first_page":0,"first_page_address":0,"last_page":64,"last_page_address":64,"lines_after_eof":0,"pages":2}' kelto_hexcheck image.hex
# kelto_watch's replay of a log with one dropout (exit status 1): its summary is the last line.
cp "$source_dir/tests/watch/dropout.log" "$work/elsewhere/"
summary=$(run kelto_watch --replay dropout.log 2>"$work/run.err") || true
summary=$(tail -1 <<<"$summary")
if [ "$summary" = '{"bus":{"bus_off":1,"rx_errors":0,"tx_errors":0,"tx_full":0,"utilization":{"max":0.1,"mean":0.1,"min":0.1}},"devices":[{"dropouts":[{"ms":700,"t":0.5}],"expected":21,"frames":15,"id":3,"kind":"lumabar","longest_gap_ms":700},{"dropouts":[],"expected":21,"frames":21,"id":5,"kind":"torvexc","longest_gap_ms":100}],"event":"summary","t":2.008}' ]; then
  pass "kelto_watch --replay dropout.log"
else
  cat "$work/run.err" >&2
  fail "kelto_watch --replay dropout.log: $summary"
fi

# The controller's tarball: kelto_web with the libraries it carries, found
# from where it was unpacked, and its init script with the defaults file.
if [ "$generator" = TGZ ] && [ -n "$emulator" ]; then
  echo "== kelto_web and its init script"
  [ -x "$prefix/etc/init.d/kelto-web" ] || fail "etc/init.d/kelto-web missing or not executable"
  [ -f "$prefix/etc/default/kelto-web" ] || fail "etc/default/kelto-web missing"
  loaded=$(cd "$work/elsewhere" && $emulator -E LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/kelto_web" 2>&1 || true)
  from_lib=yes
  for lib in libgnutls.so.30 libffi.so.8; do  # the one it links, and the farthest of its needs
    grep -qE "$lib => $prefix/bin/\.\./lib/kelto/$lib " <<<"$loaded" || from_lib=""
  done
  if grep -q "not found" <<<"$loaded" || [ -z "$from_lib" ]; then
    echo "$loaded" >&2
    fail "kelto_web does not find its libraries in the unpacked lib/kelto/"
  else
    pass "kelto_web loads GnuTLS and its libraries from the unpacked lib/kelto/"
  fi
  got=$(run kelto_web --listen 192.0.2.1:0 2>&1) || true
  if [[ "$got" == "kelto_web: cannot listen on 192.0.2.1:0: "* ]]; then
    pass "the unpacked kelto_web runs: $got"
  else
    fail "the unpacked kelto_web: $got"
  fi
fi

if [ $failures -gt 0 ]; then
  echo "package: $failures checks failed" >&2
  exit 1
fi
echo "package: all checks passed"
