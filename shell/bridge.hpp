// Threads: everything here runs on the GTK main thread, except emit(), which any thread may call:
// it serialises the payload on the caller's thread and posts the delivery to the main thread,
// where the events of all threads go out in the order they were posted. Commands run through the
// dispatcher on the main thread; an asynchronous command's answer is posted back to it.
//
// The page bridge: the one web context, the "mirq" scheme that serves the embedded pages with
// their content security policy, the web views with the page interface window.__MIRQ__ and its
// "mirq" message handler, navigation confined to our pages, and events to the pages. Under
// automation (the desktop tests) it also lets WebKitWebDriver drive the views.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "desktop/commands/commands.hpp"

namespace mirq::shell::bridge {

// A page message larger than this (its JSON text) is refused unread.
inline constexpr std::size_t kMaxMessage = 64u << 20;
// Events kept for a view whose page has not finished loading; the oldest go first.
inline constexpr std::size_t kMaxQueued = 1024;

// The folder of mirq's web process extension, relative to mirq's own folder (in the build as
// when installed), and the extension's file name: CMake's, which puts it there.
inline constexpr std::string_view kWebExtensionsFolder = MIRQ_WEB_EXTENSIONS_FOLDER;
inline constexpr std::string_view kWebExtensionFile = MIRQ_WEB_EXTENSION_FILE;

// Why WebKit must not load the web process extensions of `folder`, or none when it may: the
// folder and the extension in it are real (no links), owned by this user or root and writable
// by no one else, and the folder holds nothing else (WebKit loads every module there).
std::optional<std::string> web_extensions_refusal(const std::string& folder);

struct Options {
  bool automation = false;  // WebKitWebDriver may attach; console lines go to stdout
  std::string storage_dir;  // where the web views keep their data and cache
};

class PageBridge {
 public:
  explicit PageBridge(Options options);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // A web view for the page `page` (a path of the asset table) under `label`, not loading yet;
  // with `related`, in that view's web process.
  WebKitWebView* create_view(std::string_view label, std::string_view page,
                             WebKitWebView* related = nullptr);
  // The view of `label`, or null.
  WebKitWebView* view(std::string_view label) const;

  // Loads every view's page, one after the other in the order they were made. Their commands
  // wait until set_commands().
  void load_pages();
  // What the pages' commands run against, once the services have begun; the calls that waited
  // run now, in the order they came.
  void set_commands(commands::CommandContext ctx);

  // Sends the event to every page; any thread.
  void emit(std::string_view name, const boost::json::value& payload);

  // Called on the main thread when a view's page finished loading (its label).
  std::function<void(std::string_view)> on_page_loaded;
  // Under automation: a view asked to close (WebDriver's close); the window hides instead.
  std::function<void(std::string_view)> on_close_request;

  struct View;

 private:
  void load_next();
  void deliver(const std::string& name, const std::string& json);
  void dispatch(commands::CommandCall call);

  Options options_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<View>> views_;
  std::shared_ptr<commands::CommandContext> commands_;
  std::vector<commands::CommandCall> held_;  // calls that came before the commands could run
  std::size_t automation_handed_ = 0;        // views handed to the current automation session
  friend struct Callbacks;
};

}  // namespace mirq::shell::bridge
