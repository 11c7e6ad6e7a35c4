#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/commands/commands.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/services/services.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/drops.hpp"
#include "shell/handover.hpp"
#include "shell/island.hpp"
#include "shell/main_thread.hpp"
#include "shell/self_guard.hpp"
#include "shell/shortcuts.hpp"
#include "shell/sidecars.hpp"
#include "shell/tray.hpp"
#include "shell/window_shell.hpp"
#include "shell/windows.hpp"

namespace mirq::shell::app {

namespace {

namespace json = boost::json;

struct Options {
  bool automation = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") o.automation = true;
  }
  return o;
}

std::int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The default window icon, from the PNG inside the program; false when it does not decode.
bool install_default_icon() {
  std::span<const unsigned char> png = app_context::icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* icon = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon != nullptr) gtk_window_set_default_icon(icon);
  g_object_unref(loader);
  return icon != nullptr;
}

// The tray host reads the icon from a file: a copy in the runtime folder, mirq-icon/mirq.png.
std::optional<std::string> write_icon_copy(const std::string& runtime) {
  const std::string dir = mirq::platform::join_path(runtime, "mirq-icon");
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  std::span<const unsigned char> png = app_context::icon_png();
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  mirq::platform::ReplaceOptions options;
  options.mode = 0600;
  if (mirq::platform::replace_file(mirq::platform::join_path(dir, "mirq.png"), bytes, options)) {
    return std::nullopt;
  }
  return dir;
}

// What the main loop's callbacks reach: set up once, before the loop runs.
struct Running {
  engine::AppHandle app;
  commands::CommandContext commands;
  std::shared_ptr<WindowShellImpl> shell;
  GtkWindow* island = nullptr;
  GtkWindow* settings = nullptr;
  bool quitting = false;
};
Running* running = nullptr;

// Quit from the tray and by signal: what the command quit_app does (the vault's last change
// written, then the main loop ended).
void quit_app() {
  if (running == nullptr || running->quitting) return;
  running->quitting = true;
  commands::CommandCall call;
  call.name = "quit_app";
  call.reply = [](commands::CommandResult) {};
  commands::invoke_handler(running->commands, std::move(call));
}

gboolean on_signal(gpointer) {
  quit_app();
  return G_SOURCE_CONTINUE;
}

void on_tray_item(std::string_view id) {
  if (running == nullptr) return;
  if (id == "settings") {
    running->shell->open_settings_window();
  } else if (id == "quit") {
    quit_app();
  } else {
    running->app.emit("tray", json::value(id));
  }
}

void emit_file_drag(const json::value& payload) {
  if (running != nullptr) running->app.emit("file-drag", payload);
}

void hide_window_of(std::string_view label) {
  if (running == nullptr) return;
  GtkWindow* w = label == app_context::kIslandLabel ? running->island : running->settings;
  if (w != nullptr) gtk_widget_hide(GTK_WIDGET(w));
}

// The benchmark's mark: the island's first draw after its page loaded.
std::int64_t first_frame_from = 0;
gulong first_frame_handler = 0;

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  const double ms = static_cast<double>(realtime_ns() - first_frame_from) / 1e6;
  std::printf("first frame: %.1f ms\n", ms);
  std::fflush(stdout);
  g_signal_handler_disconnect(widget, first_frame_handler);
  return FALSE;
}

}  // namespace

