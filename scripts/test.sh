#!/usr/bin/env bash
# Runs the whole test suite against a build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d build ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build
ctest --test-dir build --output-on-failure -j2
