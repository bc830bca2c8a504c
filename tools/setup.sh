#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, as root.
# Idempotent and quiet: prints nothing when all is already in place.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libsqlite3-dev libzstd-dev libxxhash-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libsodium-dev
  libbrotli-dev libfmt-dev libasio-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld
  xvfb xauth webkit2gtk-driver dbus-x11 at-spi2-core x11-utils
  zstd xxhash jq sqlite3 brotli curl python3 nginx casync e2fsprogs
  python3-numpy python3-pil python3-cairo fonts-linuxlibertine
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node and npm may come from outside Debian's packages on some images; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
  rm -f "$log"
fi

install_npm() { # dir
  local dir=$1
  [[ -f $dir/package-lock.json ]] || return 0
  if [[ ! -d $dir/node_modules || $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || { echo "npm ci failed in $dir" >&2; exit 1; }
  fi
}
install_npm "$here/ui"
install_npm "$here/tests/e2e"
