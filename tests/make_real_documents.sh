#!/usr/bin/env bash
# Makes the real documents of the extraction tests with LibreOffice, from the
# texts in tests/real_documents/source (the preamble of the GPL version 3 from
# /usr/share/common-licenses, and the simplified-Chinese manual page of chsh
# from manpages-zh, rendered by man):
#   <name>.docx and <name>.pdf  the text as Writer paragraphs
#   <name>.pptx                 one slide per paragraph
#   <name>.xlsx                 one row per line, one cell per word
#   en_password.pdf             en.pdf that opens only with the password "secret"
# The outputs are committed; run this again only to remake them.
#
#   tests/make_real_documents.sh [SOURCE_DIR OUT_DIR]
#
# makes the same from every *.txt of another folder (the benchmark's
# documents, bench/prepare_bench_docs.sh). LibreOffice
# is a test-data tool here, not a build dependency: Debian packages
# libreoffice-writer-nogui, libreoffice-calc-nogui, libreoffice-impress-nogui,
# and fonts-noto-cjk for the Chinese PDF.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir="${1:-$here/real_documents/source}"
out="${2:-$here/real_documents}"
mkdir -p "$out"

if ! command -v soffice >/dev/null 2>&1; then
  echo "make_real_documents.sh: soffice not found; install libreoffice-writer-nogui" \
       "libreoffice-calc-nogui libreoffice-impress-nogui" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A profile of its own, so a running LibreOffice or a user profile changes nothing.
office=(soffice --headless --norestore "-env:UserInstallation=file://$work/profile")

python3 - "$source_dir" "$work" <<'PY'
import csv, html, pathlib, sys
source, work = map(pathlib.Path, sys.argv[1:])
for text_file in sorted(source.glob("*.txt")):
    name = text_file.stem
    text = text_file.read_text(encoding="utf-8")
    paragraphs = [p.strip() for p in text.split("\n\n") if p.strip()]
    # Writer: one paragraph per block, its lines joined.
    body = "".join(f"<text:p>{html.escape(' '.join(l.strip() for l in p.splitlines()))}</text:p>" for p in paragraphs)
    (work / f"{name}.fodt").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" '
        'office:mimetype="application/vnd.oasis.opendocument.text">'
        f"<office:body><office:text>{body}</office:text></office:body></office:document>\n", encoding="utf-8")
    # Impress: one slide per block, one text paragraph per line.
    pages = []
    for i, p in enumerate(paragraphs, start=1):
        lines = "".join(f"<text:p>{html.escape(l.strip())}</text:p>" for l in p.splitlines())
        pages.append(f'<draw:page draw:name="page{i}"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="26cm" '
                     f'svg:height="17cm"><draw:text-box>{lines}</draw:text-box></draw:frame></draw:page>')
    (work / f"{name}.fodp").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
        'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
        'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" '
        'office:mimetype="application/vnd.oasis.opendocument.presentation">'
        f"<office:body><office:presentation>{''.join(pages)}</office:presentation></office:body>"
        "</office:document>\n", encoding="utf-8")
    # Calc: one row per line, one cell per word.
    with open(work / f"{name}.csv", "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        for line in text.splitlines():
            if line.strip():
                writer.writerow(line.split())
PY

text_columns=$(seq -s / 1 64 | sed 's|\([0-9]*\)|\1/2|g')
for name in $(cd "$work" && ls *.fodt | sed 's/\.fodt$//'); do
  "${office[@]}" --convert-to docx --outdir "$out" "$work/$name.fodt" >/dev/null
  "${office[@]}" --convert-to pdf --outdir "$out" "$work/$name.fodt" >/dev/null
  "${office[@]}" --convert-to pptx --outdir "$out" "$work/$name.fodp" >/dev/null
  # CSV import: comma-separated, double quotes, UTF-8 (76), from line 1,
  # every column as text, so that a word such as 2025-04-07 stays a word.
  "${office[@]}" --infilter="CSV:44,34,76,1,$text_columns" --convert-to xlsx --outdir "$out" "$work/$name.csv" >/dev/null
done
if [ -f "$work/en.fodt" ]; then
  cp "$work/en.fodt" "$work/en_password.fodt"
  "${office[@]}" --convert-to 'pdf:writer_pdf_Export:{"EncryptFile":{"type":"boolean","value":"true"},"DocumentOpenPassword":{"type":"string","value":"secret"}}' \
    --outdir "$out" "$work/en_password.fodt" >/dev/null
fi
ls -l "$out"
