#include "shell/bridge.hpp"

#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "desktop/stores/applog.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/folders.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scripts.hpp"

namespace mirq::shell::bridge {

namespace json = boost::json;

struct PageBridge::View {
  PageBridge* owner = nullptr;
  std::string label;
  std::string page;
  WebKitWebView* web_view = nullptr;
  bool loaded = false;
  // Where load_next() stands with this view's page.
  enum class Load { waiting, under_way, done } load = Load::waiting;
  std::deque<std::pair<std::string, std::string>> queued;  // events until the page has loaded
};

namespace {

// The answer the page's invoke() reads: {"ok": value} or {"err": text}.
std::string answer_text(const commands::CommandResult& r) {
  json::object o;
  if (r.ok) {
    o["ok"] = r.value;
  } else {
    o["err"] = r.error;
  }
  std::string text = mirq::json::to_compact(o);
  // A value that held bad bytes must not break the page's string.
  return mirq::utf8::is_valid(text) ? text : mirq::utf8::lossy(text);
}

// One reply to a page's message, kept alive until the command answers. The last reference may
// go on a run-time thread; WebKit's objects are let go on the main thread all the same.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    auto release = [reply = reply, context = context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    main_thread::run_or_post(release);
  }
  void send(const std::string& text) {
    g_autoptr(JSCValue) v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
  }
};

// A message refused before any command ran; the page's invoke() rejects with the text.
void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// A page message's arguments: an object, or none (a bytes payload) for anything else.
std::optional<json::object> message_args(JSCValue* args, std::string& error) {
  if (args == nullptr || jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
    return json::object{};
  }
  if (!jsc_value_is_object(args) || jsc_value_is_array(args) || jsc_value_is_function(args) ||
      jsc_value_is_typed_array(args) || jsc_value_is_array_buffer(args)) {
    return std::nullopt;
  }
  g_autofree char* text = jsc_value_to_json(args, 0);
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  std::optional<json::object> out;
  if (view.size() > kMaxMessage) {
    error = "The message to Mirq is larger than 64 MiB.";
  } else {
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 512;
    json::value v = json::parse(view, ec, {}, options);
    if (!ec && v.is_object()) {
      out = std::move(v.get_object());
    } else {
      error = "The message to Mirq could not be read (nested too deeply?).";
    }
  }
  return out;
}

// Why `path` may not hold code for mirq's web processes, or none: it must be what it says (a
// folder or a file, not a link), owned by this user or root, writable by no one else.
std::optional<std::string> unsafe_to_load(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "no " + path;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return path + " is not a " + (folder ? "folder" : "file");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return path + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by other users";
  return std::nullopt;
}

// The folder WebKit loads mirq's web process extension from, beside mirq's own program: the
// installed lib folder of mirq's prefix (or the build's), which nothing of mirq's data reaches.
// Without it (the log says why) the web processes run with their memory open as before.
void use_web_extensions(WebKitWebContext* context) {
  const std::optional<std::string> exe = mirq::platform::current_exe_path();
  std::optional<std::string> refused;
  std::string folder;
  if (!exe) {
    refused = "mirq's own program file cannot be read";
  } else {
    folder = (std::filesystem::path(*exe).parent_path() / kWebExtensionsFolder)
                 .lexically_normal()
                 .string();
    refused = web_extensions_refusal(folder);
  }
  if (refused) {
    stores::applog::append_app_log("web extension not used: " + *refused +
                                   "; the web processes' memory stays open to the user's other "
                                   "programs");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

}  // namespace

std::optional<std::string> web_extensions_refusal(const std::string& folder) {
  if (std::optional<std::string> why = unsafe_to_load(folder, true)) return why;
  const std::string file = folder + "/" + std::string(kWebExtensionFile);
  if (std::optional<std::string> why = unsafe_to_load(file, false)) return why;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename() != kWebExtensionFile) {
      return folder + " holds " + entry.path().filename().string() + ", which is not mirq's";
    }
  }
  if (ec) return folder + " cannot be read: " + ec.message();
  return std::nullopt;
}

