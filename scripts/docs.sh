#!/usr/bin/env bash
# Builds the API reference (the libservice_docs target) into build/default/docs/html, installing doxygen
# when absent. Any doxygen warning, an undocumented public name among them, fails the script.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-doxygen.sh
cmake --preset default > /dev/null
cmake --build --preset docs
