#include "shell/clipboard.hpp"

#include <gtk/gtk.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <utility>

#include "core/mask.hpp"
#include "desktop/engine/engine.hpp"
#include "shell/main_thread.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace mirq::shell::clipboard {

namespace {

enum Info : guint { kText = 1, kHint = 2 };

// What the clipboard offers while we own it; wiped when it is replaced.
struct Offered {
  std::string text;
  ~Offered() { explicit_bzero(text.data(), text.size()); }
};

// The copies of vault values so far; the main thread alone counts them.
std::uint64_t copies = 0;

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void give(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* offered = static_cast<const Offered*>(owner);
  if (info == kHint) {
    static constexpr char kSecret[] = "secret";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
    return;
  }
  gtk_selection_data_set_text(data, offered->text.data(), static_cast<gint>(offered->text.size()));
}

void release(GtkClipboard*, gpointer owner) { delete static_cast<Offered*>(owner); }

std::string write_error(std::string_view why) {
  return "Couldn't write the clipboard: " + std::string(why);
}

// Main thread. Offers `text` as UTF-8 text (and, for a secret, the password-manager hint).
std::optional<std::string> offer(std::string text, bool secret) {
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return write_error("the text is too long");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  if (secret) {
    const std::string hint(kSecretHintTarget);
    gtk_target_list_add(list, gdk_atom_intern(hint.c_str(), FALSE), 0, kHint);
  }
  int n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  auto* offered = new Offered{std::move(text)};
  const gboolean ok =
      gtk_clipboard_set_with_data(board(), targets, static_cast<guint>(n), give, release, offered);
  gtk_target_table_free(targets, n);
  if (!ok) {
    delete offered;
    return write_error("another program kept the clipboard");
  }
  // Plain text may outlive Mirq in a clipboard manager; a secret never does.
  if (!secret) gtk_clipboard_set_can_store(board(), nullptr, 0);
  return std::nullopt;
}

struct ClearJob {
  std::string text;
  std::uint64_t generation = 0;
  ~ClearJob() { explicit_bzero(text.data(), text.size()); }
};

void clear_if_unchanged(GtkClipboard*, const gchar* now, gpointer data) {
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  if (now == nullptr || job->generation != copies || job->text != now) return;
  (void)offer(std::string(), false);  // an empty text, not an empty clipboard
}

gboolean clear_later(gpointer data) {
  auto* job = static_cast<ClearJob*>(data);
  if (job->generation != copies) {
    delete job;
    return G_SOURCE_REMOVE;
  }
  gtk_clipboard_request_text(board(), clear_if_unchanged, job);
  return G_SOURCE_REMOVE;
}

// When the clipboard's owner was last heard from, on the steady clock: its first answer to a read
// or a chunk of a large text arriving. A read waits for as long as the owner keeps sending.
std::atomic<std::chrono::steady_clock::rep> last_heard{0};

void heard_now() { last_heard.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

// The property GDK reads a selection into; main thread.
Atom selection_property = 0;

// Sees every X event before GDK: a selection's answer, or a new value of the property a selection
// is read into (one chunk of an incremental transfer).
GdkFilterReturn watch_owner(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type == SelectionNotify || (e->type == PropertyNotify &&
                                     e->xproperty.state == PropertyNewValue &&
                                     e->xproperty.atom == selection_property)) {
    heard_now();
  }
  return GDK_FILTER_CONTINUE;
}

// Main thread.
void watch_owner_once() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  selection_property = gdk_x11_get_xatom_by_name_for_display(display, "GDK_SELECTION");
  gdk_window_add_filter(nullptr, watch_owner, nullptr);
}

// One read of the clipboard's text, asking for the text targets one after the other as GTK's own
// text request does, but no further once its reader gave up: an owner that was silent may answer
// a later request after all, and a second transfer beside a reader's new one can stall both.
struct TextRead {
  main_thread::Pending<std::optional<std::string>> pending;
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::size_t target = 0;
};

constexpr const char* kTextTargets[] = {"UTF8_STRING", "COMPOUND_TEXT", "STRING"};

void ask_for_text(std::unique_ptr<TextRead> read);

