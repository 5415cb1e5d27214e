#!/usr/bin/env bash
# Makes the folders on which bench_app_index shows that a build stays within
# bounded memory and time whatever the files (bench/README.md, "Large and
# hostile files"), under OUT_DIR (default bench/data/bounds; about 1.6 GB
# of real data, plus 2 GB sparse files that take no space):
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
#   all/        all of it in one folder, as a user may keep it: the 200 MB
#               log, two 100 MB Markdown files of lists and quotes nested
#               10,000 and 200,000 levels deep, the one-line Markdown, a
#               50 MB text of one word repeated, the Markdown table, the
#               sparse file, zip bombs as a Word document and an Excel
#               workbook, the PDF of one enormous page, a PDF of 5,000
#               pages, garbage and truncated Word, Excel, PowerPoint and
#               PDF files, a FIFO, symbolic link loops, an unreadable file
#               and an unreadable folder (readable all the same to root).
#
#   bench/prepare_bounds_docs.sh [OUT_DIR [FOLDER...]]
#
# FOLDER names the folders to make (default: all of the above); each one
# named is made anew, the others are left as they are.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out="${1:-$here/data/bounds}"
shift || true
folders=("$@")
if ((${#folders[@]} == 0)); then folders=(log1 log4 md_line md_table hostile all); fi
for folder in "${folders[@]}"; do
  case "$folder" in
    log1 | log4 | md_line | md_table | hostile | all) ;;
    *) echo "prepare_bounds_docs.sh: no folder named $folder" >&2; exit 2 ;;
  esac
  # An unreadable folder of an earlier run must be removable.
  [ -d "$out/$folder" ] && chmod -R u+rwX "$out/$folder" 2>/dev/null || true
  rm -rf "${out:?}/$folder"
  mkdir -p "$out/$folder"
done
wanted() { [[ " ${folders[*]} " == *" $1 "* ]]; }

python3 - "$out" "${folders[@]}" <<'PY'
import io, os, random, sys, zipfile, zlib
out = sys.argv[1]
wanted = set(sys.argv[2:])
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

def md_line(path):
    with open(path, "w") as f:
        unit = "a **b** [l](http://x) "
        f.write(unit * (50 * MB // len(unit)))

def md_table(path):
    with open(path, "w") as f:
        f.write("| id | name | value | note |\n|---|---|---|---|\n")
        n = 0
        size = 0
        while size < 20 * MB:
            line = f"| {n} | item {n} | {n * 31 % 1000} | **note** {n} |\n"
            f.write(line)
            size += len(line)
            n += 1

# 100 MB of block quotes and list items nested 10,000 levels deep: line k
# opens k levels ("> - > - ..."), k = 1 .. 10,000, and holds a few words.
def md_deep_10k(path):
    with open(path, "w") as f:
        for k in range(1, 10_001):
            f.write("> - " * (k // 2) + ("> " if k % 2 else "") + f"level {k} of a deep outline\n")

# 100 MB of lines each nested 200,000 levels deep (a quote and a list item,
# 100,000 times), one sentence at the bottom of each.
def md_deep_200k(path):
    prefix = "> - " * 100_000
    with open(path, "w") as f:
        n = 0
        while f.tell() < 100 * MB:
            n += 1
            f.write(prefix + f"bottom of deep stack {n}\n")

def one_word(path):
    with open(path, "w") as f:
        f.write("buffalo " * (50 * MB // len("buffalo ")))

def sparse(path):
    # 2 GB that take no space.
    with open(path, "wb") as f:
        f.truncate(2 << 30)

def zip_with(path, parts):
    # parts: (name, iterable of byte chunks)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, chunks in parts:
            with z.open(name, "w", force_zip64=True) as part:
                for chunk in chunks:
                    part.write(chunk)

def docx(path, document_xml_chunks):
    zip_with(path, [("[Content_Types].xml", [b"<Types/>"]), ("word/document.xml", document_xml_chunks)])

def xlsx(path, sheet_xml_chunks, shared_strings=b"<sst/>"):
    zip_with(path, [
        ("[Content_Types].xml", [b"<Types/>"]),
        ("xl/_rels/workbook.xml.rels", [b'<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml" '
                                        b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"/>'
                                        b'</Relationships>']),
        ("xl/workbook.xml", [b'<workbook><sheets><sheet name="Sheet1" r:id="rId1"/></sheets></workbook>']),
        ("xl/sharedStrings.xml", [shared_strings]),
        ("xl/worksheets/sheet1.xml", sheet_xml_chunks)])

def pptx(path, slide_xml):
    zip_with(path, [("[Content_Types].xml", [b"<Types/>"]), ("ppt/slides/slide1.xml", [slide_xml])])

def zip_bomb_docx(path):
    # A gigabyte of zeros inside a Word document of about a megabyte.
    docx(path, (b"\0" * MB for _ in range(1024)))

def zip_bomb_xlsx(path):
    # A gigabyte of zeros as the workbook's one sheet.
    xlsx(path, (b"\0" * MB for _ in range(1024)))

def garbage(path, rnd):
    with open(path, "wb") as f:
        f.write(bytes(rnd.randrange(256) for _ in range(256 * 1024)))

def truncated(path, make):
    # A sound file of its kind cut in the middle.
    make(path)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)

def pdf(path, objects):
    # objects: number -> bytes of the object's body; object 1 the catalog.
    body = io.BytesIO()
    body.write(b"%PDF-1.4\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = body.tell()
        body.write(b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n")
    xref = body.tell()
    last = max(offsets)
    body.write(b"xref\n0 %d\n0000000000 65535 f \n" % (last + 1))
    for number in range(1, last + 1):
        body.write(b"%010d 00000 n \n" % offsets[number])
    body.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (last + 1, xref))
    with open(path, "wb") as f:
        f.write(body.getvalue())

def stream(data):
    packed = zlib.compress(data, 9)
    return b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(packed) + packed + b"\nendstream"

FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"

# One enormous page (200 x 200 inches, the largest a page may be) holding
# 150,000 lines of text, six million characters, in a 20 KB compressed
# stream: the PDF library keeps a record per character, so reading its text
# takes over a gigabyte.
def hugepage_pdf(path):
    line = b"(never ending text on one enormous page ) Tj\n"
    pdf(path, {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               2: b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
               3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] "
                  b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
               4: FONT,
               5: stream(b"BT /F1 1 Tf 0 0 Td\n" + line * 150_000 + b"ET")})

# 5,000 letter-size pages of 40 lines each, every page its own words.
def pages_pdf(path, count=5000):
    rnd = random.Random(5000)
    words = ["index", "search", "folder", "document", "page", "memory", "budget", "segment", "writer", "reader",
             "extract", "helper", "quote", "list", "table", "record", "number", "text", "line", "word"]
    kids = " ".join(f"{3 + 2 * p} 0 R" for p in range(count)).encode()
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               2: b"<< /Type /Pages /Count %d /Kids [%s] >>" % (count, kids),
               3 + 2 * count: FONT}
    for p in range(count):
        page, content = 3 + 2 * p, 4 + 2 * p
        objects[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R >> >> "
                         b"/Contents %d 0 R >>" % (3 + 2 * count, content))
        lines = [b"BT /F1 10 Tf 50 760 Td 12 TL"]
        for n in range(40):
            text = " ".join(rnd.choice(words) for _ in range(10)) + f" p{p + 1}l{n + 1}"
            lines.append(b"(" + text.encode() + b") '")
        lines.append(b"ET")
        objects[content] = stream(b"\n".join(lines))
    pdf(path, objects)

def small_docx(path):
    docx(path, [b'<w:document xmlns:w="w"><w:body>' +
                b"".join(b"<w:p><w:r><w:t>paragraph %d of a document cut short</w:t></w:r></w:p>" % n
                         for n in range(20000)) + b"</w:body></w:document>"])

def small_xlsx(path):
    rows = b"".join(b'<row r="%d"><c r="A%d" t="s"><v>0</v></c><c r="B%d"><v>%d</v></c></row>' % (n, n, n, n)
                    for n in range(1, 20001))
    xlsx(path, [b"<worksheet><sheetData>" + rows + b"</sheetData></worksheet>"],
         b"<sst><si><t>a workbook cut short</t></si></sst>")

def small_pptx(path):
    pptx(path, b"<p:sld><p:txBody>" + b"".join(b"<a:p><a:r><a:t>slide text %d</a:t></a:r></a:p>" % n
                                             for n in range(20000)) + b"</p:txBody></p:sld>")

if "log1" in wanted:
    log(f"{out}/log1/server.log", 200 * MB, 1)
if "log4" in wanted:
    for i in range(4):
        log(f"{out}/log4/server{i}.log", 200 * MB, 10 + i)
if "md_line" in wanted:
    md_line(f"{out}/md_line/one_line.md")
if "md_table" in wanted:
    md_table(f"{out}/md_table/table.md")

if "hostile" in wanted:
    h = f"{out}/hostile"
    zip_bomb_docx(f"{h}/zip_bomb.docx")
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
    sparse(f"{h}/sparse.txt")
    rnd = random.Random(7)
    for name in ["garbage.pdf", "garbage.docx", "garbage.xlsx", "garbage.pptx", "garbage.md", "garbage.txt",
                 "garbage.doc"]:
        garbage(f"{h}/{name}", rnd)

    # A PDF of 10^6 pages from a page tree whose levels share their nodes:
    # each Pages node lists the one below it ten times.
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
    levels = 6
    for level in range(levels):
        obj = 2 + level
        kid = obj + 1
        count = 10 ** (levels - level)
        parent = f" /Parent {obj - 1} 0 R" if level else ""
        objects[obj] = f"<< /Type /Pages /Count {count}{parent} /Kids [{' '.join([f'{kid} 0 R'] * 10)}] >>".encode()
    page, font, content = 2 + levels, 3 + levels, 4 + levels
    objects[page] = (f"<< /Type /Page /Parent {page - 1} 0 R /MediaBox [0 0 612 792] "
                     f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {content} 0 R >>").encode()
    objects[font] = FONT
    text = b"BT /F1 12 Tf 72 720 Td (" + b"never ending text " * 20 + b") Tj ET"
    objects[content] = b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream"
    pdf(f"{h}/never_ending.pdf", objects)
    hugepage_pdf(f"{h}/hugepage.pdf")
    with open(f"{h}/ordinary.txt", "w") as f:
        f.write("an ordinary file among hostile ones\n")

if "all" in wanted:
    a = f"{out}/all"
    os.makedirs(f"{a}/logs", exist_ok=True)
    os.makedirs(f"{a}/notes/deep", exist_ok=True)
    os.makedirs(f"{a}/office", exist_ok=True)
    os.makedirs(f"{a}/pdf", exist_ok=True)
    log(f"{a}/logs/server.log", 200 * MB, 1)
    md_deep_10k(f"{a}/notes/deep/outline_10k.md")
    md_deep_200k(f"{a}/notes/deep/stack_200k.md")
    md_line(f"{a}/notes/one_line.md")
    md_table(f"{a}/notes/table.md")
    one_word(f"{a}/one_word.txt")
    sparse(f"{a}/sparse.txt")
    zip_bomb_docx(f"{a}/office/zip_bomb.docx")
    zip_bomb_xlsx(f"{a}/office/zip_bomb.xlsx")
    rnd = random.Random(11)
    for name in ["garbage.docx", "garbage.xlsx", "garbage.pptx"]:
        garbage(f"{a}/office/{name}", rnd)
    truncated(f"{a}/office/truncated.docx", small_docx)
    truncated(f"{a}/office/truncated.xlsx", small_xlsx)
    truncated(f"{a}/office/truncated.pptx", small_pptx)
    hugepage_pdf(f"{a}/pdf/hugepage.pdf")
    pages_pdf(f"{a}/pdf/pages_5000.pdf")
    garbage(f"{a}/pdf/garbage.pdf", rnd)
    truncated(f"{a}/pdf/truncated.pdf", pages_pdf)
    with open(f"{a}/ordinary.txt", "w") as f:
        f.write("an ordinary file among hostile ones\n")
    with open(f"{a}/unreadable.txt", "w") as f:
        f.write("a file nobody may read\n")
    os.makedirs(f"{a}/unreadable_folder", exist_ok=True)
    with open(f"{a}/unreadable_folder/inside.txt", "w") as f:
        f.write("a file in a folder nobody may read\n")
PY

if wanted hostile; then
  mkfifo "$out/hostile/fifo.txt"
  mkdir -p "$out/hostile/loop/inner"
  ln -s .. "$out/hostile/loop/inner/up"
  ln -s "$out/hostile/self.txt" "$out/hostile/self.txt"
fi
if wanted all; then
  mkfifo "$out/all/fifo.txt"
  mkdir -p "$out/all/loop/inner"
  ln -s .. "$out/all/loop/inner/up"
  ln -s ../.. "$out/all/loop/inner/up2"
  ln -s "$out/all/self.txt" "$out/all/self.txt"
  ln -s b.txt "$out/all/loop/a.txt"
  ln -s a.txt "$out/all/loop/b.txt"
  chmod 000 "$out/all/unreadable.txt" "$out/all/unreadable_folder"
fi
for folder in "${folders[@]}"; do du -sh "$out/$folder" 2>/dev/null || true; done
