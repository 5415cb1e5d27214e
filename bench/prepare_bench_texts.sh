#!/usr/bin/env bash
# Renders manual pages into plain-text corpora for the tokenizer benchmarks:
#   bench/data/zh.txt  every simplified-Chinese page of manpages-zh
#   bench/data/en.txt  about 8 MB of English pages of section 1 (which pages
#                      depends on the packages installed)
# bench_tokenizer reads them unless BENCH_TEXT_ZH / BENCH_TEXT_EN name other
# files. This script installs nothing; it says what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out_dir="$here/data"
zh_pages=/usr/share/man/zh_CN
en_pages=/usr/share/man/man1
en_target_bytes=$((8 * 1024 * 1024))

missing=()
command -v man >/dev/null 2>&1 || missing+=(man-db)
command -v groff >/dev/null 2>&1 || missing+=(groff-base)
command -v col >/dev/null 2>&1 || missing+=(bsdextrautils)
command -v timeout >/dev/null 2>&1 || missing+=(coreutils)
[ -d "$zh_pages" ] || missing+=(manpages-zh)
if ((${#missing[@]})); then
  echo "Missing: install the Debian packages ${missing[*]}, e.g." >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

# Fixed locale and width, so the same pages always render to the same text.
export LC_ALL=C.UTF-8 MANWIDTH=80
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Renders the pages listed on stdin in parallel, then joins them in list order.
# A few pages send troff into an endless loop; they are cut off and left out.
render() {
  local list="$work/list" n
  cat >"$list"
  n=$(wc -l <"$list")
  ((n > 0)) || return 0
  nl -ba -w8 -nrz -s' ' "$list" | xargs -P "$jobs" -L 1 sh -c \
    'timeout 30 man -E UTF-8 -l "$1" >"'"$work"'/raw.$0" 2>/dev/null &&
       col -bx <"'"$work"'/raw.$0" >"'"$work"'/page.$0" || : >"'"$work"'/page.$0"
     rm -f "'"$work"'/raw.$0"'
  for i in $(seq -f '%08g' 1 "$n"); do cat "$work/page.$i"; done
  rm -f "$work"/page.*
}

mkdir -p "$out_dir"

find "$zh_pages" -type f -name '*.gz' | sort | render >"$out_dir/zh.txt.tmp"
mv "$out_dir/zh.txt.tmp" "$out_dir/zh.txt"
echo "$out_dir/zh.txt: $(wc -c <"$out_dir/zh.txt") bytes"

# Section 1 holds thousands of pages; render them in batches until the text
# is large enough.
: >"$out_dir/en.txt.tmp"
find "$en_pages" -maxdepth 1 -type f -name '*.gz' | sort >"$work/en_all"
start=1
batch=200
total=$(wc -l <"$work/en_all")
while ((start <= total)) && (($(wc -c <"$out_dir/en.txt.tmp") < en_target_bytes)); do
  sed -n "${start},$((start + batch - 1))p" "$work/en_all" | render >>"$out_dir/en.txt.tmp"
  start=$((start + batch))
done
mv "$out_dir/en.txt.tmp" "$out_dir/en.txt"
echo "$out_dir/en.txt: $(wc -c <"$out_dir/en.txt") bytes"
