/*
 * Tests native host registration for the four browser folders. Env points HOME, the data and
 * config folders and XDG_CONFIG_HOME into one temporary folder through scoped environment
 * variables, so every manifest, host and link path the code computes lies inside it. Each test,
 * and each row of the table-driven tests, builds a fresh Env and sets up the browser folders and
 * links. It then calls native_host_install, native_host_uninstall, compute_native_host_status or
 * register_at_start and checks the links, files and log that result.
 */
#include "desktop/install/browser_manifests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "json_text/json_write.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::install::browser_manifests {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Data folder, browsers' configuration home and home of their own.
struct Env {
  // Declared first because the other members' initializers call dir.str, and members are
  // initialized in declaration order.
  TempDir dir;
  ScopedEnv home{"HOME", dir.str("home")};
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("mirq-config")};
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str("xdg")};
  std::string manifest = dir.str("data/native-host/app.mirq.host.json");
  std::string host = dir.str("data/bin/mirq-native-host");

  // Only the XDG folder is made up front, so the tests can see which of home, data and the browser
  // folders the code creates itself.
  Env() { fs::create_directories(dir.str("xdg")); }
  std::string browser(const std::string& folder) const { return dir.str("xdg/" + folder); }
  // The folder a browser makes when it first runs, with its profile in it.
  void install_browser(const std::string& folder) const {
    // The Default subfolder matters: the "empty folder" case shows that a bare browser folder
    // doesn't count as installed.
    fs::create_directories(browser(folder) + "/Default");
  }
  std::string link(const std::string& folder) const {
    return browser(folder) + "/NativeMessagingHosts/app.mirq.host.json";
  }
  // Where the link at `folder` points; "" when no link stands there.
  std::string target(const std::string& folder) const {
    std::error_code ec;
    return fs::read_symlink(link(folder), ec).string();
  }
  // create_symlink throws if anything already stands at the link path.
  void place_link(const std::string& folder, const std::string& to) const {
    fs::create_directories(fs::path(link(folder)).parent_path());
    fs::create_symlink(to, link(folder));
  }
};

// Same order as native_host_browsers, as the first test checks. The per-browser vectors in the
// cases below are indexed by it.
const char* const kFolders[] = {"google-chrome", "microsoft-edge", "chromium",
                                "BraveSoftware/Brave-Browser"};

TEST(NativeHost, PathsAndManifestText) {
  Env env;
  EXPECT_EQ(native_host_manifest_path(), env.manifest);
  const auto browsers = native_host_browsers();
  ASSERT_EQ(browsers.size(), 4u);
  const char* const names[] = {"Chrome", "Edge", "Chromium", "Brave"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(browsers[i].name, names[i]);
    EXPECT_EQ(host_link_path(browsers[i]), env.link(kFolders[i]));
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, and the link path falls back to HOME/.config.
    ScopedEnv no_xdg("XDG_CONFIG_HOME", "relative/xdg");
    EXPECT_EQ(host_link_path(browsers[0]),
              env.dir.str("home/.config/google-chrome/NativeMessagingHosts/app.mirq.host.json"));
  }

  // The extension id must be 32 characters, all in the range a to p.
  const std::string id(extension_id());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string::npos) << id;
  EXPECT_EQ(native_host_manifest_json("/d/bin/mirq-native-host"),
            "{\n"
            "  \"name\": \"app.mirq.host\",\n"
            "  \"description\": \"Mirq: browser extension to desktop app bridge\",\n"
            "  \"path\": \"/d/bin/mirq-native-host\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://" +
                id +
                "/\"\n"
                "  ]\n"
                "}\n");
  // An invalid UTF-8 byte in the host path comes out as the bytes of U+FFFD, and the quote is
  // escaped.
  EXPECT_NE(native_host_manifest_json("/d/\xff\"x").find("\"path\": \"/d/\xEF\xBF\xBD\\\"x\""),
            std::string::npos)
      << native_host_manifest_json("/d/\xff\"x");
}

