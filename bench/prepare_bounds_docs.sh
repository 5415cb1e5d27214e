#!/usr/bin/env bash
# Makes the folders on which bench_app_index shows that a build stays within
# bounded memory and time whatever the files (bench/README.md, "Large and
# hostile files"), under OUT_DIR (default bench/data/bounds; about 1.1 GB
# of real data, plus a 2 GB sparse file that takes no space):
#   log1/       one 200 MB log (timestamped lines, numbers, paths, Chinese)
#   log4/       four such logs
#   md_line/    a 50 MB Markdown file on one line ("a **b** [l](http://x) ")
#   md_table/   a 20 MB Markdown table
#   hostile/    a zip bomb and an XML bomb as Word documents, XML nested a
#               million deep, a 2 GB sparse text file, a FIFO, a symbolic
#               link loop, binary garbage named .pdf, .docx, .xlsx, .pptx,
#               .md and .txt, a PDF of a million pages (the page tree
#               shares its nodes, so the file is small but reading its text
#               never ends in practice), a PDF of one enormous page whose
#               text alone takes the PDF library over a gigabyte, and one
#               ordinary text file.
#
#   bench/prepare_bounds_docs.sh [OUT_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out="${1:-$here/data/bounds}"
rm -rf "$out"
mkdir -p "$out"/{log1,log4,md_line,md_table,hostile}

python3 - "$out" <<'PY'
import io, os, random, sys, zipfile, zlib
out = sys.argv[1]
MB = 1 << 20

def log(path, size, seed):
    rnd = random.Random(seed)
    words = ["INFO", "WARN", "ERROR", "request", "served", "user", "cache", "miss", "连接", "超时", "数据库", "重试"]
    with open(path, "w", encoding="utf-8") as f:
        written = 0
        n = 0
        while written < size:
            lines = []
            for _ in range(1000):
                n += 1
                lines.append(f"2024-05-{1 + n % 28:02d} {n % 24:02d}:{n % 60:02d}:{n * 7 % 60:02d}.{n % 1000:03d} "
                             f"{rnd.choice(words)} [worker-{n % 16}] {rnd.choice(words)} id={rnd.randrange(10**9)} "
                             f"path=/srv/app/{rnd.randrange(5000)}/item.json took {rnd.randrange(2000)}ms {rnd.choice(words)}\n")
            chunk = "".join(lines)
            f.write(chunk)
            written += len(chunk.encode())

log(f"{out}/log1/server.log", 200 * MB, 1)
for i in range(4):
    log(f"{out}/log4/server{i}.log", 200 * MB, 10 + i)