struct Callbacks {
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> path = assets::request_path(uri ? uri : "");
    std::optional<assets::Page> page;
    if (path) page = assets::resolve(*path);
    if (!page) {
      g_autoptr(GError) error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not one of Mirq's pages");
      webkit_uri_scheme_request_finish_error(request, error);
      return;
    }
    const gsize size = page->bytes.size();
    g_autoptr(GBytes) bytes = g_bytes_new(page->bytes.data(), size);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string type(page->content_type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // With headers set, the content type must be among them too, or styles are refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (page->html) {
      const std::string csp(app_context::kContentSecurityPolicy);
      soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && std::string_view(uri).starts_with(app_context::kBaseUrl)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<PageBridge::View*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      v->loaded = false;
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    v->loaded = true;
    v->load = PageBridge::View::Load::done;
    std::deque<std::pair<std::string, std::string>> queued;
    queued.swap(v->queued);
    for (auto& [name, payload] : queued) send_event(*v, name, payload);
    if (v->owner->on_page_loaded) v->owner->on_page_loaded(v->label);
    v->owner->load_next();
  }

  static gboolean on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* v = static_cast<PageBridge::View*>(data);
    // Ended on purpose (Mirq quitting): nothing to bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
    stores::applog::append_app_log(
        "web view " + v->label + ": its web process ended (" +
        (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory") +
        "); loading the page again");
    // Its page comes back in the next process the way it first loaded, one view after the
    // other. Every view of the process hears of its end in one go, so the loads begin once all
    // have heard: in the order the views were made, not the order of these calls.
    v->loaded = false;
    v->load = PageBridge::View::Load::waiting;
    PageBridge* owner = v->owner;
    main_thread::post([owner] { owner->load_next(); });
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;  // the pages have no menu of their own
  }

  static void on_close(WebKitWebView*, gpointer data) {
    auto* v = static_cast<PageBridge::View*>(data);
    if (v->owner->on_close_request) v->owner->on_close_request(v->label);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* v = static_cast<PageBridge::View*>(data);
    const char* uri = webkit_web_view_get_uri(v->web_view);
    if (uri == nullptr || !std::string_view(uri).starts_with(app_context::kBaseUrl)) {
      reply_error(reply, "Only Mirq's own pages may call Mirq.");
      return TRUE;
    }
    if (!jsc_value_is_object(message)) {
      reply_error(reply, "A message to Mirq is an object with a command name.");
      return TRUE;
    }
    g_autoptr(JSCValue) cmd = jsc_value_object_get_property(message, "cmd");
    g_autoptr(JSCValue) args = jsc_value_object_get_property(message, "args");
    g_autoptr(JSCValue) bytes = jsc_value_object_get_property(message, "bytes");
    const bool raw = bytes != nullptr && jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
    std::string name;
    if (cmd != nullptr && jsc_value_is_string(cmd)) {
      g_autofree char* text = jsc_value_to_string(cmd);
      name = text;
    }
    std::string error;
    std::optional<json::object> parsed =
        name.empty() || raw ? std::nullopt : message_args(args, error);
    if (name.empty()) {
      reply_error(reply, "A message to Mirq is an object with a command name.");
      return TRUE;
    }
    if (!error.empty()) {
      reply_error(reply, error);
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    commands::CommandCall call;
    call.name = name;
    call.args = std::move(parsed);
    call.reply = [pending](commands::CommandResult r) {
      std::string text = answer_text(r);
      main_thread::run_or_post([pending, text = std::move(text)] { pending->send(text); });
    };
    v->owner->dispatch(std::move(call));
    return TRUE;
  }

  static void send_event(PageBridge::View& v, const std::string& name, const std::string& json) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "json", g_variant_new_string(json.c_str()));
    const std::string body(page_scripts::kEmitCall);
    webkit_web_view_call_async_javascript_function(
        v.web_view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* bridge = static_cast<PageBridge*>(data);
    bridge->automation_handed_ = 0;
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "mirq");
    webkit_application_info_set_version(info, MIRQ_VERSION_MAJOR, MIRQ_VERSION_MINOR,
                                        MIRQ_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), bridge);
  }

  // The session gets the island's view first, the settings view second, and nothing after.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* bridge = static_cast<PageBridge*>(data);
    if (bridge->automation_handed_ >= bridge->views_.size()) return nullptr;
    return bridge->views_[bridge->automation_handed_++]->web_view;
  }
};

PageBridge::PageBridge(Options options) : options_(std::move(options)) {
  // A folder of Mirq's own (an ephemeral store would also silence the console lines the
  // desktop tests read); the pages themselves keep nothing there.
  const std::string data = options_.storage_dir + "/data";
  const std::string cache = options_.storage_dir + "/cache";
  g_autoptr(WebKitWebsiteDataManager) storage = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(storage);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Before the first view: a web process loads its extensions when it starts.
  use_web_extensions(context_);
  const std::string scheme(app_context::kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), Callbacks::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::on_automation_started),
                     this);
  }
}