TEST(NativeHost, InstallLinksTheBrowsersWhatEverStoodThere) {
  struct Case {
    const char* name;
    std::function<void(const Env&)> before;
    std::vector<std::string> registered;
    std::optional<std::string> error;
    std::vector<bool> linked;  // per browser, in table order
  };
  // Installs the first two browsers and nothing else.
  const auto chrome_and_edge = [](const Env& e) {
    e.install_browser("google-chrome");
    e.install_browser("microsoft-edge");
  };
  // registered lists only the browsers this run linked anew. linked says, per browser, whether its
  // link ends up naming the manifest.
  const Case cases[] = {
      {"no browser installed: nothing linked, and it says so",
       [](const Env&) {},
       {},
       "none of Chrome, Edge, Chromium and Brave has a folder in ~/.config yet (start the "
       "browser once, then register again)",
       {false, false, false, false}},
      {"every browser installed",
       [](const Env& e) {
         for (const char* folder : kFolders) e.install_browser(folder);
       },
       {"Chrome", "Edge", "Chromium", "Brave"},
       std::nullopt,
       {true, true, true, true}},
      {"only Chromium and Brave installed",
       [](const Env& e) {
         e.install_browser("chromium");
         e.install_browser("BraveSoftware/Brave-Browser");
       },
       {"Chromium", "Brave"},
       std::nullopt,
       {false, false, true, true}},
      {"our link already in place",
       [&](const Env& e) {
         chrome_and_edge(e);
         // A link already naming the manifest is left alone and not reported again, yet it still
         // counts as linked.
         e.place_link("google-chrome", e.manifest);
       },
       {"Edge"},
       std::nullopt,
       {true, true, false, false}},
      {"a foreign link",
       [&](const Env& e) {
         chrome_and_edge(e);
         write_file(e.dir.str("other.json"), "theirs");
         // A foreign link at a browser that ran is replaced with ours.
         e.place_link("google-chrome", e.dir.str("other.json"));
       },
       {"Chrome", "Edge"},
       std::nullopt,
       {true, true, false, false}},
      {"a dangling link",
       [&](const Env& e) {
         chrome_and_edge(e);
         e.place_link("microsoft-edge", e.dir.str("gone.json"));
       },
       {"Chrome", "Edge"},
       std::nullopt,
       {true, true, false, false}},
      {"a regular file in the link's place",
       [&](const Env& e) {
         chrome_and_edge(e);
         e.install_browser("chromium");
         // A regular file at the link's place is replaced like a link.
         write_file(e.link("chromium"), "{}");
       },
       {"Chrome", "Edge", "Chromium"},
       std::nullopt,
       {true, true, true, false}},
      {"an empty folder is no browser that ran",
       [](const Env& e) {
         // A folder without the Default profile is not a browser that ran, so it gets no link.
         fs::create_directories(e.browser("chromium"));
         e.install_browser("microsoft-edge");
       },
       {"Edge"},
       std::nullopt,
       {false, true, false, false}},
      {"Chrome's folder taken by a file is not installed",
       [](const Env& e) {
         write_file(e.browser("google-chrome"), "x");
         e.install_browser("microsoft-edge");
       },
       {"Edge"},
       std::nullopt,
       {false, true, false, false}},
      {"a folder in the link's place: the rest still done",
       [&](const Env& e) {
         chrome_and_edge(e);
         // A folder where the link goes fails that browser alone. The others are still linked, and
         // the error names the browser that failed.
         fs::create_directories(e.link("microsoft-edge"));
       },
       {"Chrome"},
       "Edge: Is a directory",
       {true, false, false, false}},
      {"folders holding only a registration: ours is taken out, a foreign one stays",
       [](const Env& e) {
         // These browser folders have no Default profile. Our stale link is removed, but the
         // foreign link at the third folder stays.
         e.place_link("google-chrome", e.manifest);
         write_file(e.dir.str("other.json"), "theirs");
         e.place_link("chromium", e.dir.str("other.json"));
         e.install_browser("microsoft-edge");
       },
       {"Edge"},
       std::nullopt,
       {false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.before(env);
    // Recorded before the install, so the last check can show that no browser folder was created.
    bool existed[4];
    for (std::size_t i = 0; i < 4; ++i) existed[i] = fs::exists(env.browser(kFolders[i]));
    InstallResult r = native_host_install(env.manifest, env.host);
    EXPECT_EQ(r.registered, c.registered);
    EXPECT_EQ(r.error, c.error);
    // The manifest is written in every case, including the case where no browser is linked.
    EXPECT_EQ(read_file(env.manifest), native_host_manifest_json(env.host));
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(env.target(kFolders[i]) == env.manifest, c.linked[i]) << kFolders[i];
    }
    // No temporary link is left behind, and what the foreign link named is untouched.
    for (const char* folder : kFolders) {
      // No entry named with ".tmp-" may be left in any link folder.
      for (const std::string& n : testing::names_in(fs::path(env.link(folder)).parent_path())) {
        EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
      }
    }
    if (fs::exists(env.dir.str("other.json"))) {
      EXPECT_EQ(read_file(env.dir.str("other.json")), "theirs");
      // The third folder's link still names other.json only in the row whose name starts with
      // "folders holding".
      EXPECT_EQ(env.target("chromium") == env.dir.str("other.json"),
                std::string(c.name).starts_with("folders holding"));
    }
    // No folder is made for a browser that is not there.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(fs::exists(env.browser(kFolders[i])), existed[i]) << kFolders[i];
    }
  }
}

