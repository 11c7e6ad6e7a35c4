// Files dragged onto the island or the settings window reach the pages as "file-drag" events
// {label, type, paths}, type "enter" (with the paths), "over", "leave" or "drop" (with the paths),
// and short "drag-diag: " lines go to mirq.log. The web view's own drop handling is taken off each
// view and Mirq's put on its window instead, so a drag never reaches the page as HTML drop events.
//
// A drag's paths are read from its text/uri-list at its first motion; a drag that offers none, or
// only links that are no local files, counts as a drag without files: it may not be dropped and
// nothing is emitted for it. GTK reports a leave right before every drop; that leave is dropped.
//
// Threads: the GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace mirq::shell::drops {

// Sends one "file-drag" payload to the pages.
using Emit = std::function<void(const boost::json::value&)>;

// Makes `window`, which holds `view`, take the drags for the pages under `label`, from now on.
void attach(GtkWindow* window, WebKitWebView* view, std::string_view label, Emit emit);

// The registration of the file-drop targets that the island's commands ask for. The windows take
// drops from attach() on and keep them, so this only logs "drag-diag: file drops on {label} go to
// Mirq (WebKitWebView)", once for each window.
void register_file_drop();

// The local files a text/uri-list names, in its order: "file:" links of this machine only, each
// name as text, bytes that are no UTF-8 replaced by U+FFFD. `uris` ends with a null.
std::vector<std::string> file_paths(const char* const* uris);

}  // namespace mirq::shell::drops
