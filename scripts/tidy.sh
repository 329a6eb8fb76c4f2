#!/usr/bin/env bash
# Runs clang-tidy-16 (.clang-tidy) over the project's own sources, through the compile database of
# a clang-16/libc++ configure: clang with GCC's library has no <expected>. Installs clang-16 and
# clang-tidy-16 when absent. Any finding fails the script.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-clang-16.sh
cmake --preset tidy --fresh > /dev/null
# Nothing is linked with libc++ here; only the headers generated from test sources are needed.
cmake --build --preset tidy --target \
  crates/service/tests/generated/credential_config_tests_source.hpp \
  crates/service/tests/generated/registry_fixture_source.hpp
mapfile -t sources < <(git ls-files 'crates/service/*.cpp')
run-clang-tidy-16 -quiet -p build/tidy "${sources[@]/#/$PWD/}"