TEST(NativeHost, SecondInstallRewritesNothingAndABadManifestIsRewritten) {
  Env env;
  env.install_browser("google-chrome");
  ASSERT_FALSE(native_host_install(env.manifest, env.host).error);
  struct stat first {};
  ASSERT_EQ(stat(env.manifest.c_str(), &first), 0);
  InstallResult again = native_host_install(env.manifest, env.host);
  EXPECT_EQ(again.registered, std::vector<std::string>{});
  EXPECT_FALSE(again.error);
  struct stat second {};
  ASSERT_EQ(stat(env.manifest.c_str(), &second), 0);
  // The same inode shows that the second install did not replace the manifest.
  EXPECT_EQ(first.st_ino, second.st_ino);

  // One byte less: not in order, and the next install puts it right without relinking.
  std::string text = read_file(env.manifest);
  // Dropping the last byte makes the status unregistered. The next install rewrites the manifest
  // in full, but relinks no browser, so registered stays empty.
  write_file(env.manifest, text.substr(0, text.size() - 1));
  EXPECT_FALSE(compute_native_host_status(true).registered);
  again = native_host_install(env.manifest, env.host);
  EXPECT_EQ(again.registered, std::vector<std::string>{});
  EXPECT_EQ(read_file(env.manifest), text);
  EXPECT_TRUE(compute_native_host_status(true).registered);
}

// What the host and the relay accept as the host's parent: the programs of the browsers linked.
TEST(NativeHost, TheBrowsersBesideTheManifestAreThoseRegistered) {
  Env env;
  // The registered browsers are kept beside the manifest, in browsers.json.
  const std::string browsers = env.dir.str("data/native-host/browsers.json");
  EXPECT_EQ(registered_browsers_path(env.manifest), browsers);
  env.install_browser("google-chrome");
  env.install_browser("chromium");
  ASSERT_FALSE(native_host_install(env.manifest, env.host).error);
  // Only the linked browsers are listed, each with its program paths, in table order.
  EXPECT_EQ(read_file(browsers),
            "{\n"
            "  \"browsers\": [\n"
            "    {\n"
            "      \"name\": \"Chrome\",\n"
            "      \"programs\": [\n"
            "        \"/opt/google/chrome/chrome\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Chromium\",\n"
            "      \"programs\": [\n"
            "        \"/usr/lib/chromium/chromium\",\n"
            "        \"/usr/lib/chromium-browser/chromium-browser\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(stat(browsers.c_str(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Brave installed since: the next install adds it, and uninstalling removes the file.
  env.install_browser("BraveSoftware/Brave-Browser");
  // A later install reports only the newly linked browser and adds it to the file.
  EXPECT_EQ(native_host_install(env.manifest, env.host).registered,
            std::vector<std::string>{"Brave"});
  EXPECT_NE(read_file(browsers).find("/opt/brave.com/brave/brave"), std::string::npos);
  EXPECT_TRUE(compute_native_host_status(true).registered);
  // nullopt means success, and uninstalling also removes browsers.json.
  EXPECT_EQ(native_host_uninstall(env.manifest), std::nullopt);
  EXPECT_FALSE(fs::exists(browsers));
}

TEST(NativeHost, AManifestThatCannotBeWrittenTouchesNoLink) {
  Env env;
  fs::create_directories(env.dir.str("data"));
  // A file stands where the manifest's folder goes, so the manifest can't be written.
  write_file(env.dir.str("data/native-host"), "a file where the folder goes");
  InstallResult r = native_host_install(env.manifest, env.host);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("Not a directory"), std::string::npos) << *r.error;
  EXPECT_TRUE(r.registered.empty());
  // When the manifest fails, no link is attempted and no browser folder is made.
  EXPECT_FALSE(fs::exists(env.browser("google-chrome")));
}

