#include "shell/drops.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "desktop/stores/applog.hpp"
#include "json_text/utf8.hpp"

namespace mirq::shell::drops {
namespace {

namespace json = boost::json;

// One window's drop target, and the drag now over it.
struct Target {
  std::string label;
  std::string view_class;  // the type of the view whose drops it took
  Emit emit;
  bool announced = false;

  GdkDragContext* drag = nullptr;  // a reference of ours while set
  bool asked = false;              // its paths were asked for and have not come yet
  bool has_files = false;
  std::vector<std::string> paths;
  bool drop_waiting = false;  // dropped before its paths came
  guint drop_time = 0;
  guint leave_source = 0;  // the leave that a drop right after it would cancel
};

// Every target lives until the process ends, as its window does.
std::vector<std::unique_ptr<Target>>& targets() {
  static std::vector<std::unique_ptr<Target>> all;
  return all;
}

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

void emit_file_drag(Target& t, std::string_view type, const std::vector<std::string>& paths) {
  if (type != "over") {
    stores::applog::append_app_log("drag-diag: " + std::string(type) + " " +
                                   std::to_string(paths.size()) + " file(s) on " + t.label);
  }
  json::array list;
  list.reserve(paths.size());
  for (const std::string& p : paths) list.emplace_back(p);
  t.emit(json::object{{"label", t.label}, {"type", type}, {"paths", std::move(list)}});
}

GdkDragAction action_for(const Target& t, GdkDragContext* drag) {
  return t.has_files && (gdk_drag_context_get_actions(drag) & GDK_ACTION_COPY) != 0
             ? GDK_ACTION_COPY
             : static_cast<GdkDragAction>(0);
}

void forget_drag(Target& t) {
  if (t.leave_source != 0) g_source_remove(t.leave_source);
  t.leave_source = 0;
  if (t.drag != nullptr) g_object_unref(t.drag);
  t.drag = nullptr;
  t.asked = false;
  t.has_files = false;
  t.paths.clear();
  t.drop_waiting = false;
}

// The leave of a drag with files; `t` forgets it.
void leave(Target& t) {
  const bool had_files = t.has_files;
  forget_drag(t);
  if (had_files) emit_file_drag(t, "leave", {});
}

void finish_drop(Target& t, GdkDragContext* drag, guint time) {
  const bool files = t.has_files;
  std::vector<std::string> paths = std::move(t.paths);
  gtk_drag_finish(drag, files, FALSE, time);
  forget_drag(t);
  if (files) emit_file_drag(t, "drop", paths);
}

// The paths came (or a drag offers none): "enter", and the answer to the motion that asked.
void paths_known(Target& t, GdkDragContext* drag, std::vector<std::string> paths, guint time) {
  t.asked = false;
  t.paths = std::move(paths);
  t.has_files = !t.paths.empty();
  if (t.has_files) {
    emit_file_drag(t, "enter", t.paths);
  } else {
    stores::applog::append_app_log("drag-diag: a drag with no files entered " + t.label);
  }
  if (t.drop_waiting) {
    finish_drop(t, drag, t.drop_time);
  } else {
    gdk_drag_status(drag, action_for(t, drag), time);
  }
}

// A drag not seen before: one whose source ended midway gets its leave first.
void begin_drag(Target& t, GtkWidget* widget, GdkDragContext* drag, guint time) {
  leave(t);
  t.drag = GDK_DRAG_CONTEXT(g_object_ref(drag));
  bool offers = false;
  for (GList* l = gdk_drag_context_list_targets(drag); l != nullptr; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list()) offers = true;
  }
  if (!offers) {
    paths_known(t, drag, {}, time);
    return;
  }
  t.asked = true;
  gtk_drag_get_data(widget, drag, uri_list(), time);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  Target& t = *static_cast<Target*>(data);
  if (t.leave_source != 0) leave(t);  // left and came back within one pass of the loop
  if (t.drag != drag) {
    begin_drag(t, widget, drag, time);
  } else if (!t.asked) {
    gdk_drag_status(drag, action_for(t, drag), time);
    if (t.has_files) emit_file_drag(t, "over", {});
  }
  return TRUE;
}

gboolean leave_later(gpointer data) {
  Target& t = *static_cast<Target*>(data);
  t.leave_source = 0;
  leave(t);
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer data) {
  Target& t = *static_cast<Target*>(data);
  if (drag != t.drag || t.leave_source != 0) return;
  // GTK leaves right before it drops, in the same pass: a drop then cancels this.
  t.leave_source = g_idle_add(leave_later, &t);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  Target& t = *static_cast<Target*>(data);
  if (t.leave_source != 0) g_source_remove(t.leave_source);
  t.leave_source = 0;
  if (t.drag != drag) begin_drag(t, widget, drag, time);
  if (t.asked) {
    t.drop_waiting = true;
    t.drop_time = time;
    return TRUE;
  }
  finish_drop(t, drag, time);
  return TRUE;
}

void on_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
  Target& t = *static_cast<Target*>(data);
  if (drag != t.drag || !t.asked) return;
  std::vector<std::string> paths;
  // A source that ended or refused answers with no data: no files.
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    paths = file_paths(uris);
    g_strfreev(uris);
  }
  paths_known(t, drag, std::move(paths), time);
}

}  // namespace

void attach(GtkWindow* window, WebKitWebView* view, std::string_view label, Emit emit) {
  auto t = std::make_unique<Target>();
  t->label = std::string(label);
  t->view_class = G_OBJECT_TYPE_NAME(view);
  t->emit = std::move(emit);
  // The view takes no drops of its own any more; its window takes them all, for the whole view.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(GTK_WIDGET(window), static_cast<GtkDestDefaults>(0), &entry, 1,
                    GDK_ACTION_COPY);
  GtkWidget* w = GTK_WIDGET(window);
  g_signal_connect(w, "drag-motion", G_CALLBACK(on_motion), t.get());
  g_signal_connect(w, "drag-leave", G_CALLBACK(on_leave), t.get());
  g_signal_connect(w, "drag-drop", G_CALLBACK(on_drop), t.get());
  g_signal_connect(w, "drag-data-received", G_CALLBACK(on_data), t.get());
  targets().push_back(std::move(t));
}

void register_file_drop() {
  for (const std::unique_ptr<Target>& t : targets()) {
    if (t->announced) continue;
    t->announced = true;
    stores::applog::append_app_log("drag-diag: file drops on " + t->label + " go to Mirq (" +
                                   t->view_class + ")");
  }
}

std::vector<std::string> file_paths(const char* const* uris) {
  std::vector<std::string> out;
  const char* own_host = g_get_host_name();
  for (const char* const* u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(*u, &host, nullptr);
    const bool local = host == nullptr || *host == '\0' || std::strcmp(host, "localhost") == 0 ||
                       std::strcmp(host, own_host) == 0;
    if (name != nullptr && local) out.push_back(mirq::utf8::lossy(name));
    g_free(name);
    g_free(host);
  }
  return out;
}

}  // namespace mirq::shell::drops