void text_received(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<TextRead> read(static_cast<TextRead*>(user));
  g_autofree gchar* text = reinterpret_cast<gchar*>(gtk_selection_data_get_text(data));
  if (text == nullptr && !read->abandoned->load() && ++read->target < std::size(kTextTargets)) {
    ask_for_text(std::move(read));
    return;
  }
  read->pending.deliver(text ? std::optional<std::string>(text) : std::nullopt);
}

// Main thread.
void ask_for_text(std::unique_ptr<TextRead> read) {
  GdkAtom target = gdk_atom_intern_static_string(kTextTargets[read->target]);
  gtk_clipboard_request_contents(board(), target, text_received, read.release());
}

}  // namespace

ReadResult read_text() {
  main_thread::Pending<std::optional<std::string>> pending;
  if (main_thread::is_main_thread()) return {std::nullopt, std::string(kNoText)};
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  main_thread::post([pending, asked, abandoned] {
    watch_owner_once();
    heard_now();
    asked->store(true);
    ask_for_text(std::make_unique<TextRead>(TextRead{pending, abandoned}));
  });
  // The read starts when the main thread gets to it, however busy it is; from then on it gives
  // up only once the owner has been silent for kReadWait, so a large text on a loaded machine is
  // read to its end.
  using Clock = std::chrono::steady_clock;
  std::optional<std::optional<std::string>> got;
  while (!(got = pending.wait(std::chrono::milliseconds(250))) && !main_thread::has_loop_ended()) {
    if (!asked->load()) continue;
    const Clock::time_point heard{Clock::duration(last_heard.load())};
    if (Clock::now() - heard >= kReadWait) break;
  }
  if (!got) abandoned->store(true);
  if (!got || !*got || (*got)->empty()) return {std::nullopt, std::string(kNoText)};
  return {std::move(**got), {}};
}

std::optional<std::string> write_text(std::string text) {
  std::optional<std::optional<std::string>> r = main_thread::call<std::optional<std::string>>(
      [text = std::move(text)]() mutable { return offer(std::move(text), false); });
  if (!r) return write_error("Mirq's window thread did not answer");
  return *r;
}

std::optional<std::string> copy_with_auto_clear(std::string text) {
  // Writing and counting in one task: of two copies at once, the later one is the one counted
  // last, so only it clears.
  std::optional<std::optional<std::string>> r =
      main_thread::call<std::optional<std::string>>([text = std::move(text)]() mutable {
        auto job = std::make_unique<ClearJob>();
        job->text = text;
        if (std::optional<std::string> error = offer(std::move(text), true)) return error;
        job->generation = ++copies;
        g_timeout_add_full(G_PRIORITY_DEFAULT,
                           static_cast<guint>(std::chrono::milliseconds(kClearAfter).count()),
                           clear_later, job.release(), nullptr);
        return std::optional<std::string>();
      });
  if (!r) return write_error("Mirq's window thread did not answer");
  return *r;
}

ActionResult mask_clipboard(const engine::AppHandle& app) {
  std::shared_ptr<engine::Engine> engine = app.engine();
  if (!engine) return {std::nullopt, "The Mirq engine is not running."};
  ReadResult read = read_text();
  if (!read.text) return {std::nullopt, std::move(read.error)};
  mirq::mask::MaskResult r = engine->mask_and_record(app, *read.text, "clipboard", "clipboard",
                                                     "Clipboard", "Masked {n} in the clipboard");
  if (r.count == 0) return {0, {}};
  if (std::optional<std::string> error = write_text(std::move(r.text))) {
    return {std::nullopt, std::move(*error)};
  }
  return {r.count, {}};
}

ActionResult unmask_clipboard(const engine::AppHandle& app) {
  std::shared_ptr<engine::Engine> engine = app.engine();
  if (!engine) return {std::nullopt, "The Mirq engine is not running."};
  ReadResult read = read_text();
  if (!read.text) return {std::nullopt, std::move(read.error)};
  engine::Engine::Rehydrated r = engine->rehydrate_text(app, *read.text, "clipboard", "Clipboard");
  if (r.keys.empty()) return {0, {}};
  // The restored text holds the real values: offered and cleared as a copy of a vault value.
  if (std::optional<std::string> error = copy_with_auto_clear(std::move(r.text))) {
    return {std::nullopt, std::move(*error)};
  }
  return {r.keys.size(), {}};
}

}  // namespace mirq::shell::clipboard