// registered is true only when every installed browser links to the manifest, the manifest is
// there, and browsers.json lists exactly those browsers. Any missing piece makes it false.
TEST(NativeHost, StatusFollowsTheLinksAndTheManifest) {
  struct Case {
    const char* name;
    std::function<void(const Env&)> before;
    bool registered;
    std::vector<bool> installed, linked;
  };
  const auto chrome_and_edge = [](const Env& e) {
    e.install_browser("google-chrome");
    e.install_browser("microsoft-edge");
    native_host_install(e.manifest, e.host);
  };
  const Case cases[] = {
      {"nothing",
       [](const Env&) {},
       false,
       {false, false, false, false},
       {false, false, false, false}},
      {"installed for Chrome and Edge",
       chrome_and_edge,
       true,
       {true, true, false, false},
       {true, true, false, false}},
      {"installed for Chromium, the only browser there",
       [](const Env& e) {
         e.install_browser("chromium");
         native_host_install(e.manifest, e.host);
       },
       true,
       {false, false, true, false},
       {false, false, true, false}},
      {"Chrome's link gone",
       [&](const Env& e) {
         chrome_and_edge(e);
         fs::remove(e.link("google-chrome"));
       },
       false,
       {true, true, false, false},
       {false, true, false, false}},
      {"Brave installed later, not linked",
       [&](const Env& e) {
         chrome_and_edge(e);
         e.install_browser("BraveSoftware/Brave-Browser");
       },
       false,
       {true, true, false, true},
       {true, true, false, false}},
      {"Edge's link names another manifest",
       [&](const Env& e) {
         chrome_and_edge(e);
         fs::remove(e.link("microsoft-edge"));
         e.place_link("microsoft-edge", e.dir.str("other/app.mirq.host.json"));
       },
       false,
       {true, true, false, false},
       {true, false, false, false}},
      {"a regular file at Chrome's link",
       [&](const Env& e) {
         chrome_and_edge(e);
         fs::remove(e.link("google-chrome"));
         write_file(e.link("google-chrome"), read_file(e.manifest));
       },
       false,
       {true, true, false, false},
       {false, true, false, false}},
      {"the manifest missing",
       [&](const Env& e) {
         chrome_and_edge(e);
         fs::remove(e.manifest);
       },
       false,
       {true, true, false, false},
       {true, true, false, false}},
      {"the browsers beside the manifest missing",
       [&](const Env& e) {
         chrome_and_edge(e);
         fs::remove(registered_browsers_path(e.manifest));
       },
       false,
       {true, true, false, false},
       {true, true, false, false}},
      {"Chromium installed and linked, but not among the browsers beside the manifest",
       [&](const Env& e) {
         chrome_and_edge(e);
         e.install_browser("chromium");
         e.place_link("chromium", e.manifest);
       },
       false,
       {true, true, true, false},
       {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.before(env);
    // enabled is only passed through: every other field is the same for both values.
    for (bool enabled : {true, false}) {
      NativeHostStatus s = compute_native_host_status(enabled);
      EXPECT_EQ(s.registered, c.registered);
      EXPECT_EQ(s.enabled, enabled);
      ASSERT_EQ(s.browsers.size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.browsers[i].installed, c.installed[i]) << kFolders[i];
        EXPECT_EQ(s.browsers[i].registered, c.linked[i]) << kFolders[i];
      }
      EXPECT_FALSE(s.error);
    }
  }
}

TEST(NativeHost, StatusJson) {
  Env env;
  env.install_browser("google-chrome");
  env.install_browser("microsoft-edge");
  native_host_install(env.manifest, env.host);
  NativeHostStatus s = compute_native_host_status(false);
  // hostPresent follows whether the host program file exists at env.host.
  EXPECT_FALSE(s.hostPresent);
  fs::create_directories(env.dir.str("data/bin"));
  write_file(env.host, "#!/bin/sh\n");
  s = compute_native_host_status(false);
  EXPECT_TRUE(s.hostPresent);
  // The error is set by hand to check how it is serialized, including the order of the keys.
  s.error = "Chrome: Permission denied";
  const std::string id(extension_id());
  EXPECT_EQ(mirq::json::to_compact(serialize_native_host_status(s)),
            R"({"registered":true,"enabled":false,"browsers":[)"
            R"({"name":"Chrome","installed":true,"registered":true},)"
            R"({"name":"Edge","installed":true,"registered":true},)"
            R"({"name":"Chromium","installed":false,"registered":false},)"
            R"({"name":"Brave","installed":false,"registered":false}],)"
            R"("manifestPath":")" +
                env.manifest + R"(","hostPath":")" + env.host +
                R"(","hostPresent":true,"extensionId":")" + id +
                R"(","error":"Chrome: Permission denied"})");
}

