#!/usr/bin/env python3
"""Writes the small Office, zip and PDF fixtures of the text extractor's
tests into this folder. Each is built byte by byte from the content below, so
what a test expects can be read here. Needs python3, and for the zip methods
that Python cannot write, the zstd and xz programs and 7z (p7zip-full)."""

import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def path(name):
    return os.path.join(HERE, name)


def write_zip(name, entries, method=zipfile.ZIP_DEFLATED):
    """entries: (name, text) pairs, stored in this order."""
    with zipfile.ZipFile(path(name), "w", method) as z:
        for entry_name, text in entries:
            info = zipfile.ZipInfo(entry_name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, text.encode("utf-8") if isinstance(text, str) else text)


def raw_zip(name, entries):
    """A zip written by hand: (entry name, method, compressed bytes, crc,
    uncompressed size) in this order."""
    out = bytearray()
    central = bytearray()
    for entry_name, method, data, crc, size in entries:
        offset = len(out)
        n = entry_name.encode()
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0x5821, crc, len(data), size, len(n), 0)
        out += n + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 0x5821, crc, len(data),
                               size, len(n), 0, 0, 0, 0, 0, offset) + n
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    with open(path(name), "wb") as f:
        f.write(out)


def docx(name, body):
    write_zip(name, [
        ("[Content_Types].xml", '<?xml version="1.0"?><Types/>'),
        ("word/document.xml",
         f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {W}><w:body>{body}</w:body></w:document>'),
    ])


def para(*runs):
    return "<w:p>" + "".join(f"<w:r><w:t>{r}</w:t></w:r>" for r in runs) + "</w:p>"


def slide(body):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<p:sld {A} '
            f'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>'
            f"{body}</p:spTree></p:cSld></p:sld>")


def shape(*paragraphs):
    return ("<p:sp><p:txBody>" +
            "".join("<a:p>" + "".join(f"<a:r><a:t>{r}</a:t></a:r>" for r in p) + "</a:p>" for p in paragraphs) +
            "</p:txBody></p:sp>")


