// Bounds on the work and memory of one extraction. Documents come from any
// folder the user registers, so a single hostile or broken file (a zip bomb,
// a sheet claiming a billion cells, XML nested a million deep) must end as an
// extraction error for that file, never as exhausted memory for the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbat::zhextractor {

// Files read whole into memory (everything but PDF, which is read through
// the library's block callback).
inline constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;
// One decompressed zip entry.
inline constexpr uint64_t kMaxEntryBytes = uint64_t{256} << 20;
// All entries decompressed for one archive.
inline constexpr uint64_t kMaxArchiveInflatedBytes = uint64_t{1} << 30;
// Decompressed size over compressed size beyond which an entry of more than
// kRatioCheckFloor bytes is taken for a decompression bomb. Real Office parts
// stay far below (a sheet of empty styled cells reaches a few hundred).
inline constexpr uint64_t kMaxCompressionRatio = 1000;
inline constexpr uint64_t kRatioCheckFloor = uint64_t{1} << 20;
// The extracted text of one document.
inline constexpr uint64_t kMaxTextBytes = uint64_t{256} << 20;
// Markdown parsed as Markdown (markdown.cc): a larger document, or one with
// a longer stretch of text lines that could form one paragraph, is taken as
// plain text.
inline constexpr size_t kMaxMarkdownParseBytes = size_t{4} << 20;
inline constexpr size_t kMaxMarkdownStretchBytes = size_t{64} << 10;
// Nor is a document whose markup could make the parser build more nodes
// than this (markdown_node_bound): some 170-220 bytes each, so about 50 MiB.
inline constexpr size_t kMaxMarkdownNodes = size_t{256} << 10;
// Open XML elements at once.
inline constexpr size_t kMaxXmlDepth = 1024;
// The address space of one PDF helper process (pdf_helper.h). Ordinary
// documents need 67-118 MiB there (the library, its caches, one page's text
// records; bench/README.md); the library keeps some 200 bytes per character
// of a page, so a page of more than about two million characters cannot be
// read within it.
inline constexpr uint64_t kPdfHelperMemoryBytes = uint64_t{512} << 20;

}  // namespace nimbat::zhextractor
