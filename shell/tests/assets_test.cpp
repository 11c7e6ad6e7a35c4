#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/app_context.hpp"

namespace mirq::shell::assets {
namespace {

TEST(EmbeddedPages, SevenFilesThatDecompressAndNameEachOther) {
  std::span<const EmbeddedAsset> table = asset_table();
  // A file added to or dropped from the bundle changes this count and perhaps the reference count
  // below.
  ASSERT_EQ(table.size(), 7u);
  std::size_t stored = 0;
  std::size_t plain = 0;
  for (const EmbeddedAsset& a : table) {
    std::optional<std::string> bytes = lookup(a.path);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(bytes->size(), a.plain_size) << a.path;
    EXPECT_LT(a.data.size(), a.plain_size) << a.path;
    stored += a.data.size();
    plain += a.plain_size;
  }
  // Beyond each file being smaller stored, the stored table as a whole must be under half the
  // plain size.
  EXPECT_LT(stored * 2, plain);

  // Every file a page loads is in the table.
  for (std::string_view page : {"/index.html", "/settings.html"}) {
    const std::string html = *lookup(page);
    // Captures the path inside src= or href= attributes that start with /assets/.
    const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
    int refs = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(lookup((*it)[1].str())) << page << " names " << (*it)[1].str();
      ++refs;
    }
    // Each page must name exactly three assets, so a dropped or extra script or style tag fails
    // here.
    EXPECT_EQ(refs, 3) << page;
  }
  EXPECT_NE(lookup("/settings.html")->find("<title>Settings \u2014 Mirq</title>"),
            std::string::npos);
}

TEST(Resolve, FollowsTheFourStepsAndNeverLeavesTheTable) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // A path with "..", percent-encoded dots or a doubled leading slash is never normalised to a
  // table entry; it falls back to the index page like any miss.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/settings.html", "/settings.html"},
      {"/nothing-here", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/../settings.html", "/index.html"},
      {"/%2e%2e/settings.html", "/index.html"},
      {"//settings.html", "/index.html"},
  };
  for (const Case& c : cases) {
    std::optional<Page> page = resolve(c.request);
    ASSERT_TRUE(page) << c.request;
    EXPECT_EQ(page->path, c.served) << c.request;
    EXPECT_TRUE(page->html) << c.request;
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8") << c.request;
  }
  // Every table entry resolves to itself, and only the .html entries are marked as pages.
  for (const EmbeddedAsset& a : asset_table()) {
    std::optional<Page> page = resolve(a.path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, a.path);
    EXPECT_EQ(page->html, a.path.ends_with(".html")) << a.path;
  }
}

TEST(Resolve, OwnTablesAndDamagedStreams) {
  // "hi" and "<p>x</p>" as brotli streams; the third has its last byte cut off.
  static constexpr unsigned char kHi[] = {0x8f, 0x00, 0x80, 0x68, 0x69, 0x03};
  static constexpr unsigned char kHtml[] = {0x8f, 0x03, 0x80, 0x3c, 0x70, 0x3e,
                                            0x78, 0x3c, 0x2f, 0x70, 0x3e, 0x03};
  static constexpr unsigned char kCut[] = {0x8f, 0x00, 0x80, 0x68, 0x69};
  // /wrong-size.txt declares 3 plain bytes for a stream that unpacks to 2, so the size check
  // rejects it. /cut.txt is missing its last byte.
  const EmbeddedAsset table[] = {
      {"/a.txt", kHi, 2},
      {"/index.html", kHtml, 8},
      {"/cut.txt", kCut, 2},
      {"/wrong-size.txt", kHi, 3},
  };
  EXPECT_EQ(lookup_in(table, "/a.txt"), "hi");
  EXPECT_EQ(lookup_in(table, "/index.html"), "<p>x</p>");
  EXPECT_EQ(lookup_in(table, "/cut.txt"), std::nullopt);
  EXPECT_EQ(lookup_in(table, "/wrong-size.txt"), std::nullopt);
  EXPECT_EQ(lookup_in(table, "/b.txt"), std::nullopt);
  // Without the leading slash the path is not in the table.
  EXPECT_EQ(lookup_in(table, "a.txt"), std::nullopt);
  // A miss falls back to /index.html because this table has one; a .txt has no known type.
  EXPECT_EQ(resolve_in(table, "/a")->path, "/index.html");
  EXPECT_EQ(resolve_in(table, "/a.txt")->content_type, "application/octet-stream");
  // Without an index page a miss stays a miss.
  const EmbeddedAsset no_index[] = {{"/a.txt", kHi, 2}};
  EXPECT_FALSE(resolve_in(no_index, "/b"));
}

TEST(Resolve, EveryNameOfABundleThatOnceFoundNoHash) {
  // esbuild names files by their content; for these seven no seed of the plain FNV-1a's low bits
  // gave each path a slot of its own, and the build stopped.
  static constexpr unsigned char kHi[] = {0x8f, 0x00, 0x80, 0x68, 0x69, 0x03};
  // All seven share one stream: only the path lookup is tested, and each path must reach its own
  // entry.
  const EmbeddedAsset table[] = {
      {"/assets/format-PZYVDDTP.js", kHi, 2},
      {"/assets/island-BGPIWHU4.js", kHi, 2},
      {"/assets/island-EWQX5PZJ.css", kHi, 2},
      {"/assets/settings-56ANM5YZ.js", kHi, 2},
      {"/assets/settings-EO3BA5M5.css", kHi, 2},
      {"/index.html", kHi, 2},
      {"/settings.html", kHi, 2},
  };
  for (const EmbeddedAsset& asset : table)
    EXPECT_EQ(lookup_in(table, asset.path), "hi") << asset.path;
}

TEST(RequestPath, OnlyOurOriginWithoutQueryOrFragment) {
  struct Case {
    std::string_view uri;
    std::optional<std::string> path;
  };
  // The host must be exactly "app", so "apps" and "app.example" fail. Query and fragment are cut,
  // and an empty path becomes "/".
  const Case cases[] = {
      {"mirq://app/settings.html?tab=vault#top", "/settings.html"},
      {"mirq://app/", "/"},
      {"mirq://app", "/"},
      {"mirq://app?x=1", "/"},
      {"mirq://app#f", "/"},
      {"mirq://app/assets/x.js", "/assets/x.js"},
      {"mirq://apps/index.html", std::nullopt},
      {"mirq://app.example/index.html", std::nullopt},
      {"mirq://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/assets/island-X.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/island-X.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/settings.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/icon.png"), "image/png");
  EXPECT_EQ(content_type_for("/data"), "application/octet-stream");
}

TEST(AppContext, ThePolicyConnectsNowhereButHome) {
  const std::string_view csp = app_context::kContentSecurityPolicy;
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'");
  // These two find checks keep those strings out of the policy even if its text is edited.
  EXPECT_EQ(csp.find("1420"), std::string_view::npos);
  EXPECT_EQ(csp.find("ipc:"), std::string_view::npos);
  // The icon is more than eight bytes long and begins with the PNG signature.
  EXPECT_GT(app_context::icon_png().size(), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(app_context::icon_png().data()), 4),
            "\x89PNG");
}

}  // namespace
}  // namespace mirq::shell::assets
