#!/usr/bin/env bash
# The application's full build of a folder of documents beside the peer
# engines of ../shared/peers (SQLite FTS5, Lucene++, Xapian), in one run.
#
#   bench/compare_app_index.sh [DOCS] [PEERS_DIR]
#
# DOCS: the documents (default bench/data/app_docs, made by
# prepare_app_index_docs.sh). PEERS_DIR: the peer programs' sources (default
# ../shared/peers beside the repository). Runs, in order:
#   1. bench_app_index DOCS (extraction and indexing, the application's
#      settings), three times; the median run is shown;
#   2. the documents to text with Debian's converters, one process per file,
#      once on one process at a time and once on every processor:
#      pdftotext (poppler-utils), docx2txt, xlsx2csv -a, the slide XML of
#      PowerPoint files through unzip and sed (Debian has no PowerPoint
#      converter), and .txt/.md/.html copied as they are;
#   3. bench_app_index over that text (indexing alone), and each peer
#      program indexing it (THREADS, default 4, where the peer takes a
#      thread count).
# Prints a Markdown table: wall seconds, index size and peak memory.
# Needs: a bench build (cmake --workflow --preset bench), libpdfium.so beside
# bench_app_index, and the converters and peer packages named above and in
# PEERS_DIR/README.md.
#
#   bench/compare_app_index.sh --recoll [DOCS] [ROUNDS]
#
# instead puts the full build beside Debian's desktop search indexer
# `recollindex` (package recoll, with its default settings and filters) on
# the same folder: ROUNDS (default 5) rounds, each running both from
# scratch one right after the other, alternating which goes first. Prints
# each round's wall seconds, peak memory and ratio, the load average before
# each round, and the median ratio.
set -euo pipefail

if [ "${1:-}" = "--recoll" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  root=$(cd "$here/.." && pwd)
  docs=$(cd "${2:-$here/data/app_docs}" && pwd)
  rounds=${3:-5}
  bench="$root/build/bench/bench/bench_app_index"
  [ -x "$bench" ] || { echo "compare_app_index.sh: $bench missing; cmake --workflow --preset bench" >&2; exit 1; }
  for tool in recollindex /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "compare_app_index.sh: $tool missing (Debian: recoll, time)" >&2; exit 1; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  find "$docs" -type f -print0 | xargs -0 cat >/dev/null  # the page cache warm for both
  ours() {
    rm -rf "$work/ours"
    "$bench" "$docs" "$work/ours" >"$work/ours.json"
    python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['wall_s'], d['peak_rss_mb'], d['pdf_helper_peak_rss_mb'])" \
      "$work/ours.json"
  }
  recoll() {
    rm -rf "$work/recoll"
    mkdir -p "$work/recoll"
    printf 'topdirs = %s\n' "$docs" >"$work/recoll/recoll.conf"
    # Its filters are Python scripts for Debian's own interpreter (which has
    # its modules), whatever else PATH offers first.
    PATH=/usr/bin:/bin /usr/bin/time -f '%e %M' -o "$work/recoll.time" recollindex -c "$work/recoll" -z \
      >/dev/null 2>&1
    read -r secs kb <"$work/recoll.time"
    echo "$secs $(echo "scale=1; $kb / 1024" | bc)"
  }
  echo "documents: $docs ($(find "$docs" -type f | wc -l) files, $(du -sm "$docs" | cut -f1) MiB)"
  echo
  echo "| round | load average | bench_app_index s | peak MiB (+ per PDF helper) | recollindex s | peak MiB | ratio |"
  echo "|---:|---|---:|---:|---:|---:|---:|"
  ratios=()
  for ((round = 1; round <= rounds; round++)); do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    if ((round % 2)); then
      read -r our_s our_mb helper_mb < <(ours)
      read -r peer_s peer_mb < <(recoll)
    else
      read -r peer_s peer_mb < <(recoll)
      read -r our_s our_mb helper_mb < <(ours)
    fi
    ratio=$(echo "scale=3; $our_s / $peer_s" | bc)
    ratios+=("$ratio")
    echo "| $round | $load | $our_s | $our_mb (+ $helper_mb) | $peer_s | $peer_mb | $ratio |"
  done
  echo
  echo "median ratio: $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")"
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
docs=$(cd "${1:-$here/data/app_docs}" && pwd)
peers=$(cd "${2:-$root/../shared/peers}" && pwd)
threads=${THREADS:-4}
bench="$root/build/bench/bench/bench_app_index"
[ -x "$bench" ] || { echo "compare_app_index.sh: $bench missing; cmake --workflow --preset bench" >&2; exit 1; }
for tool in pdftotext docx2txt xlsx2csv unzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare_app_index.sh: $tool missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make -s -C "$peers" BIN="$work/bin" >/dev/null
find "$docs" -type f -print0 | xargs -0 cat >/dev/null  # the page cache warm for everyone

