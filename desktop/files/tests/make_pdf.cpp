// Writes a PDF for the tests: standard input holds the pages' texts, pages parted by a form feed
// and lines by a line feed; an empty page has no text layer at all, like a scan.
//   make_pdf OUT.pdf < pages
// With --shared, standard input holds one page's lines and all PAGES pages draw that one
// compressed content stream, so a small file holds much text.
//   make_pdf --shared PAGES OUT.pdf < lines
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <zlib.h>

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

std::string pdf_string(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Written by hand: cairo gives every page a stream of its own.
int write_shared(const char* path, long pages, std::string_view input) {
  const std::vector<std::string_view> lines = split(input, '\n');
  const double size = font_size(lines);
  std::string content = "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(size * 1.2) +
                        " TL " + std::to_string(kMargin) + " " +
                        std::to_string(kHeight - kMargin - size) + " Td\n";
  for (std::string_view line : lines) content += pdf_string(line) + " Tj T*\n";
  content += "ET\n";
  uLongf packed_size = compressBound(content.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(content.data()), content.size(), 9) != Z_OK) {
    std::fprintf(stderr, "make_pdf: compression failed\n");
    return 1;
  }
  packed.resize(packed_size);

  // 1 catalog, 2 page tree, 3 resources, 4 the shared content, 5.. the pages.
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (long i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  object("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  object("<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>");
  object("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
         packed + "\nendstream");
  for (long i = 0; i < pages; ++i) {
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 3 0 R "
        "/Contents 4 0 R >>");
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr || std::fwrite(pdf.data(), 1, pdf.size(), out) != pdf.size() ||
      std::fclose(out) != 0) {
    std::perror("make_pdf");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool shared = argc == 4 && std::string_view(argv[1]) == "--shared";
  if (argc != 2 && !shared) {
    std::fprintf(stderr,
                 "usage: make_pdf OUT.pdf < pages\n"
                 "       make_pdf --shared PAGES OUT.pdf < lines\n");
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  if (shared) return write_shared(argv[3], std::strtol(argv[2], nullptr, 10), input);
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
