#!/usr/bin/env bash
# Runs one window test under a virtual X server, in a fresh working folder
# and home, with stand-ins for the desktop's helper programs first on PATH.
# Each records its arguments, one line per argument and an empty line after
# each call, in records/<name>:
#   zenity     the folder picker prints the folder named in pick.txt, the
#              save dialog the path named in save.txt (cancelled when empty);
#              while hold-dialog exists, any call stays up (its process id
#              in dialog.pid) until it is ended;
#   xdg-open   the default-application launcher;
#   dbus-send  the file manager's ShowItems call.
#
#   window_test_run.sh [--refresh-at-startup] [--pdf-library <libpdfium.so>] <test.py> <program>
#
# With a PDF library, the program runs from a folder of its own with the
# library beside it (where it looks for the library first).
# NIMBAT_WINDOW_TEST_KEEP=1 keeps the working folder and prints its path.
set -euo pipefail

startup=false
library=""
while [ $# -gt 2 ]; do
  case "$1" in
    --refresh-at-startup) startup=true; shift ;;
    --pdf-library) library="$(realpath "$2")"; shift 2 ;;
    *) echo "window test: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: $0 [--refresh-at-startup] [--pdf-library LIB] <test.py> <program>" >&2; exit 2; }
test_script="$(realpath "$1")"
program="$(realpath "$2")"
name="$(basename "$test_script" .py)"

work="$(mktemp -d)"
if [ -z "${NIMBAT_WINDOW_TEST_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "$name: working folder $work"; fi
mkdir -p "$work/home" "$work/run" "$work/bin" "$work/records"

for tool in xvfb-run xdotool xwd xclip python3; do
  command -v "$tool" >/dev/null || { echo "$name: $tool is not installed (scripts/install.sh)" >&2; exit 1; }
done

for standin in zenity xdg-open dbus-send; do
  cat >"$work/bin/$standin" <<STANDIN
#!/bin/sh
for arg in "\$@"; do printf '%s\n' "\$arg"; done >>"$work/records/$standin"
echo >>"$work/records/$standin"
STANDIN
  chmod +x "$work/bin/$standin"
done
cat >>"$work/bin/zenity" <<STANDIN
if [ -e "$work/hold-dialog" ]; then
  echo \$\$ >"$work/dialog.pid.part" && mv "$work/dialog.pid.part" "$work/dialog.pid"
  exec sleep 600
fi
case " \$* " in
  *" --save "*) answer="\$(cat "$work/save.txt" 2>/dev/null)" ;;
  *) answer="\$(cat "$work/pick.txt" 2>/dev/null)" ;;
esac
[ -n "\$answer" ] || exit 1
printf '%s\n' "\$answer"
STANDIN

if [ -n "$library" ]; then
  mkdir -p "$work/prog"
  # A hard link where the file system allows it: the program is large.
  ln "$program" "$work/prog/" 2>/dev/null || cp "$program" "$work/prog/"
  cp "$library" "$work/prog/libpdfium.so"
  program="$work/prog/$(basename "$program")"
fi

# Debug records: the tests read toasts, searches and watcher reports in the log.
cat >"$work/run/app_config.toml" <<CONFIG
[log]
level = "debug"
file = "nimbat.log"

[filter]
filter_dev_dir = false

[refresh]
startup = $startup
CONFIG

# The usual umask: what the program keeps private must be private by its
# own doing.
umask 022
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
  PATH="$work/bin:$PATH" PYTHONDONTWRITEBYTECODE=1 HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" \
  xvfb-run -a -s "-screen 0 1600x1000x24" python3 "$test_script" "$program" "$work"