TEST(NativeHost, UninstallRemovesEveryRegistrationAndTheManifest) {
  Env env;
  fs::create_directories(env.browser("chromium"));
  native_host_install(env.manifest, env.host);
  fs::remove(env.link("microsoft-edge"));
  write_file(env.dir.str("other.json"), "theirs");
  env.place_link("microsoft-edge", env.dir.str("other.json"));
  env.place_link("BraveSoftware/Brave-Browser", env.dir.str("gone.json"));
  // Uninstall removes every link in the four folders: ours, the foreign one at the second folder
  // and the dangling one at the fourth. The file the foreign link named is kept, and so is the
  // browser folder itself.
  EXPECT_EQ(native_host_uninstall(env.manifest), std::nullopt);
  for (const char* folder : kFolders) {
    struct stat st {};
    EXPECT_NE(lstat(env.link(folder).c_str(), &st), 0) << folder;
  }
  EXPECT_FALSE(fs::exists(env.manifest));
  EXPECT_EQ(read_file(env.dir.str("other.json")), "theirs");
  EXPECT_TRUE(fs::is_directory(env.browser("chromium")));
  EXPECT_FALSE(compute_native_host_status(false).registered);

  // Nothing left to remove, a browser folder that is a file, a regular file at a link.
  write_file(env.browser("BraveSoftware/Brave-Browser"), "x");
  write_file(env.link("chromium"), "{}");
  EXPECT_EQ(native_host_uninstall(env.manifest), std::nullopt);
  EXPECT_FALSE(fs::exists(env.link("chromium")));
  EXPECT_EQ(native_host_uninstall(env.manifest), std::nullopt);
}

// Drops a fixed 20-character prefix from each log line, leaving only the message.
std::vector<std::string> log_messages(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : testing::lines_of(read_file(path))) out.push_back(line.substr(20));
  return out;
}

TEST(NativeHost, RegistrationAtStart) {
  Env env;
  const std::string dev_log = env.dir.str("data/mirq.log");
  // With the data folder redirected, only the true call writes a line: registration is refused and
  // says why, and no manifest is written.
  register_at_start(false);
  register_at_start(true);
  EXPECT_EQ(log_messages(dev_log),
            std::vector<std::string>{
                "browser bridge: not registered by a development run (data folder redirected)"});
  EXPECT_FALSE(fs::exists(env.manifest));

  // Without the folder overrides: the user's own data folder.
  ScopedEnv no_data("MIRQ_DATA_DIR", std::nullopt), no_config("MIRQ_CONFIG_DIR", std::nullopt),
      xdg_data("XDG_DATA_HOME", env.dir.str("xdg-data"));
  env.install_browser("google-chrome");
  env.install_browser("microsoft-edge");
  const std::string log = env.dir.str("xdg-data/Mirq/mirq.log");
  register_at_start(true);
  // The second call finds everything in place and logs nothing more.
  register_at_start(true);  // already in place: nothing to say
  EXPECT_EQ(log_messages(log),
            std::vector<std::string>{"browser bridge registered for Chrome, Edge"});
  EXPECT_EQ(env.target("google-chrome"),
            env.dir.str("xdg-data/Mirq/native-host/app.mirq.host.json"));

  fs::remove(env.link("microsoft-edge"));
  fs::remove(env.browser("microsoft-edge/NativeMessagingHosts"));
  // A file where the second browser's NativeMessagingHosts folder goes makes the next registration
  // fail. The failure is logged with the browser's name and the error.
  write_file(env.browser("microsoft-edge/NativeMessagingHosts"), "x");
  register_at_start(true);
  EXPECT_EQ(log_messages(log).back(), "browser bridge not registered: Edge: Not a directory");
}

}  // namespace
}  // namespace mirq::install::browser_manifests
