#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
# Safe to run again; needs root (or sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config git
  libboost-json1.81-dev      # JSON parser and DOM
  libcurl4-openssl-dev       # HTTP client
  libcpp-httplib-dev         # HTTP server: local service and test fakes
  libgtest-dev               # tests
  bubblewrap                 # sandbox isolation in the local service
  curl python3               # the demo script
  clang libclang-rt-14-dev   # fuzz.sh and sanitize.sh: libFuzzer and the sanitizer runtimes
  ccache                     # rebuilds (CMake uses it when present)
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The real-client tests (tests/sdk) pin their npm packages in a lock file.
if command -v npm >/dev/null; then
  here="$(cd "$(dirname "$0")/.." && pwd)"
  if [ ! -d "$here/tests/sdk/node_modules/@modelcontextprotocol/sdk" ]; then
    npm ci --prefix "$here/tests/sdk" --no-audit --no-fund
  fi
else
  echo "npm not found: the SDK, Inspector and conformance tests will be skipped" >&2
fi
