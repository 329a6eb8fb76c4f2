#!/bin/sh
# Builds the Debian packages of the build folder BUILD with CPack's DEB generator into WORK,
# unpacks service-secret's into a scratch root with dpkg -x, and runs what it installed: the
# command's --version and man -l of its page. Checks what each package holds and what the command
# depends on: systemd, and the package of every shared library the unpacked command loads, so that
# a host that installs the package can run it. Prints "Skipped: " and why, which CTest reports as
# a skip, without dpkg-deb, dpkg-shlibdeps, readelf or man.
# Usage: deb_package_run.sh CPACK BUILD WORK VERSION
set -eu
cpack=$1 build=$2 work=$3 version=$4
for tool in dpkg-deb dpkg-shlibdeps readelf man; do
  if ! command -v "$tool" >/dev/null; then
    echo "Skipped: $tool is not installed (scripts/install-packages.sh dpkg-dev man-db installs it)"
    exit 0
  fi
done
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
tool="$work/service-secret_${version}_${arch}.deb"
dev="$work/libservice-dev_${version}_${arch}.deb"
[ -f "$tool" ] || fail "no $tool"
[ -f "$dev" ] || fail "no $dev"

[ "$(dpkg-deb -f "$tool" Package)" = service-secret ] || fail "the command's package is misnamed"
[ "$(dpkg-deb -f "$tool" Version)" = "$version" ] || fail "the command's package is not $version"
dpkg-deb -f "$tool" Depends | grep -q 'systemd (>= 250)' ||
  fail "service-secret does not depend on systemd, whose systemd-creds it runs"
[ "$(dpkg-deb -f "$dev" Package)" = libservice-dev ] || fail "the library's package is misnamed"

# What each holds: the command and its page in one, the library and its headers in the other.
dpkg-deb -c "$tool" | awk '{print $6}' >"$work/tool.files"
dpkg-deb -c "$dev" | awk '{print $6}' >"$work/dev.files"
for path in ./usr/bin/service-secret ./usr/share/man/man1/service-secret.1 \
            ./usr/share/doc/service-secret/LICENSE; do
  grep -qx "$path" "$work/tool.files" || fail "service-secret's package lacks $path"
done
! grep -q '^\./usr/include/\|\.a$' "$work/tool.files" || fail "service-secret's package holds the library"
for path in ./usr/include/service/version.hpp ./usr/include/service/security/secret_store.hpp \
            ./usr/lib/cmake/service/serviceConfig.cmake ./usr/lib/pkgconfig/service.pc; do
  grep -qx "$path" "$work/dev.files" || fail "libservice-dev lacks $path"
done
grep -q '/libservice\.\(a\|so\)' "$work/dev.files" || fail "libservice-dev lacks the library"
! grep -q 'bin/service-secret' "$work/dev.files" || fail "libservice-dev holds the command"

root="$work/root"
dpkg -x "$tool" "$root"
out=$("$root/usr/bin/service-secret" --version) || fail "the installed service-secret --version failed"
[ "$out" = "service-secret $version" ] || fail "the installed command says '$out'"

# Every library the command loads comes from a package it depends on, with the least version
# dpkg-shlibdeps found (CMake uses it when it finds it at configure time).
depends=$(dpkg-deb -f "$tool" Depends)
needed=$(readelf -d "$root/usr/bin/service-secret" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || fail "readelf finds no shared library that the installed command loads"
# ldconfig lives in /sbin, which a normal user's PATH may lack.
ldconfig=$(PATH="$PATH:/usr/sbin:/sbin" command -v ldconfig) || fail "there is no ldconfig"
for soname in $needed; do
  found=$("$ldconfig" -p | awk -v name="$soname" '$1 == name { print $NF }')
  owner=
  # Debian's merged /usr lists a library under /lib or /usr/lib, whichever its package names.
  for path in $found $(for f in $found; do readlink -f "$f"; done); do
    for spelling in "$path" "${path#/usr}" "/usr$path"; do
      owner=$(dpkg -S "$spelling" 2>/dev/null | sed -n "s/^\([^:]*\):$arch: .*/\1/p" | head -n 1)
      [ -z "$owner" ] || break 2
    done
  done
  [ -n "$owner" ] || fail "no package of this system holds $soname, which the command loads"
  # A library without a symbols file (a sanitizer's runtime) gets no version from dpkg-shlibdeps.
  printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$owner\( (>= .*\)\?$" ||
    fail "service-secret loads $soname but does not depend on $owner (Depends: $depends; was dpkg-shlibdeps found when the project was configured?)"
done
# The C library always has one: its version is what dpkg-shlibdeps read from the symbols used.
printf '%s\n' "$depends" | tr ',' '\n' | grep -q '^ *libc6 (>= ' ||
  fail "service-secret does not depend on a version of libc6 (Depends: $depends; was dpkg-shlibdeps found when the project was configured?)"
page=$(MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/service-secret.1" 2>"$work/man.err") ||
  fail "man -l of the installed page failed: $(cat "$work/man.err")"
printf '%s\n' "$page" | grep -q 'service-secret - provision the secrets' ||
  fail "man -l of the installed page does not show its NAME"
printf '%s\n' "$page" | grep -q 'EXIT STATUS' || fail "the installed page has no EXIT STATUS"
[ ! -s "$work/man.err" ] || fail "man -l warns: $(cat "$work/man.err")"
rm -rf "$work"
echo "service-secret_${version}_${arch}.deb and libservice-dev_${version}_${arch}.deb built; the installed command and page work"
