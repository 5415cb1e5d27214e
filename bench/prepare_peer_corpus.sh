#!/usr/bin/env bash
# Gathers a folder of real English text files for the whole-index comparison
# with the peer engines (../shared/peers/compare.sh):
#
#   bench/prepare_peer_corpus.sh OUT_DIR [MEGABYTES]
#
# The text is what this machine's Debian packages ship: every manual page of
# sections 1 to 8 rendered to plain text, and the change logs, READMEs and
# other text files under /usr/share/doc (compressed ones unpacked). It is cut
# into documents of 20 to 120 lines, one file each, until MEGABYTES (default
# 120) are written. Files that are not text, and lines that are not valid
# UTF-8, are left out. This script installs nothing; it needs man-db,
# groff-base and bsdextrautils (see prepare_bench_texts.sh).
set -euo pipefail

out_dir=${1:?usage: prepare_peer_corpus.sh OUT_DIR [MEGABYTES]}
target=$((${2:-120} * 1024 * 1024))
export LC_ALL=C.UTF-8 MANWIDTH=80
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out_dir"
mkdir -p "$out_dir"

# One stream of text: documentation first (fast to read), then manual pages
# rendered in parallel batches until there is enough.
{
  find /usr/share/doc -type f \( -name '*.gz' -o -name 'README*' -o -name '*.txt' -o -name 'NEWS*' \
    -o -name 'changelog*' -o -name 'copyright' \) | sort | while read -r f; do
    case "$f" in
      *.gz) zcat -- "$f" 2>/dev/null || true ;;
      *) cat -- "$f" ;;
    esac
  done
  find /usr/share/man/man[1-8] -type f -name '*.gz' | sort |
    xargs -P "$(nproc)" -n 50 sh -c 'for p; do timeout 30 man -E UTF-8 -l "$p" 2>/dev/null | col -bx; done' sh
} | iconv -f UTF-8 -t UTF-8 -c | grep -a -v -P '[\x00-\x08\x0e-\x1f]' >"$work/all.txt" || true

# Cut into documents of 20 to 120 lines (a fixed sequence of lengths, so the
# same machine always gives the same corpus).
awk -v out="$out_dir" -v target="$target" '
  BEGIN { n = 0; len = 20; lines = 0; bytes = 0; doc = sprintf("%s/%06d.txt", out, n) }
  {
    print > doc; lines++; bytes += length($0) + 1
    if (lines >= len) {
      close(doc); n++; lines = 0; len = 20 + (n * 37) % 101
      if (bytes >= target) exit
      doc = sprintf("%s/%06d.txt", out, n)
    }
  }' "$work/all.txt"

echo "$out_dir: $(find "$out_dir" -type f | wc -l) files, $(du -sm "$out_dir" | cut -f1) MB"