rows=()
row() { rows+=("$(printf '| %s | %s | %s | %s | %s |' "$@")"); }
mib() { echo "scale=1; $1 / 1048576" | bc; }

# 1. Ours, three runs.
for i in 1 2 3; do "$bench" "$docs" "$work/ours" >"$work/ours.$i.json"; done
median=$(for i in 1 2 3; do python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['wall_s'], sys.argv[1])" \
  "$work/ours.$i.json"; done | sort -n | sed -n 2p | cut -d' ' -f2)
read -r wall index_bytes peak helper text_bytes files rate < <(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); \
print(d['wall_s'], d['index_bytes'], d['peak_rss_mb'], d['pdf_helper_peak_rss_mb'], d['text_bytes'], d['files'], d['mb_per_s'])" \
  "$median")
row "bench_app_index (extraction + indexing)" "$wall" "$(mib "$index_bytes")" "$peak (+ $helper per PDF helper)" \
  "$files files, $rate MB/s, $text_bytes bytes of text; median of 3"
cp "$median" "$work/ours.json"
"$bench" "$docs" "$work/ours" --pdf-in-process >"$work/ours.inprocess.json"
read -r wall index_bytes peak < <(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); \
print(d['wall_s'], d['index_bytes'], d['peak_rss_mb'])" "$work/ours.inprocess.json")
row "bench_app_index --pdf-in-process" "$wall" "$(mib "$index_bytes")" "$peak" "PDFs one library call at a time"

# 2. The converters.
cat >"$work/convert.sh" <<'SH'
#!/usr/bin/env bash
# convert.sh DOCS OUT FILE: the text of DOCS/FILE into OUT/FILE.txt
set -u
in="$1/$3"; out="$2/$3.txt"
mkdir -p "$(dirname "$out")"
case "${3,,}" in
  *.pdf) pdftotext -q -enc UTF-8 "$in" "$out" ;;
  *.docx) docx2txt "$in" "$out" ;;
  *.xlsx) xlsx2csv -a "$in" >"$out" 2>/dev/null ;;
  *.pptx) unzip -p "$in" 'ppt/slides/slide*.xml' 2>/dev/null | sed -e 's/<[^>]*>/ /g' >"$out" ;;
  *) cp "$in" "$out" ;;
esac
exit 0
SH
chmod +x "$work/convert.sh"
(cd "$docs" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
for jobs in 1 "$(nproc)"; do
  rm -rf "$work/text"
  /usr/bin/time -f '%e %M' -o "$work/convert.time" \
    xargs -d '\n' -P "$jobs" -n 1 "$work/convert.sh" "$docs" "$work/text" <"$work/files"
  read -r secs _ <"$work/convert.time"
  row "converters to text, $jobs at a time" "$secs" "" "" "$(du -sb "$work/text" | cut -f1) bytes of text"
  eval "convert_$jobs=$secs"
done

# 3. Ours and the peers over that text: indexing alone.
"$bench" "$work/text" "$work/ours_text" >"$work/ours.text.json"
read -r wall index_bytes peak < <(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); \
print(d['wall_s'], d['index_bytes'], d['peak_rss_mb'])" "$work/ours.text.json")
row "bench_app_index over that text" "$wall" "$(mib "$index_bytes")" "$peak" \
  "indexing alone; content stored, Chinese segmented"
for peer in fts5 lucene xapian; do
  args=()
  [ "$peer" = fts5 ] || args=("$threads")
  rm -rf "$work/idx"
  /usr/bin/time -f '%e %M' -o "$work/$peer.time" "$work/bin/${peer}_bench" index "$work/text" "$work/idx" "${args[@]}" \
    >"$work/$peer.out"
  read -r secs rss <"$work/$peer.time"
  row "$peer index of the text (threads ${args[*]:-1})" "$secs" "$(mib "$(du -sb "$work/idx" | cut -f1)")" \
    "$(echo "scale=1; $rss / 1024" | bc)" "$(grep -o 'docs=[0-9]*' "$work/$peer.out"); converters + index: \
$(echo "$convert_1 + $secs" | bc) s one at a time, $(echo "$(eval echo "\$convert_$(nproc)") + $secs" | bc) s on every processor"
done

echo "documents: $docs ($(find "$docs" -type f | wc -l) files, $(mib "$(du -sb "$docs" | cut -f1)") MiB); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| run | wall s | index MiB | peak MiB | notes |"
echo "|---|---:|---:|---:|---|"
printf '%s\n' "${rows[@]}"
