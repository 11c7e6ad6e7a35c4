/*
 * Builds the tray icon and its menu once per process from the MENU table. build() keeps the click
 * handler in a file-level function object and makes one menu entry per MENU row, a separator where
 * the id is empty. Each clickable entry's "activate" reaches on_activate with that row's address,
 * and on_activate passes the row's id on to the stored handler. The indicator is made last and
 * given its title, the menu and the active status; any failure returns its text, and success
 * returns nullopt.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "shell/app_context.hpp"

namespace mirq::shell::tray {

namespace {

// Where the menu's clicks go; set once, by build().
std::function<void(std::string_view)> clicked;

void on_activate(GtkMenuItem*, gpointer data) {
  // The data is the address of an element of the constexpr MENU array, which lives for the whole
  // program, so it is still valid whenever a click arrives.
  if (clicked) clicked(static_cast<const Item*>(data)->id);
}

}  // namespace

std::optional<std::string> build(std::optional<std::string> icon_dir,
                                 std::function<void(std::string_view)> on_item) {
  // The icon and its menu live as long as the process.
  clicked = std::move(on_item);
  GtkWidget* menu = gtk_menu_new();
  for (const Item& item : MENU) {
    GtkWidget* entry = nullptr;
    if (item.id.empty()) {
      entry = gtk_separator_menu_item_new();
    } else {
      const std::string label(item.label);
      entry = gtk_menu_item_new_with_label(label.c_str());
      // The const_cast is there only because the signal takes a non-const gpointer; on_activate
      // only reads through it.
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), const_cast<Item*>(&item));
    }
    if (entry == nullptr) return "the tray menu item could not be made";
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  // Copied into a std::string so that c_str() is null-terminated, which a string_view does not
  // promise.
  const std::string id(app_context::kTrayId);
  AppIndicator* indicator =
      icon_dir
          ? app_indicator_new_with_path(
                id.c_str(), "mirq", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str())
          : app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return "the tray icon could not be made";
  // The indicator's title is what the tray shows as its tooltip.
  const std::string tooltip(app_context::kTrayTooltip);
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

}  // namespace mirq::shell::tray
