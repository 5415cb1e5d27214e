#!/usr/bin/env bash
# Runs search_window_test.py under a virtual X server, in a fresh working
# folder and home, with stand-ins for the desktop's helper programs first on
# PATH. Each records its arguments, one line per argument and an empty line
# after each call, in records/<name>:
#   zenity     the folder picker prints the folder named in pick.txt, the
#              save dialog the path named in save.txt (cancelled when empty);
#   xdg-open   the default-application launcher;
#   dbus-send  the file manager's ShowItems call (answers as a file manager
#              would).
#
#   search_window_test.sh <program built with the smoke-test hooks>
set -euo pipefail

program="$(realpath "$1")"
here="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
work="$(mktemp -d)"
keep="${NIMBAT_WINDOW_TEST_KEEP:-}"
if [ -z "$keep" ]; then trap 'rm -rf "$work"' EXIT; else echo "search window test: working folder $work"; fi
mkdir -p "$work/home" "$work/run" "$work/bin" "$work/records"

for tool in xvfb-run xdotool xwd python3; do
  command -v "$tool" >/dev/null || { echo "search window test: $tool is not installed (scripts/install.sh)" >&2; exit 1; }
done

for name in zenity xdg-open dbus-send; do
  cat >"$work/bin/$name" <<STANDIN
#!/bin/sh
for arg in "\$@"; do printf '%s\n' "\$arg"; done >>"$work/records/$name"
echo >>"$work/records/$name"
STANDIN
  chmod +x "$work/bin/$name"
done
cat >>"$work/bin/zenity" <<STANDIN
case " \$* " in
  *" --save "*) answer="\$(cat "$work/save.txt" 2>/dev/null)" ;;
  *) answer="\$(cat "$work/pick.txt" 2>/dev/null)" ;;
esac
[ -n "\$answer" ] || exit 1
printf '%s\n' "\$answer"
STANDIN

# Debug records: the toasts' texts are checked in the log.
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
  PATH="$work/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" \
  xvfb-run -a -s "-screen 0 1600x1000x24" python3 "$here/search_window_test.py" "$program" "$work"
