// The detail pane and its bodies: the file header, the toolbar with the
// view tabs and hit navigation, the snippet cards, the full-text view, the
// Markdown preview, the PDF page with its pager.
//
// Each reads what it shows from App (or from the loaded detail handed to
// it) and writes what the user does back in the same frame. UI thread only,
// inside a frame.
#pragma once

#include <optional>
#include <string>

#include "src/app/app.h"

namespace nimbat::app {

// The pane, filling the rest of the current window.
void draw_detail_pane(App& app);

// F3 and Shift+F3: the next and the previous hit of a loaded detail.
void handle_detail_shortcuts(App& app);

// The bodies, given the loaded detail. A body that wants a text copied puts
// it into `copy`.
void draw_detail_toolbar(App& app, const docview::DetailView& view);
void draw_paragraph_cards(App& app, const docview::DetailView& view, std::optional<std::string>& copy);
void draw_full_text(App& app, const docview::DetailView& view);
void draw_markdown_preview(App& app, const docview::DetailView& view, const docview::MarkdownPreview& markdown,
                           std::optional<std::string>& copy);
void draw_pdf_area(App& app, const docview::DetailView& view, const docview::PdfPreview& pdf);

// The text for the language in force: "… {} …" filled.
std::string detail_badge_label(std::string_view file_type);

// Hit colours shared by the bodies (premultiplied bytes turned into the
// toolkit's straight alpha).
ImVec4 hit_background();
ImVec4 current_hit_background();

}  // namespace nimbat::app