def make_office():
    docx("runs_and_breaks.docx",
         para("Hello", "world") + para("Hel", "lo") + para("第一章 概述") + para("1. Introduction") +
         para("2、方法") + para("3) Result") + para("它是什么？") + para("3.5%") + para("2024") + para("50%") +
         para("R&amp;D") + para(" padded ") +
         "<w:tbl><w:tr><w:tc>" + para("cell one") + "</w:tc><w:tc>" + para("cell two") + "</w:tc></w:tr></w:tbl>" +
         para("结束。"))
    # References in and between runs, line breaks, a table inside a table
    # cell and an empty paragraph.
    docx("references_and_lines.docx",
         para("Linux Foundation&apos;s IT") +
         '<w:p><w:r><w:t xml:space="preserve">a </w:t></w:r><w:r><w:t>&amp;</w:t></w:r>'
         '<w:r><w:t xml:space="preserve"> b</w:t></w:r></w:p>' +
         para("&lt;tag&gt; &quot;q&quot; it&#39;s &#x4E2D;&#25991; &#X41;&#65;") +
         para("&nbsp; &#0; &#xD800;") +
         "<w:p><w:r><w:t>line one</w:t><w:br/><w:t>line two</w:t></w:r></w:p>" +
         "<w:p/>" +
         "<w:tbl><w:tr><w:tc>" + para("r1c1") + para("more") + "</w:tc><w:tc>" +
         "<w:tbl><w:tr><w:tc>" + para("inner") + "</w:tc></w:tr></w:tbl>" + "</w:tc></w:tr>"
         "<w:tr><w:tc>" + para("r2c1") + "</w:tc><w:tc>" + para("r2c2") + "</w:tc></w:tr></w:tbl>" +
         para("after"))
    docx("mismatched_end_tag.docx", "<w:p><w:r><w:t>text</w:r></w:t></w:p>")
    write_zip("no_document_part.docx", [("[Content_Types].xml", "<Types/>"), ("word/other.xml", "<x/>")])
    docx("deep_nesting.docx", "<a>" * 5000 + "deep" + "</a>" * 5000)

    rels = '<?xml version="1.0"?><Relationships/>'
    write_zip("slide_order.pptx", [
        ("[Content_Types].xml", "<Types/>"),
        ("ppt/presentation.xml", "<p:presentation>not a slide</p:presentation>"),
        ("ppt/slides/slide2.xml", slide(shape(["Second", "slide"], ["more"]))),
        ("ppt/slides/_rels/slide2.xml.rels", rels),
        ("ppt/slides/slide1.xml", slide(shape(["First &amp; foremost"]))),
        ("ppt/slides/slide3.xml", slide("<p:sp><a:t>before</a:t></a:p><a:t>after</a:t></p:sp>")),
        ("ppt/slides/slide10.xml", slide(shape(["   "], ["Tenth"]))),
    ])
    table = ("<p:graphicFrame><a:graphic><a:graphicData><a:tbl>"
             "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>c1</a:t></a:r></a:p></a:txBody></a:tc>"
             "<a:tc><a:txBody><a:p><a:r><a:t>c2</a:t></a:r></a:p></a:txBody></a:tc></a:tr>"
             "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>d1</a:t></a:r></a:p></a:txBody></a:tc></a:tr>"
             "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>")
    write_zip("references_and_lines.pptx", [
        ("[Content_Types].xml", "<Types/>"),
        ("ppt/slides/slide1.xml", slide(shape(["Linux Foundation&apos;s ", "IT"], ["Q&amp;A &#8212; &#x263A;"]) +
                                        "<p:sp><p:txBody><a:p><a:r><a:t>up</a:t></a:r><a:br/>"
                                        "<a:r><a:t>down</a:t></a:r></a:p></p:txBody></p:sp>" + table)),
        ("ppt/slides/slide2.xml", slide(shape(["next"]))),
    ])
    write_zip("no_slides.pptx", [("[Content_Types].xml", "<Types/>")])

    workbook = (f'<?xml version="1.0"?><workbook {S} {R}><sheets>'
                '<sheet name="Data" sheetId="1" r:id="rId1"/>'
                '<sheet name="Empty" sheetId="2" r:id="rId2"/>'
                '<sheet name="Hidden" sheetId="3" state="hidden" r:id="rId3"/>'
                '<sheet name="Chart" sheetId="4" r:id="rId4"/>'
                "</sheets></workbook>")
    wrels = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
             '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
             '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>'
             '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet3.xml"/>'
             '<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet" Target="chartsheets/sheet1.xml"/>'
             '<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
             "</Relationships>")
    shared = (f'<?xml version="1.0"?><sst {S} count="3" uniqueCount="3">'
              "<si><t>x</t></si>"
              '<si><r><t xml:space="preserve">rich </t></r><r><t>text &amp; more</t></r><rPh><t>ignored</t></rPh></si>'
              "<si><t/></si>"
              "</sst>")
    # Data: the example of the cell rules, then a row of every value kind.
    sheet1 = (f'<?xml version="1.0"?><worksheet {S}><sheetData>'
              '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>1.5</v></c></row>'
              '<row r="2"><c r="A2" t="b"><v>1</v></c><c r="B2" s="1"/></row>'
              '<row r="4"><c r="A4" s="3"><v>45292</v></c><c r="B4"><v>3.0</v></c><c r="C4"><v>0.1</v></c></row>'
              '<row r="5"><c r="A5" t="s"><v>1</v></c><c r="B5" t="inlineStr"><is><t>inline</t></is></c>'
              '<c r="C5" t="e"><v>#DIV/0!</v></c></row>'
              '<row r="6"><c r="A6"><v>1E+20</v></c><c r="B6"><v>-2.5</v></c><c r="C6" t="str"><f>A1</f><v>formula</v></c></row>'
              '<row r="7"><c r="A7" t="b"><v>0</v></c><c r="B7"><v>0.30000000000000004</v></c><c r="C7"><v>1E-7</v></c></row>'
              "</sheetData></worksheet>")
    sheet2 = f'<?xml version="1.0"?><worksheet {S}><sheetData/></worksheet>'
    sheet3 = (f'<?xml version="1.0"?><worksheet {S}><sheetData>'
              '<row r="2"><c r="B2" t="s"><v>0</v></c></row></sheetData></worksheet>')
    write_zip("cells.xlsx", [
        ("[Content_Types].xml", "<Types/>"),
        ("xl/workbook.xml", workbook),
        ("xl/_rels/workbook.xml.rels", wrels),
        ("xl/sharedStrings.xml", shared),
        ("xl/worksheets/sheet1.xml", sheet1),
        ("xl/worksheets/sheet2.xml", sheet2),
        ("xl/worksheets/sheet3.xml", sheet3),
        ("xl/chartsheets/sheet1.xml", "<chartsheet/>"),
    ])
    bad_index = sheet3.replace("<v>0</v>", "<v>7</v>")
    write_zip("bad_shared_index.xlsx", [
        ("xl/workbook.xml", workbook.replace('<sheet name="Empty" sheetId="2" r:id="rId2"/>', "")
         .replace('<sheet name="Hidden" sheetId="3" state="hidden" r:id="rId3"/>', "")
         .replace('<sheet name="Chart" sheetId="4" r:id="rId4"/>', "")),
        ("xl/_rels/workbook.xml.rels", wrels),
        ("xl/sharedStrings.xml", shared),
        ("xl/worksheets/sheet1.xml", bad_index),
    ])
    huge = f'<?xml version="1.0"?><worksheet {S}><sheetData><row r="1"><c r="A1"><v>1</v></c></row>' \
           '<row r="1048576"><c r="XFD1048576"><v>2</v></c></row></sheetData></worksheet>'
    write_zip("huge_range.xlsx", [
        ("xl/workbook.xml", f'<workbook {S} {R}><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", wrels),
        ("xl/worksheets/sheet1.xml", huge),
    ])


def make_zips():
    content = ("Zip method check: the same text in every archive. " * 20).encode()
    crc = zlib.crc32(content)
    n = len(content)
    deflated = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw_zip("method_stored.zip", [("hello.txt", 0, content, crc, n)])
    raw_zip("method_deflate.zip", [("hello.txt", 8, deflated.compress(content) + deflated.flush(), crc, n)])
    write_zip("method_bzip2.zip", [("hello.txt", content)], zipfile.ZIP_BZIP2)
    write_zip("method_lzma.zip", [("hello.txt", content)], zipfile.ZIP_LZMA)
    zstd = subprocess.run(["zstd", "-19", "-c", "-q"], input=content, capture_output=True, check=True).stdout
    raw_zip("method_zstd.zip", [("hello.txt", 93, zstd, crc, n)])
    xz = subprocess.run(["xz", "-c", "-q", "--check=crc64"], input=content, capture_output=True, check=True).stdout
    raw_zip("method_xz.zip", [("hello.txt", 95, xz, crc, n)])
    for method, name in (("PPMd", "method_ppmd.zip"), ("Deflate64", "method_deflate64.zip")):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "hello.txt"), "wb") as f:
                f.write(content)
            target = os.path.join(work, "out.zip")
            subprocess.run(["7z", "a", "-tzip", f"-mm={method}", target, "hello.txt"], cwd=work, check=True,
                           capture_output=True)
            shutil.copy(target, path(name))
    # Deflate64's own features: matches from more than 32 KiB back and
    # lengths above 258.
    import random
    rng = random.Random(64)
    noise = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(34000)).encode()
    large = noise + noise + b"a" * 100000
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "large.txt"), "wb") as f:
            f.write(large)
        target = os.path.join(work, "out.zip")
        subprocess.run(["7z", "a", "-tzip", "-mm=Deflate64", "-mx=9", target, "large.txt"], cwd=work, check=True,
                       capture_output=True)
        shutil.copy(target, path("method_deflate64_large.zip"))
    # Damaged archives: a size that lies and a decompression bomb.
    raw_zip("lying_size.zip", [("hello.txt", 0, content, crc, n - 1)])
    zeros = bytes(4 << 20)
    bomb = zlib.compressobj(9, zlib.DEFLATED, -15)
    bomb_data = bomb.compress(zeros) + bomb.flush()
    raw_zip("ratio_bomb.zip", [("word/document.xml", 8, bomb_data, zlib.crc32(zeros), len(zeros))])
    raw_zip("bad_crc.zip", [("hello.txt", 0, content, crc ^ 1, n)])


