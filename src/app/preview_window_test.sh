#!/usr/bin/env bash
# Runs preview_window_test.py under a virtual X server, in a fresh working
# folder and home. The program runs from a folder of its own with the
# stand-in PDF library beside it (where it looks for the library first).
#
#   preview_window_test.sh <program built with the smoke-test hooks> <stand-in libpdfium.so>
set -euo pipefail

program="$(realpath "$1")"
library="$(realpath "$2")"
here="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
work="$(mktemp -d)"
keep="${NIMBAT_WINDOW_TEST_KEEP:-}"
if [ -z "$keep" ]; then trap 'rm -rf "$work"' EXIT; else echo "preview window test: working folder $work"; fi
mkdir -p "$work/home" "$work/run" "$work/prog" "$work/docs"

for tool in xvfb-run xdotool xwd xclip python3; do
  command -v "$tool" >/dev/null || { echo "preview window test: $tool is not installed (scripts/install.sh)" >&2; exit 1; }
done

# A hard link where the file system allows it: the program is large.
ln "$program" "$work/prog/" 2>/dev/null || cp "$program" "$work/prog/"
cp "$library" "$work/prog/libpdfium.so"

cat >"$work/run/app_config.toml" <<'CONFIG'
[log]
level = "debug"
file = "nimbat.log"

[filter]
filter_dev_dir = false

[refresh]
startup = false
CONFIG

env -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  xvfb-run -a -s "-screen 0 1600x1000x24" python3 "$here/preview_window_test.py" "$work/prog/$(basename "$program")" "$work"