with open(f"{out}/md_line/one_line.md", "w") as f:
    unit = "a **b** [l](http://x) "
    f.write(unit * (50 * MB // len(unit)))
with open(f"{out}/md_table/table.md", "w") as f:
    f.write("| id | name | value | note |\n|---|---|---|---|\n")
    row, n = [], 0
    size = 0
    while size < 20 * MB:
        line = f"| {n} | item {n} | {n * 31 % 1000} | **note** {n} |\n"
        f.write(line)
        size += len(line)
        n += 1

h = f"{out}/hostile"
def docx(path, document_xml_chunks):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        with z.open("word/document.xml", "w", force_zip64=True) as part:
            for chunk in document_xml_chunks:
                part.write(chunk)

# A gigabyte of zeros inside a Word document of about a megabyte.
docx(f"{h}/zip_bomb.docx", (b"\0" * MB for _ in range(1024)))
# Entities that would expand to gigabytes if they were expanded.
lol = ['<!DOCTYPE lolz [<!ENTITY lol "lol">']
for i in range(1, 10):
    lol.append(f'<!ENTITY lol{i} "' + f"&lol{i - 1 if i > 1 else ''};" * 10 + '">')
lol.append("]>")
docx(f"{h}/xml_bomb.docx", ["".join(lol).replace("&lol0;", "&lol;").encode() +
                            b"<w:document><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>"])
# A million nested elements.
docx(f"{h}/deep_nesting.docx", [b"<a>" * 1_000_000, b"text", b"</a>" * 1_000_000])
with open(f"{h}/deep_nesting.xml", "wb") as f:
    f.write(b"<a>" * 1_000_000 + b"</a>" * 1_000_000)

# A 2 GB file that takes no space.
with open(f"{h}/sparse.txt", "wb") as f:
    f.truncate(2 << 30)

rnd = random.Random(7)
for name in ["garbage.pdf", "garbage.docx", "garbage.xlsx", "garbage.pptx", "garbage.md", "garbage.txt", "garbage.doc"]:
    with open(f"{h}/{name}", "wb") as f:
        f.write(bytes(rnd.randrange(256) for _ in range(256 * 1024)))

# A PDF of 10^6 pages from a page tree whose levels share their nodes: each
# Pages node lists the one below it ten times.
objects = {1: "<< /Type /Catalog /Pages 2 0 R >>"}
levels = 6
for level in range(levels):
    obj = 2 + level
    kid = obj + 1
    count = 10 ** (levels - level)
    parent = f" /Parent {obj - 1} 0 R" if level else ""
    objects[obj] = f"<< /Type /Pages /Count {count}{parent} /Kids [{' '.join([f'{kid} 0 R'] * 10)}] >>"
page, font, content = 2 + levels, 3 + levels, 4 + levels
objects[page] = (f"<< /Type /Page /Parent {page - 1} 0 R /MediaBox [0 0 612 792] "
                 f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {content} 0 R >>")
objects[font] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
stream = b"BT /F1 12 Tf 72 720 Td (" + b"never ending text " * 20 + b") Tj ET"
body = io.BytesIO()
body.write(b"%PDF-1.4\n")
offsets = {}
for number in sorted(list(objects) + [content]):
    offsets[number] = body.tell()
    if number == content:
        body.write(f"{number} 0 obj\n<< /Length {len(stream)} >>\nstream\n".encode() + stream + b"\nendstream\nendobj\n")
    else:
        body.write(f"{number} 0 obj\n{objects[number]}\nendobj\n".encode())
xref = body.tell()
last = max(offsets)
body.write(f"xref\n0 {last + 1}\n0000000000 65535 f \n".encode())
for number in range(1, last + 1):
    body.write(f"{offsets[number]:010d} 00000 n \n".encode())
body.write(f"trailer\n<< /Size {last + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
with open(f"{h}/never_ending.pdf", "wb") as f:
    f.write(body.getvalue())

# One enormous page (200 x 200 inches, the largest a page may be) holding
# 150,000 lines of text, six million characters, in a 20 KB compressed
# stream: the PDF library keeps a record per character, so reading its text
# takes over a gigabyte.
line = b"(never ending text on one enormous page ) Tj\n"
stream = zlib.compress(b"BT /F1 1 Tf 0 0 Td\n" + line * 150_000 + b"ET", 9)
objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
           2: b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
           3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] "
              b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
           4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
           5: b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream"}
body = io.BytesIO()
body.write(b"%PDF-1.4\n")
offsets = {}
for number, value in objects.items():
    offsets[number] = body.tell()
    body.write(b"%d 0 obj\n" % number + value + b"\nendobj\n")
xref = body.tell()
body.write(b"xref\n0 6\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % offsets[n] for n in range(1, 6)))
body.write(b"trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref)
with open(f"{h}/hugepage.pdf", "wb") as f:
    f.write(body.getvalue())

with open(f"{h}/ordinary.txt", "w") as f:
    f.write("an ordinary file among hostile ones\n")
PY

mkfifo "$out/hostile/fifo.txt"
mkdir -p "$out/hostile/loop/inner"
ln -s .. "$out/hostile/loop/inner/up"
ln -s "$out/hostile/self.txt" "$out/hostile/self.txt"
du -sh "$out"/* 2>/dev/null
