#!/usr/bin/env bash
# Installs Debian's MinGW-w64 cross compiler for 64-bit Windows (the POSIX-threads flavour, whose
# libstdc++ has std::thread) and Wine with its 64-bit loader, for the windows preset. Does nothing
# when all are present.
set -euo pipefail
"$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" g++-mingw-w64-x86-64-posix wine wine64
