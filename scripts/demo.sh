#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds both programs,
# starts the local sandbox service on a free port with a fresh key, runs a
# scripted assistant session through zuzizuruve-rov over stdio (printing
# every call and its result), and stops the service again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build --target zuzizuruve-rov dororudazov-local

data="$(mktemp -d -t dororudazov-demo-XXXXXX)"
key="demo-$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT

# The service prints "dororudazov-local listening on http://…" first.
mkfifo "$data/ready"
./build/dororudazov-local -listen 127.0.0.1:0 -data "$data/service" -key "$key" >"$data/ready" 2>"$data/service.log" &
service_pid=$!
if ! read -r -t 30 first_line <"$data/ready"; then
  echo "the local service did not start:" >&2
  cat "$data/service.log" >&2
  exit 1
fi
url="${first_line##* }"
echo "Local sandbox service at $url (log: $data/service.log)"
echo

ZOROZAVODO_URL="$url" ZOROZAVODO_API_KEY="$key" python3 scripts/demo_session.py ./build/zuzizuruve-rov
