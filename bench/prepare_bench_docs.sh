#!/usr/bin/env bash
# Makes the documents of bench_extract in bench/data/docs from the texts of
# prepare_bench_texts.sh (bench/data/en.txt, bench/data/zh.txt; run it first):
# the texts are cut into pieces of about 256 KB (English) and 64 KB (Chinese),
# and every piece is written as .txt, .md and .html and, by LibreOffice
# (tests/make_real_documents.sh), as .docx, .pdf, .pptx and .xlsx; the PDF
# files that Debian packages ship under /usr/share/doc are added. Needs the
# LibreOffice packages named there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
data="$here/data"
out="$data/docs"
for f in en.txt zh.txt; do
  [ -f "$data/$f" ] || { echo "prepare_bench_docs.sh: $data/$f missing; run bench/prepare_bench_texts.sh" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source" "$out"

python3 - "$data" "$work/source" "$out" <<'PY'
import html, pathlib, sys
data, source, out = map(pathlib.Path, sys.argv[1:])
for lang, size, count in (("en", 256 * 1024, 8), ("zh", 64 * 1024, 3)):
    text = (data / f"{lang}.txt").read_text(encoding="utf-8")
    pieces, start = [], 0
    while start < len(text) and len(pieces) < count:
        end = text.find("\n\n", start + size)
        end = len(text) if end < 0 else end
        pieces.append(text[start:end])
        start = end + 2
    for i, piece in enumerate(pieces, start=1):
        name = f"{lang}{i}"
        (source / f"{name}.txt").write_text(piece, encoding="utf-8")
        (out / f"{name}.txt").write_text(piece, encoding="utf-8")
        blocks = [b for b in piece.split("\n\n") if b.strip()]
        (out / f"{name}.md").write_text("\n\n".join(
            ("# " + b.strip()) if len(b) < 40 else b for b in blocks) + "\n", encoding="utf-8")
        (out / f"{name}.html").write_text(
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + name + "</title></head><body>\n" +
            "\n".join(f"<p>{html.escape(b)}</p>" for b in blocks) + "\n</body></html>\n", encoding="utf-8")
PY

bash "$here/../tests/make_real_documents.sh" "$work/source" "$out" >/dev/null
# PDFs that other tools made (TeX and friends), where Debian packages ship some.
find /usr/share/doc -name '*.pdf' -size -20M -exec cp {} "$out" \; 2>/dev/null || true
du -sh "$out"
ls "$out" | sed 's/.*\.//' | sort | uniq -c
