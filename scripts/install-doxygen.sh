#!/usr/bin/env bash
# Installs Debian's doxygen, for the docs target (the API reference). Does nothing when present.
set -euo pipefail
"$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" doxygen
