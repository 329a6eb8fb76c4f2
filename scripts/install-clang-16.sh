#!/usr/bin/env bash
# Installs Debian's clang-16 with libc++-16 (which, unlike GCC's library under clang, has
# <expected>), clang's runtime and clang-tidy-16, for the fuzz targets and the clang-tidy check.
# Does nothing when all five packages are present.
set -euo pipefail

packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev clang-tidy-16)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing ${missing[*]}"
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
