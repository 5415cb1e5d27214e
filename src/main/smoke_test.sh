#!/usr/bin/env bash
# Starts the program under a virtual X server, in a fresh working folder and
# home, lets it draw a few frames and close, and checks what it leaves:
# exit status 0, the window's Chinese title and size, the default
# configuration, the three storage entries, one warning for the missing PDF
# library, no crash report, and a last frame that is not blank.
#
#   smoke_test.sh <program built with the smoke-test hooks>
set -euo pipefail

program="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
cd "$work/run"

fail() {
  echo "smoke test: $*" >&2
  for f in stdout.txt stderr.txt logs/*; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

command -v xvfb-run >/dev/null || fail "xvfb-run is not installed (package xvfb)"

status=0
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  NIMBAT_SMOKE_FRAMES=5 NIMBAT_SMOKE_SCREENSHOT="$work/run/screen.png" NIMBAT_SMOKE_WINDOW_REPORT="$work/run/window.txt" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$program" >stdout.txt 2>stderr.txt || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"

[ "$(cat window.txt)" = "$(printf 'Nimbat-AI 文件索引与搜索系统\n1280x800')" ] || fail "window: $(cat window.txt)"
grep -qx "Created default configuration file: app_config.toml" stdout.txt || fail "no default configuration line"
[ -f app_config.toml ] || fail "app_config.toml not created"
[ ! -e logs/crash.log ] || fail "a crash report was written"

storage="$work/home/.config/Nimbat-AI/app.json"
[ -f "$storage" ] || fail "no toolkit storage at $storage"
grep -qF '"theme_mode": "Light"' "$storage" || fail "theme_mode missing: $(cat "$storage")"
grep -qF '"search_history": "[]"' "$storage" || fail "search_history missing: $(cat "$storage")"
grep -qF '"app_settings": "(theme:Light,page_size:200,log_level:\"info\",lang:Zh,filename_only:false,detail_view:Snippets)"' \
  "$storage" || fail "app_settings missing: $(cat "$storage")"

logs=(logs/nimbat.log.*)
[ -f "${logs[0]}" ] || fail "no daily log file"
warnings="$(cat logs/nimbat.log.* | grep -c '^[0-9-]* [0-9:.]*  WARN ' || true)"
[ "$warnings" -eq 1 ] || fail "expected one warning, found $warnings"
grep -q '  WARN nimbat_search: 未找到 libpdfium.so（' logs/nimbat.log.* || fail "no missing-library warning"
[ -d "$work/home/.local/share/Korvane" ] || fail "no data directory"

# The last frame: 1280 x 800, not one flat colour.
python3 - "$work/run/screen.png" <<'PY' || fail "screenshot check failed"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (1280, 800), (width, height)
pos, idat = 8, b""
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    if kind == b"IDAT":
        idat += data[pos + 8:pos + 8 + length]
    pos += 12 + length
raw = zlib.decompress(idat)
assert len(set(raw[i:i + 4] for i in range(1, len(raw), 4))) > 2
PY

echo "smoke test: ok"