PageBridge::~PageBridge() = default;  // the views and the context live as long as the process

WebKitWebView* PageBridge::create_view(std::string_view label, std::string_view page,
                                       WebKitWebView* related) {
  auto v = std::make_unique<View>();
  v->owner = this;
  v->label = std::string(label);
  v->page = std::string(page);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "mirq", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::mirq",
                   G_CALLBACK(Callbacks::on_message), v.get());
  const std::string allowed = std::string(app_context::kBaseUrl) + "*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  auto add_script = [&](const std::string& source) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
  };
  if (options_.automation) add_script(std::string(page_scripts::diagnostics()));
  add_script(page_scripts::page_interface(label));

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.automation);
  // The island's small window repaints only what changed: composited, every frame of its mascot
  // recomposed the whole window, which under software GL cost about a core while a card waited.
  if (label == "island") {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  if (related != nullptr) {
    // It shares the related view's context and its being driven by automation.
    v->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                               "user-content-manager", content, "settings",
                                               settings, "website-policies", policies, nullptr));
  } else {
    v->web_view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
        settings, "website-policies", policies, "is-controlled-by-automation",
        static_cast<gboolean>(options_.automation), nullptr));
  }

  g_signal_connect(v->web_view, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy), v.get());
  g_signal_connect(v->web_view, "load-changed", G_CALLBACK(Callbacks::on_load_changed), v.get());
  g_signal_connect(v->web_view, "web-process-terminated",
                   G_CALLBACK(Callbacks::on_process_terminated), v.get());
  g_signal_connect(v->web_view, "context-menu", G_CALLBACK(Callbacks::on_context_menu), nullptr);
  if (options_.automation) {
    g_signal_connect(v->web_view, "close", G_CALLBACK(Callbacks::on_close), v.get());
  }
  WebKitWebView* out = v->web_view;
  views_.push_back(std::move(v));
  return out;
}

WebKitWebView* PageBridge::view(std::string_view label) const {
  for (const auto& v : views_) {
    if (v->label == label) return v->web_view;
  }
  return nullptr;
}

void PageBridge::set_commands(commands::CommandContext ctx) {
  commands_ = std::make_shared<commands::CommandContext>(std::move(ctx));
  std::vector<commands::CommandCall> held;
  held.swap(held_);
  for (commands::CommandCall& call : held) dispatch(std::move(call));
}

void PageBridge::dispatch(commands::CommandCall call) {
  // A page may be quicker than the start: its calls wait until the commands can run.
  if (!commands_) {
    held_.push_back(std::move(call));
    return;
  }
  const std::string name = call.name;
  commands::Reply reply = call.reply;
  if (!commands::invoke_handler(*commands_, std::move(call))) {
    reply(commands::CommandResult::failure(commands::not_found_error(name)));
  }
}

void PageBridge::load_pages() { load_next(); }

// One page at a time, each once the one before has finished (or failed): on a busy machine a
// related view whose load begins while the first view's is still under way can be left half
// loaded for good (committed, never finished), its page out of reach of its commands.
void PageBridge::load_next() {
  using Load = View::Load;
  for (const auto& v : views_) {
    if (v->load == Load::under_way) return;  // its end begins the next
  }
  for (const auto& v : views_) {
    if (v->load != Load::waiting) continue;
    v->load = Load::under_way;
    const std::string uri = std::string(app_context::kBaseUrl) + v->page;
    webkit_web_view_load_uri(v->web_view, uri.c_str());
    return;
  }
}

void PageBridge::emit(std::string_view name, const json::value& payload) {
  std::string text = mirq::json::to_compact(payload);
  if (!mirq::utf8::is_valid(text)) text = mirq::utf8::lossy(text);
  std::string event = mirq::utf8::lossy(name);
  main_thread::post(
      [this, event = std::move(event), text = std::move(text)] { deliver(event, text); });
}

void PageBridge::deliver(const std::string& name, const std::string& json) {
  for (const auto& v : views_) {
    if (v->loaded) {
      Callbacks::send_event(*v, name, json);
      continue;
    }
    v->queued.emplace_back(name, json);
    if (v->queued.size() > kMaxQueued) v->queued.pop_front();
  }
}

}  // namespace mirq::shell::bridge
