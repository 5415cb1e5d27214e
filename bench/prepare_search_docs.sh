#!/usr/bin/env bash
# Makes bench/data/search_large: 220 text files of about 1 MiB each, for
# bench_search's page of 200 hits over large documents. Each file holds
# half a MiB of the Chinese manual pages and half a MiB of the English ones
# rendered by prepare_bench_texts.sh, each part starting at another line, so
# that common words occur in every file at different places.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zh="$here/data/zh.txt"
en="$here/data/en.txt"
out="$here/data/search_large"
files=220
part_bytes=$((512 * 1024))

for text in "$zh" "$en"; do
  if [ ! -s "$text" ]; then
    echo "Missing $text: run bench/prepare_bench_texts.sh first." >&2
    exit 1
  fi
done

# Prints whole lines of $1 from line $2 on (wrapping to the top) until
# $part_bytes bytes are out.
part() {
  LC_ALL=C awk -v start="$2" -v want="$part_bytes" '
    { line[NR] = $0 }
    END {
      n = NR; got = 0; i = (start % n) + 1
      while (got < want) { print line[i]; got += length(line[i]) + 1; i = i % n + 1 }
    }' "$1"
}

rm -rf "$out.tmp"
mkdir -p "$out.tmp"
zh_lines=$(wc -l <"$zh")
en_lines=$(wc -l <"$en")
for ((i = 0; i < files; i++)); do
  name=$(printf 'doc-%03d.txt' "$i")
  { part "$zh" $((i * zh_lines / files)); part "$en" $((i * en_lines / files)); } >"$out.tmp/$name"
done
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out: $files files, $(du -sb "$out" | cut -f1) bytes"
