#!/usr/bin/env bash
# Installs what building, testing and running the application need on a
# fresh Debian 12 machine. Safe to run again: it only installs what is missing.
#
#   scripts/install.sh           install
#   scripts/install.sh --list    print the packages, one a line, and stop
#
# In CI (CI=true) the PDF library is fetched too, and a failed fetch fails.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config mold
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzstd-dev liblz4-dev
  python3 python3-jieba
  libicu-dev libstemmer-dev
  libuchardet-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libarchive-dev libbz2-dev liblzma-dev
  libsdl2-dev libimgui-dev libstb-dev libgl-dev libopengl-dev libgl1-mesa-dri mesa-utils libfmt-dev libtomlplusplus-dev
  fonts-noto-cjk fonts-wqy-microhei fonts-symbola fonts-dejavu-core xvfb xauth xdotool x11-apps xclip
  # Programs the application starts: the folder picker and save dialog, the
  # default-application launcher and the file manager's "show item" call.
  zenity xdg-utils dbus-bin
  # scripts/download_pdfium.sh checks the PDF library's package with them.
  ca-certificates
)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The PDF library comes in an npm package, which its own client fetches from
# the registry the machine is set up for. A Node.js that brings its own npm
# conflicts with Debian's, so Debian's comes only where there is none.
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The PDF library beside the release program (PDF text and previews), where
# the tests that need the real library look for it too. Outside CI a failed
# fetch is not fatal: without it the program runs without PDF support.
if ! bash "$(dirname "${BASH_SOURCE[0]}")/download_pdfium.sh"; then
  if [ "${CI:-}" = "true" ]; then
    echo "install.sh: fetching the PDF library failed; CI runs the PDF tests against it (scripts/download_pdfium.sh)" >&2
    exit 1
  fi
  echo "install.sh: the PDF library was not installed; see scripts/download_pdfium.sh" >&2
fi
