#!/usr/bin/env bash
# Debian packages from scripts/packages.txt.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^\s*$/d' "$QUORVEL_ROOT/scripts/packages.txt" | tr -s ' \t' '\n' | sed '/^$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0
say "installing ${#missing[@]} Debian packages: ${missing[*]}"
as_root apt-get update -qq || die "apt-get update failed"
for p in "${missing[@]}"; do
  apt-cache show "$p" >/dev/null 2>&1 || die "Debian package not found: $p"
done
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
  || die "apt-get install failed for: ${missing[*]}"
