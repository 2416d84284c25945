#!/usr/bin/env bash
# Installs the Debian packages the build needs, and those named as arguments
# (what one make target alone uses), and nothing when they are all there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libexpected-dev libicu-dev libyaml-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  python3 python3-dev python3-venv python3-pytest python3-yaml python3-ruamel.yaml
  "$@"
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