int run_desktop(int argc, char** argv, const sidecars::BuiltPrograms& built) {
  const std::int64_t began = realtime_ns();
  const Options options = parse_options(argc, argv);
  // Automation opens WebKit's inspector to any local process: never on the user's own vault.
  // Elsewhere no inspector, and no core file of a web process that held revealed values. Both
  // before any thread starts: the web processes inherit the environment and the limit.
  if (options.automation) {
    if (std::optional<std::string> refused = self_guard::automation_refusal()) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      return 2;
    }
  } else {
    self_guard::remove_inspector_variables();
    self_guard::forbid_core_files();
  }
  // One folder moved alone would open the user's own vault with the development key.
  if (std::optional<std::string> refused = stores::folders::half_redirected_refusal("mirq")) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return 2;
  }
  // Vault values live in this process: no core file or another process may read them.
  mirq::platform::keep_memory_private();
  std::signal(SIGPIPE, SIG_IGN);

  // X11 only: windows are placed at screen positions (XWayland under Wayland).
  g_set_prgname("mirq");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building Mirq: cannot open the X display\n");
    return 1;
  }
  // GDK's own handler ends the process without a word; ours logs first.
  self_guard::on_display_lost({});
  const std::optional<std::string> data_dir = stores::folders::data_dir();
  if (!data_dir) {
    std::fprintf(stderr,
                 "Mirq cannot start: no home folder was found for its data and configuration "
                 "(set HOME)\n");
    return 1;
  }
  if (!stores::folders::make_private_dirs(*data_dir)) {
    std::fprintf(stderr, "Mirq cannot start: cannot create its data folder %s: %s\n",
                 data_dir->c_str(), mirq::platform::errno_text(errno).c_str());
    return 1;
  }
  // One instance per vault, before anything else runs: a second launch hands over and ends.
  // After the display, so that a start without one writes nothing.
  const std::optional<std::string> runtime = mirq::platform::runtime_dir(true);
  if (!runtime) {
    std::fprintf(stderr,
                 "Mirq cannot start: no private runtime folder was found (set XDG_RUNTIME_DIR "
                 "to a folder of your own with mode 0700)\n");
    return 1;
  }
  handover::Request request;
  for (int i = 0; i < argc; ++i) request.argv.emplace_back(argv[i]);
  if (char* cwd = getcwd(nullptr, 0)) {
    request.cwd = cwd;
    std::free(cwd);
  }
  handover::Claim claim = handover::claim(*data_dir, *runtime, request);
  switch (claim.outcome) {
    case handover::Claim::Outcome::first: break;
    case handover::Claim::Outcome::handed_over: return 0;
    case handover::Claim::Outcome::no_answer:
      std::fprintf(stderr, "%s\n", std::string(handover::kNoAnswer).c_str());
      return 1;
    case handover::Claim::Outcome::failed:
      std::fprintf(stderr, "Mirq cannot start: %s\n", claim.error.c_str());
      return 1;
  }

  g_set_application_name(std::string(app_context::kProductName).c_str());
  main_thread::adopt();
  if (!install_default_icon()) {
    std::fprintf(stderr, "%s\n", std::string(app_context::kContextFailed).c_str());
    return 101;
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);

  static Running state;
  running = &state;
  auto bridge = std::make_unique<bridge::PageBridge>(
      bridge::Options{options.automation, mirq::platform::join_path(*data_dir, "webview")});
  state.app.set_sink([b = bridge.get()](std::string_view name, const json::value& payload) {
    b->emit(name, payload);
  });

  // The island window exists before the set-up: it is the application's own window. The pages
  // start loading now, in one web process and the island's first, while the services load; their
  // commands wait.
  WebKitWebView* island_view =
      bridge->create_view(app_context::kIslandLabel, app_context::kIslandPage);
  WebKitWebView* settings_view =
      bridge->create_view(app_context::kSettingsLabel, app_context::kSettingsPage, island_view);
  // WebKit has set its thread signals up by now; a stray one from outside goes nowhere.
  self_guard::ignore_stray_user_signals();
  state.island = windows::create_island_window(island_view);
  drops::attach(state.island, island_view, app_context::kIslandLabel, emit_file_drag);
  if (options.automation) bridge->on_close_request = hide_window_of;
  if (const char* mark = std::getenv("MIRQ_BENCH_FIRST_FRAME")) {
    char* end = nullptr;
    const long long given = std::strtoll(mark, &end, 10);
    first_frame_from = end != mark && *end == '\0' && given > 0 ? given : began;
    bridge->on_page_loaded = [island_view](std::string_view label) {
      if (label != app_context::kIslandLabel || first_frame_handler != 0) return;
      first_frame_handler =
          g_signal_connect_after(island_view, "draw", G_CALLBACK(on_first_draw), nullptr);
      gtk_widget_queue_draw(GTK_WIDGET(island_view));
    };
  }
  bridge->load_pages();

  services::StartOptions start;
  if (options.automation) {
    // The desktop tests point the chat providers at local mocks.
    if (const char* url = std::getenv("MIRQ_TEST_ANTHROPIC_URL")) start.anthropic_url = url;
    if (const char* url = std::getenv("MIRQ_TEST_OPENAI_URL")) start.openai_url = url;
  }
  services::StartResult loaded = services::DesktopServices::load(state.app, std::move(start));
  if (!loaded.services) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 1;
  }
  services::DesktopServices& services = *loaded.services;
  // A lost display still writes the vault's last change: the writer's thread is stopped and
  // what it owed is saved on the thread that lost the display.
  self_guard::on_display_lost(
      [writer = services.engine() ? services.engine()->vault_writer : nullptr] {
        if (writer) writer->stop();
      });
  std::string screen;
  double offset = 0;
  {
    std::lock_guard lock(services.shared().settings_mutex);
    screen = services.shared().settings.screen;
    offset = services.shared().settings.islandOffset;
  }

  // The set-up: tray, settings window, the island expanded in its place, its polling on and
  // the island thread started.
  auto island = std::make_shared<island::Island>();
  island->window = state.island;
  island->app = state.app;
  island->shared = &services.shared();
  island->register_drop_targets = [] { drops::register_file_drop(); };
  if (std::optional<std::string> error = tray::build(write_icon_copy(*runtime), on_tray_item)) {
    std::fprintf(stderr, "error while building Mirq: %s\n", error->c_str());
    services.stop();
    return 1;
  }
  state.settings = windows::create_settings_window(
      settings_view, [] { running->app.emit("settings-focused", json::value(nullptr)); });
  drops::attach(state.settings, settings_view, app_context::kSettingsLabel, emit_file_drag);
  island->state->collapsed.store(false);
  island::place(island, screen, false, offset);
  gtk_widget_show(GTK_WIDGET(state.island));
  set_polling(*island->state, true);
  island::start_thread(island);

  state.shell = std::make_shared<WindowShellImpl>(island, state.settings, !options.automation);
  state.commands = services.command_context([] { main_thread::post([] { gtk_main_quit(); }); });
  state.commands.shell = state.shell;
  std::unique_ptr<engine::folder_watch::FolderWatch> bin_watch;
  services.begin([&built, &bin_watch] {
    shortcuts::register_shortcuts(running->app);
    sidecars::ensure_sidecar_programs(built);
    // From now on a copy changed while mirq runs is put back at once, not at the next start.
    bin_watch = sidecars::sidecar_watch(running->app, built);
  });
  drops::register_file_drop();
  bridge->set_commands(state.commands);
  claim.server->serve([](handover::Request) {
    main_thread::post([] { running->app.emit("tray", json::value("open")); });
  });

  gtk_main();

  main_thread::loop_ended();
  // No more hand-overs, but the locks stay until the last change is written: a launch now waits
  // for them rather than load the vault before that write and find the relay socket still held.
  claim.server->stop_serving();
  shortcuts::wait_for_presses(main_thread::kMainWait);
  // Its repairs tell the island through the services.
  bin_watch.reset();
  services.stop();
  // The writer goes with the services, not at exit.
  self_guard::on_display_lost({});
  state.app.set_sink({});
  claim.server.reset();
  return 0;
}

}  // namespace mirq::shell::app
