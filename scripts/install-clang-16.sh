#!/usr/bin/env bash
# Installs Debian's clang-16 with libc++-16 (which, unlike GCC's library under clang, has
# <expected>), clang's runtime, and clang-tidy-16 and clang-format-16, for the fuzz targets and
# the static checks. Does nothing when all are present.
set -euo pipefail
"$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" clang-16 libc++-16-dev libc++abi-16-dev \
  libclang-rt-16-dev clang-tidy-16 clang-format-16
