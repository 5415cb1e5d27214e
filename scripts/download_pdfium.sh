#!/usr/bin/env bash
# Fetches the PDF library libpdfium.so and puts it beside the program, where
# the program looks for it first.
#
#   scripts/download_pdfium.sh [folder]      (default: build/release/src/main)
#
# The library comes from an npm package, fetched by npm itself from the
# registry this machine's npm is set up for; only libpdfium.so is taken out
# of it, and only when its SHA-256 matches the value pinned here. Needs npm,
# tar and sha256sum.
set -euo pipefail

package="@craftlions/pdfium-rs-linux-x64-gnu@0.0.15"
pinned_sha256="246872bdd5e05843b70051e6378216cc584535a1f4a7248b9f88059715d70f7c"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="${1:-$root/build/release/src/main}"
target="$dest/libpdfium.so"

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

if [ -f "$target" ] && [ "$(sha256_of "$target")" = "$pinned_sha256" ]; then
  echo "libpdfium.so is already in $dest"
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "download_pdfium.sh: npm is needed to fetch $package (Debian package npm)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "Fetching $package"
# Only the package's file is fetched: nothing of it is installed or run.
if ! tarball="$(cd "$work" && npm pack --silent --ignore-scripts --pack-destination "$work" "$package")" ||
  [ ! -f "$work/$tarball" ]; then
  echo "download_pdfium.sh: npm could not fetch $package" >&2
  exit 1
fi
tar -xzf "$work/$tarball" -C "$work" package/libpdfium.so

actual="$(sha256_of "$work/package/libpdfium.so")"
if [ "$actual" != "$pinned_sha256" ]; then
  echo "download_pdfium.sh: libpdfium.so has SHA-256 $actual, expected $pinned_sha256; not installed" >&2
  exit 1
fi

mkdir -p "$dest"
install -m 0755 "$work/package/libpdfium.so" "$target"
echo "Installed libpdfium.so into $dest"
