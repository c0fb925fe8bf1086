#!/usr/bin/env bash
# Configures and builds everything into build/ (the page into dist/index.html on the way).
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache comes with the test tools; where it is, a rebuild of unchanged sources is a lookup.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"$(nproc)"
