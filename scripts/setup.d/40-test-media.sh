#!/usr/bin/env bash
# Test media for the face models, taken from Debian packages that are downloaded and unpacked, never
# installed: grace_hopper.jpg (python-matplotlib-data), astronaut.png (python3-skimage), Megamind.avi and
# vtest.avi (opencv-doc). Only those files land in .media/.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

# file, package, path inside the package, sha256 of the file
MEDIA=(
  "grace_hopper.jpg python-matplotlib-data ./usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg a8ca6d734765703b09728ab47fe59f473d93ae3967fc24c7c0288c3c7adb7130"
  "astronaut.png python3-skimage ./usr/lib/python3/dist-packages/skimage/data/astronaut.png 88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5"
  "Megamind.avi opencv-doc ./usr/share/doc/opencv-doc/examples/data/Megamind.avi 0057387cb7e75c8fd1663b62cfdc51fa53f527795d0fe3c1fea2fd159d3130b5"
  "vtest.avi opencv-doc ./usr/share/doc/opencv-doc/examples/data/vtest.avi 45cddc9490be69345cbdab64ca583be65987e864ca408038e648db99e10516cf"
)

have() { [ -f "$QUORVEL_MEDIA/$1" ] && [ "$(sha256sum "$QUORVEL_MEDIA/$1" | cut -d' ' -f1)" = "$2" ]; }

DEBS="$QUORVEL_DEPS/media-debs"
mkdir -p "$QUORVEL_MEDIA" "$DEBS"
for entry in "${MEDIA[@]}"; do
  read -r name package path sha <<<"$entry"
  have "$name" "$sha" && continue
  deb=$(ls "$DEBS/${package}"_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    say "downloading Debian package $package for $name"
    # apt's sandbox user cannot write into root's tree; download in a world-writable scratch folder.
    scratch=$(mktemp -d)
    chmod 777 "$scratch"
    (cd "$scratch" && apt-get download -q "$package" >/dev/null 2>&1) \
      || (as_root apt-get update -qq && cd "$scratch" && apt-get download -q "$package" >/dev/null 2>&1) \
      || die "apt-get download $package failed"
    mv "$scratch"/*.deb "$DEBS/" && rm -rf "$scratch"
    deb=$(ls "$DEBS/${package}"_*.deb | head -n1)
  fi
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "$path" >"$QUORVEL_MEDIA/$name.tmp" \
    || die "cannot unpack $path from $deb"
  verify_sha256 "$QUORVEL_MEDIA/$name.tmp" "$sha"
  mv "$QUORVEL_MEDIA/$name.tmp" "$QUORVEL_MEDIA/$name"
done
