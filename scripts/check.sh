#!/usr/bin/env bash
# The quick everyday check before a commit: the format, shellcheck, the debug build, clang-tidy on
# the sources changed since REF (default: origin/main, else the last commit), and the unit and
# integration tests. scripts/test.sh stays the full matrix that CI runs.
# Usage: scripts/check.sh [REF]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/format.sh --check
shellcheck scripts/*.sh .ci/run tests/package/*.sh
echo "shellcheck: limpo"
scripts/build.sh debug
scripts/lint.sh --changed ${1:+"$1"}
scripts/with-keyring.sh ctest --preset debug -L 'unit|integration' -j "$(nproc)"