def write_pdf(name, objects):
    """objects: the bodies of objects 1, 2, ... in order; object 1 is the
    catalogue."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n".encode() + (body.encode() if isinstance(body, str) else body) + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for off in offsets:
        out += f"{off:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path(name), "wb") as f:
        f.write(out)


def make_pdf():
    """Three pages; the middle one has no text."""
    pages = ["Page one text", None, "Page three text"]
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None,
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for text in pages:
        stream = f"BT /F1 24 Tf 72 700 Td ({text}) Tj ET" if text else ""
        objects.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
        content_id = len(objects)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {content_id} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
    write_pdf("three_pages.pdf", objects)

    # One page of half a million characters (12,500 lines of 40) in a few
    # kilobytes: the PDF library keeps some 200 bytes per character of a
    # page, about 100 MB for this one, beyond a small memory limit.
    stream = zlib.compress(b"BT /F1 1 Tf 0 0 Td\n" + b"(a line of forty characters on the page.) Tj\n" * 12_500 + b"ET", 9)
    write_pdf("large_page.pdf", [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        f"<< /Length {len(stream)} /Filter /FlateDecode >>\nstream\n".encode() + stream + b"\nendstream",
    ])


if __name__ == "__main__":
    import sys
    # Each part alone by name ("office", "zips", "pdf"), or all of them.
    parts = {"office": make_office, "zips": make_zips, "pdf": make_pdf}
    for part in sys.argv[1:] or parts:
        parts[part]()
