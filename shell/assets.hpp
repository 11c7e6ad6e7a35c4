// The pages inside the program: the table of the bundled page files, each brotli-compressed, with
// a perfect-hash lookup, and the resolution of a page request's path to one of them. Any thread;
// nothing is cached, each lookup decompresses afresh.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirq::shell::assets {

struct EmbeddedAsset {
  std::string_view path;                // with a leading "/"
  std::span<const unsigned char> data;  // brotli stream (RFC 7932)
  std::size_t plain_size;
};

// The bundled pages, as built into the program.
std::span<const EmbeddedAsset> asset_table();

// The plain bytes of the file at `path` in `table`, or none (also when its stream is damaged).
std::optional<std::string> lookup(std::string_view path);
std::optional<std::string> lookup_in(std::span<const EmbeddedAsset> table, std::string_view path);

struct Page {
  std::string path;  // the table's path that answered
  std::string bytes;
  std::string_view content_type;
  bool html = false;  // answered with the content security policy
};

// A request path, query and fragment already dropped: a trailing "/" is dropped and an empty
// path means "index.html"; then the path itself, the path with ".html", the path with
// "/index.html", and at last "index.html" answer, the first the table holds. Nothing outside the
// table is ever read.
std::optional<Page> resolve(std::string_view request_path);
std::optional<Page> resolve_in(std::span<const EmbeddedAsset> table, std::string_view request_path);

// The path of a page request's URI: for "mirq://app" followed by a path, that path (at least "/")
// without its query and fragment; none for any other scheme or host.
std::optional<std::string> request_path(std::string_view uri);

// The content type for a file name's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace mirq::shell::assets
