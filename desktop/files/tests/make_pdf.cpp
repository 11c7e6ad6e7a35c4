// Writes a PDF for the tests: standard input holds the pages' texts, pages parted by a form feed
// and lines by a line feed; an empty page has no text layer at all, like a scan.
//   make_pdf OUT.pdf < pages
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>

namespace {

constexpr double kWidth = 595;  // A4 in points
constexpr double kHeight = 842;
constexpr double kMargin = 36;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Small enough that every line fits the page, at most 11 points.
double font_size(const std::vector<std::string_view>& lines) {
  std::size_t longest = 1;
  for (std::string_view l : lines) longest = std::max(longest, l.size());
  const double by_height = (kHeight - 2 * kMargin) / (static_cast<double>(lines.size()) * 1.2);
  const double by_width = (kWidth - 2 * kMargin) / (static_cast<double>(longest) * 0.62);
  return std::min({11.0, by_height, by_width});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pdf OUT.pdf < pages\n");
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  cairo_surface_t* surface = cairo_pdf_surface_create(argv[1], kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (std::string_view page : split(input, '\f')) {
    if (!page.empty()) {
      const std::vector<std::string_view> lines = split(page, '\n');
      const double size = font_size(lines);
      cairo_set_font_size(cr, size);
      double y = kMargin + size;
      for (std::string_view line : lines) {
        if (!line.empty()) {
          const std::string text(line);
          cairo_move_to(cr, kMargin, y);
          cairo_show_text(cr, text.c_str());
        }
        y += size * 1.2;
      }
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "make_pdf: %s\n", cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
