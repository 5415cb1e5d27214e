#!/usr/bin/env bash
# Makes the folder of mixed documents that bench_app_index indexes, in
# bench/data/app_docs (about 70 MB, nearly all PDF and Office by bytes), from the
# texts of prepare_bench_texts.sh (bench/data/en.txt, bench/data/zh.txt; run
# it first):
#   - en.txt is cut into pieces of about 48 KB and zh.txt into pieces of
#     about 8 KB, at paragraph breaks;
#   - every piece becomes a PDF and a Word document (LibreOffice, as
#     tests/make_real_documents.sh lays them out), every other piece a
#     PowerPoint presentation (one slide per paragraph), one in four the same
#     slides exported as PDF, one in three an Excel workbook (one row per
#     line, one cell per word), and one in four a .txt, .md or .html file;
#   - the PDFs that Debian packages ship under /usr/share/doc are added.
# The files are spread over a small tree of folders (reports/2023/..., slides/,
# sheets/, notes/, web/) as in a user's document folder.
#
#   bench/prepare_app_index_docs.sh [OUT_DIR]
#
# LibreOffice is a test-data tool here (Debian packages
# libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui,
# fonts-noto-cjk for the Chinese PDFs), not a build dependency.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
data="$here/data"
out="${1:-$data/app_docs}"
for f in en.txt zh.txt; do
  [ -f "$data/$f" ] || { echo "prepare_app_index_docs.sh: $data/$f missing; run bench/prepare_bench_texts.sh" >&2; exit 1; }
done
command -v soffice >/dev/null 2>&1 || { echo "prepare_app_index_docs.sh: soffice not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out" "$work/fodt" "$work/fodp" "$work/slides_pdf" "$work/csv"

python3 - "$data" "$work" "$out" <<'PY'
import csv, html, pathlib, sys
data, work, out = map(pathlib.Path, sys.argv[1:])

def pieces(text, size):
    start = 0
    while start < len(text):
        end = text.find("\n\n", start + size)
        end = len(text) if end < 0 else end
        piece = text[start:end].strip()
        if piece:
            yield piece
        start = end + 2

def fodt(piece):
    paragraphs = [p.strip() for p in piece.split("\n\n") if p.strip()]
    body = "".join(f"<text:p>{html.escape(' '.join(l.strip() for l in p.splitlines()))}</text:p>"
                   for p in paragraphs)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.text">'
            f"<office:body><office:text>{body}</office:text></office:body></office:document>\n")

def fodp(piece):
    paragraphs = [p.strip() for p in piece.split("\n\n") if p.strip()]
    pages = []
    for i, p in enumerate(paragraphs, start=1):
        lines = "".join(f"<text:p>{html.escape(l.strip())}</text:p>" for l in p.splitlines())
        pages.append(f'<draw:page draw:name="page{i}"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="26cm" '
                     f'svg:height="17cm"><draw:text-box>{lines}</draw:text-box></draw:frame></draw:page>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
            'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
            'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.presentation">'
            f"<office:body><office:presentation>{''.join(pages)}</office:presentation></office:body>"
            "</office:document>\n")

years = ["2021", "2022", "2023", "2024"]
places = []  # (name, folder of its documents)
for lang, size in (("en", 48 * 1024), ("zh", 8 * 1024)):
    text = (data / f"{lang}.txt").read_text(encoding="utf-8")
    for i, piece in enumerate(pieces(text, size), start=1):
        name = f"{lang}_{i:03d}"
        year = years[i % len(years)]
        (work / "fodt" / f"{name}.fodt").write_text(fodt(piece), encoding="utf-8")
        places.append((name, f"reports/{year}"))
        if i % 2 == 1:
            (work / "fodp" / f"{name}.fodp").write_text(fodp(piece), encoding="utf-8")
        elif i % 4 == 2:
            (work / "slides_pdf" / f"{name}_slides.fodp").write_text(fodp(piece), encoding="utf-8")
        if i % 3 == 0:
            with open(work / "csv" / f"{name}.csv", "w", encoding="utf-8", newline="") as f:
                writer = csv.writer(f)
                for line in piece.splitlines():
                    if line.strip():
                        writer.writerow(line.split())
        if i % 4 == 0:
            kind = ("txt", "md", "html")[(i // 4) % 3]
            folder = out / ("web" if kind == "html" else "notes")
            folder.mkdir(parents=True, exist_ok=True)
            blocks = [b for b in piece.split("\n\n") if b.strip()]
            if kind == "txt":
                body = piece + "\n"
            elif kind == "md":
                body = "\n\n".join(("# " + b.strip()) if len(b) < 40 else b for b in blocks) + "\n"
            else:
                body = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + name +
                        "</title></head><body>\n" + "\n".join(f"<p>{html.escape(b)}</p>" for b in blocks) +
                        "\n</body></html>\n")
            (folder / f"{name}.{kind}").write_text(body, encoding="utf-8")
(work / "places.txt").write_text("".join(f"{n} {p}\n" for n, p in places), encoding="utf-8")
PY

# One LibreOffice per output kind, each with a profile of its own, in
# parallel; each converts its whole batch in one process.
convert() {  # kind, filter/format, input glob folder, output folder, extra args...
  local profile="$work/profile_$1" format="$2" in="$3" dest="$4"
  shift 4
  mkdir -p "$dest"
  (cd "$in" && ls | xargs -n 40 soffice --headless --norestore "-env:UserInstallation=file://$profile" "$@" \
    --convert-to "$format" --outdir "$dest" >/dev/null 2>&1)
}
text_columns=$(seq -s / 1 64 | sed 's|\([0-9]*\)|\1/2|g')
convert pdf pdf "$work/fodt" "$work/pdf" &
convert docx docx "$work/fodt" "$work/docx" &
convert pptx pptx "$work/fodp" "$out/slides" &
convert xlsx xlsx "$work/csv" "$out/sheets" "--infilter=CSV:44,34,76,1,$text_columns" &
convert slides_pdf pdf "$work/slides_pdf" "$out/slides/pdf" &
wait

# Reports go to their year's folder; the Word documents beside the PDFs.
while read -r name place; do
  mkdir -p "$out/$place"
  [ -f "$work/pdf/$name.pdf" ] && mv "$work/pdf/$name.pdf" "$out/$place/"
  [ -f "$work/docx/$name.docx" ] && mv "$work/docx/$name.docx" "$out/$place/"
done <"$work/places.txt"
mkdir -p "$out/manuals"
find /usr/share/doc -name '*.pdf' -size -20M -exec cp {} "$out/manuals" \; 2>/dev/null || true

du -sh "$out"
find "$out" -type f | sed 's/.*\.//' | sort | uniq -c
