// The shell on WebKitGTK. Everything here runs on the GTK main thread except
// MainThreadQueue::post, ShellApp's members and PendingReply::send, which
// other threads call and which only queue work for the main thread (a
// restart also waits for its outcome there).
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "platform/executable_update.h"
#include "common/console.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "runtime/runtime.h"
#include "shell/bridge.h"
#include "shell/linux/gobject_owner.h"
#include "shell/shell.h"

namespace qvl::shell {

namespace {

// Runs posted work on the main thread, in posting order.
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
 public:
  void post(std::function<void()> work) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(work));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (!schedule) return;
    auto* self = new std::shared_ptr<MainThreadQueue>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain_source, self,
                    [](gpointer data) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(data); });
  }

 private:
  static gboolean drain_source(gpointer data) {
    (*static_cast<std::shared_ptr<MainThreadQueue>*>(data))->drain();
    return G_SOURCE_REMOVE;
  }
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
      scheduled_ = false;
    }
    for (auto& work : batch) {
      try {
        work();
      } catch (...) {
        console::err(describe_panic(std::current_exception(), "main-thread work"));
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
};

struct Session;

// The application handle over the real window. It keeps its own copy of the
// configuration, since tasks may outlive the session.
class ShellApp final : public AppHandle {
 public:
  ShellApp(config::AppConfig config, std::shared_ptr<MainThreadQueue> queue, std::weak_ptr<Session> session)
      : config_(std::move(config)),
        queue_(std::move(queue)),
        session_(std::move(session)),
        executable_at_start_(platform::executable_path()) {}

  void emit(std::string_view event, const Json& payload) override;
  const config::AppConfig& config() const override { return config_; }
  Result<std::filesystem::path> executable_path() const override { return platform::executable_path(); }
  Result<std::filesystem::path> app_data_dir() const override {
    auto base = platform::user_data_dir();
    if (!base) return std::move(base).take_error();
    return *base / config_.identifier;
  }
  void spawn(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    runtime_.spawn_blocking(std::move(work), std::move(done));
  }
  Result<void> restart() override;
  void exit(int code) override;

 private:
  config::AppConfig config_;
  std::shared_ptr<MainThreadQueue> queue_;
  std::weak_ptr<Session> session_;
  Result<std::filesystem::path> executable_at_start_;
  Runtime runtime_;
};

// One restart, carried out on the main thread once: when the page has run
// every event delivered before it, or after kRestartPageWaitMs if the page does
// not answer. Reports only a failure, since a success replaces the process.
class PendingRestart {
 public:
  PendingRestart(std::filesystem::path executable, std::shared_ptr<std::promise<std::string>> failure)
      : executable_(std::move(executable)), failure_(std::move(failure)) {}
  void carry_out() {
    if (done_) return;
    done_ = true;
    auto restarted = platform::restart_executable(executable_, platform::process_arguments());
    failure_->set_value(restarted ? std::string("the launcher did not start again") : restarted.error());
  }

 private:
  std::filesystem::path executable_;
  std::shared_ptr<std::promise<std::string>> failure_;
  bool done_ = false;
};

// Only a page that has stopped answering should ever reach this: a slow
// machine can leave a page seconds behind a download's thousands of
// progress events, and a restart before it catches up loses the Ready it
// was about to show.
constexpr guint kRestartPageWaitMs = 15000;

// Everything one run of the shell owns, and what the plugins reach of it.
// Main thread only.
struct Session final : PluginHost, std::enable_shared_from_this<Session> {
  explicit Session(PluginSelection selection) : plugins(selection) {}

  const AppContext& context() const override { return app_context; }
  EventListeners& listeners() override { return page_listeners; }
  void deliver_to_page(const std::string& event, const Json& payload) override;
  Result<Json> window_query(std::string_view plugin, std::string_view command, const Json& args) override;
  void end_process(int code) override;
  void restart_after_page_caught_up(std::shared_ptr<PendingRestart> restart);
  // Ends this run's event loop, or keeps it from starting.
  void end_loop();
  // Connects `handler` with this session as its data, until the session ends.
  void connect(gpointer instance, const char* signal, GCallback handler);

  AppContext app_context;
  CommandHandler handler;
  SetupHook setup;
  Plugins plugins;
  bool link_clicks_to_opener = false;
  EventListeners page_listeners;
  std::shared_ptr<MainThreadQueue> queue = std::make_shared<MainThreadQueue>();
  App app;
  GObjectOwner<WebKitWebContext> web_context;
  // GTK owns the toplevel until it is destroyed; both are null from then on.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Every handler that holds a pointer to this session.
  std::vector<SignalConnection> connections;
  bool loop_ended = false;
  std::optional<int> exit_code;  // set when the page ended the process
};

void Session::end_loop() {
  loop_ended = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Session::connect(gpointer instance, const char* signal, GCallback handler) {
  connections.emplace_back(instance, signal, handler, this);
}

// The run in progress, which request_exit reaches; empty between runs, so a
// request made then ends nothing.
struct RunningSession {
  std::weak_ptr<Session> session;
  std::shared_ptr<MainThreadQueue> queue;
};
std::mutex g_running_mutex;
std::optional<RunningSession> g_running;

void set_running(std::optional<RunningSession> running) {
  std::lock_guard lock(g_running_mutex);
  g_running = std::move(running);
}

void Session::deliver_to_page(const std::string& event, const Json& payload) {
  if (!view) return;  // the window is gone; nobody listens any more
  for (const auto& listener : page_listeners.listeners_of(event)) {
    auto script = event_delivery_script(event, listener, payload);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Queued behind every reply already given, so the page's promise settles
// before the loop ends.
void Session::end_process(int code) {
  queue->post([weak = weak_from_this(), code] {
    auto live = weak.lock();
    if (!live) return;
    live->exit_code = code;
    live->end_loop();
  });
}

void ShellApp::emit(std::string_view event, const Json& payload) {
  queue_->post([session = session_, name = std::string(event), payload] {
    if (auto live = session.lock()) live->deliver_to_page(name, payload);
  });
}

// Queued behind the events already emitted, so the page gets them in order
// before the process is replaced.
Result<void> ShellApp::restart() {
  if (!executable_at_start_) return fail(executable_at_start_.error());
  auto failure = std::make_shared<std::promise<std::string>>();
  auto outcome = failure->get_future();
  auto restart = std::make_shared<PendingRestart>(*executable_at_start_, failure);
  queue_->post([session = session_, restart] {
    if (auto live = session.lock()) {
      live->restart_after_page_caught_up(restart);
    } else {
      restart->carry_out();
    }
  });
  return fail(outcome.get());
}

void ShellApp::exit(int code) {
  queue_->post([session = session_, code] {
    if (auto live = session.lock()) live->end_process(code);
  });
}

// The page evaluates scripts in order: once this empty one has run, so have
// the deliveries queued before it.
void Session::restart_after_page_caught_up(std::shared_ptr<PendingRestart> restart) {
  if (!view) return restart->carry_out();
  auto release = [](gpointer data) { delete static_cast<std::shared_ptr<PendingRestart>*>(data); };
  webkit_web_view_evaluate_javascript(
      view, "void 0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<std::shared_ptr<PendingRestart>*>(data);
        GObjectOwner<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        (*pending)->carry_out();
        delete pending;
      },
      new std::shared_ptr<PendingRestart>(restart));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRestartPageWaitMs,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<PendingRestart>*>(data))->carry_out();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PendingRestart>(restart), release);
}

// ---- window and webview queries: sizes and positions in physical pixels ----

Json size_json(int width, int height, int scale) { return Json{{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(area.width, area.height, scale)},
              {"position", position_json(area.x, area.y, scale)},
              {"workArea", {{"position", position_json(work.x, work.y, scale)},
                            {"size", size_json(work.width, work.height, scale)}}},
              {"scaleFactor", static_cast<double>(scale)}};
}

Json all_monitors_json(GdkDisplay* display) {
  Json monitors = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  }
  return monitors;
}

bool window_state_has(GtkWidget* window, GdkWindowState flag) {
  GdkWindow* surface = gtk_widget_get_window(window);
  return surface && (gdk_window_get_state(surface) & flag) != 0;
}

Json cursor_position_json(GtkWidget* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  return position_json(x, y, gtk_widget_get_scale_factor(window));
}

Result<Json> monitor_from_point_json(GtkWidget* window, const Json& args) {
  auto x = args.find("x");
  auto y = args.find("y");
  if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number()) {
    return fail("invalid args for command `monitor_from_point`: expected numbers x and y");
  }
  // The point is in physical pixels; GDK places monitors in logical ones.
  int scale = gtk_widget_get_scale_factor(window);
  auto logical = [scale](const Json& v) { return static_cast<int>(v.get<double>() / scale); };
  GdkDisplay* display = gtk_widget_get_display(window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int px = logical(*x), py = logical(*y);
    if (px >= area.x && py >= area.y && px < area.x + area.width && py < area.y + area.height) {
      return monitor_json(monitor);
    }
  }
  return Json(nullptr);
}

Result<Json> window_plugin_query(Session& session, std::string_view command, const Json& args) {
  GtkWidget* widget = session.window;
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  const auto& config = session.app_context.config.main_window;
  int scale = gtk_widget_get_scale_factor(widget);
  if (command == "get_all_windows") return Json::array({config.label});
  if (command == "scale_factor") return Json(static_cast<double>(scale));
  if (command == "title") return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (command == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return size_json(width, height, scale);
  }
  if (command == "outer_size" || command == "outer_position") {
    GdkRectangle frame{};
    if (surface) gdk_window_get_frame_extents(surface, &frame);
    return command == "outer_size" ? size_json(frame.width, frame.height, scale)
                                   : position_json(frame.x, frame.y, scale);
  }
  if (command == "inner_position") {
    int x = 0, y = 0;
    if (surface) gdk_window_get_origin(surface, &x, &y);
    return position_json(x, y, scale);
  }
  if (command == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (command == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(window)));
  if (command == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(window)));
  if (command == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(window)));
  if (command == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(window)));
  if (command == "is_maximizable") return Json(config.maximizable && config.resizable);
  if (command == "is_minimizable") return Json(config.minimizable);
  if (command == "is_enabled") return Json(static_cast<bool>(gtk_widget_is_sensitive(widget)));
  if (command == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(window)));
  if (command == "is_minimized") return Json(window_state_has(widget, GDK_WINDOW_STATE_ICONIFIED));
  if (command == "is_fullscreen") return Json(window_state_has(widget, GDK_WINDOW_STATE_FULLSCREEN));
  if (command == "is_always_on_top") return Json(window_state_has(widget, GDK_WINDOW_STATE_ABOVE));
  if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  if (command == "internal_toggle_maximize") {
    // The window is neither resizable nor maximizable, so this changes nothing.
    if (config.resizable && config.maximizable) {
      gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
    }
    return Json(nullptr);
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (command == "current_monitor") return monitor_json(surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr);
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (command == "available_monitors") return all_monitors_json(display);
  if (command == "cursor_position") return cursor_position_json(widget);
  if (command == "monitor_from_point") return monitor_from_point_json(widget, args);
  return fail(command_not_implemented(fmt::format("plugin:window|{}", command)));
}

Result<Json> webview_plugin_query(Session& session, std::string_view command) {
  const std::string& label = session.app_context.config.main_window.label;
  GtkWidget* view = GTK_WIDGET(session.view);
  int scale = gtk_widget_get_scale_factor(view);
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  if (command == "get_all_webviews") return Json::array({Json{{"windowLabel", label}, {"label", label}}});
  if (command == "webview_size") return size_json(allocation.width, allocation.height, scale);
  if (command == "webview_position") return position_json(allocation.x, allocation.y, scale);
  if (command == "internal_toggle_devtools") return Json(nullptr);  // this shell is built without them
  return fail(command_not_implemented(fmt::format("plugin:webview|{}", command)));
}

Result<Json> Session::window_query(std::string_view plugin, std::string_view command, const Json& args) {
  if (!window || !view) return fail("the window is closed");
  return plugin == "window" ? window_plugin_query(*this, command, args) : webview_plugin_query(*this, command);
}

// One page invocation awaiting its answer. Answered exactly once; when every
// copy of the responder is gone unanswered, the page still gets a rejection.
class PendingReply {
 public:
  PendingReply(std::string command, WebKitScriptMessageReply* reply, JSCContext* js_context,
               std::shared_ptr<MainThreadQueue> queue)
      : command_(std::move(command)),
        target_(std::make_shared<Target>(
            Target{ReplyOwner(webkit_script_message_reply_ref(reply)),
                   GObjectOwner<JSCContext>(JSC_CONTEXT(g_object_ref(js_context)))})),
        queue_(std::move(queue)) {}
  ~PendingReply() { send(CommandReply::rejection("Command " + command_ + " ended without an answer")); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(CommandReply answer) {
    if (answered_.exchange(true)) return;
    // The references go with the work, so they are released on the main
    // thread once it has run.
    queue_->post([target = std::move(target_), answer = std::move(answer)] { finish(*target, answer); });
  }

 private:
  using ReplyOwner = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
  struct Target {
    ReplyOwner reply;
    GObjectOwner<JSCContext> js_context;
  };

  static void finish(const Target& target, const CommandReply& answer) {
    if (answer.ok) {
      auto text = to_json_text(answer.value);
      GObjectOwner<JSCValue> value(jsc_value_new_string(target.js_context.get(), text.c_str()));
      webkit_script_message_reply_return_value(target.reply.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(target.reply.get(), answer.error.c_str());
    }
  }

  std::string command_;
  std::shared_ptr<Target> target_;
  std::shared_ptr<MainThreadQueue> queue_;
  std::atomic<bool> answered_{false};
};

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  const char* page_url = session.view ? webkit_web_view_get_uri(session.view) : nullptr;
  const std::string& label = session.app_context.config.main_window.label;
  acl::Caller caller{.window_label = label,
                     .webview_label = label,
                     .local_origin = page_url && is_page_origin_url(page_url),
                     .remote_url = page_url ? page_url : ""};
  char* text = jsc_value_to_string(value);
  auto message = parse_bridge_message(text ? text : "");
  g_free(text);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return TRUE;
  }
  auto pending =
      std::make_shared<PendingReply>(message->command, reply, jsc_value_get_context(value), session.queue);
  Invocation invocation{message->command, std::move(message->args), session.app,
                        [pending](CommandReply answer) { pending->send(std::move(answer)); }};
  try {
    session.plugins.route(std::move(invocation), caller, session, session.handler);
  } catch (...) {
    pending->send(CommandReply::rejection(describe_panic(std::current_exception(), "Command " + message->command)));
  }
  return TRUE;
}

void refuse_page_request(WebKitURISchemeRequest* request, const char* path, const char* why) {
  Owned<GError, g_error_free> error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s %s", path, why));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// `data` is the session's weak pointer: the web context may outlive the run
// that registered the scheme.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* requested = webkit_uri_scheme_request_get_path(request);
  const char* path = requested ? requested : "/";
  auto session = static_cast<std::weak_ptr<Session>*>(data)->lock();
  if (!session) return refuse_page_request(request, path, "was asked for after the window closed");
  auto answer = assets::answer_request(session->app_context.assets, path);
  if (!answer) return refuse_page_request(request, path, "not found");
  auto size = static_cast<gint64>(answer->body.size());
  Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(answer->body.data(), answer->body.size()));
  GObjectOwner<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectOwner<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), answer->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The page may navigate only within its own origin; links elsewhere and new
// windows are refused (the link opener decides about opening them outside).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const char* url = target ? webkit_uri_request_get_uri(target) : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url && is_page_origin_url(url)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu anywhere
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document replaces the page whose callbacks the listeners named.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Session*>(data)->page_listeners.clear();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  if (session.window) gtk_widget_destroy(session.window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  session.window = nullptr;
  session.view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Session*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* automation, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), session.app_context.config.product_name.c_str());
  const auto& version = session.app_context.package.version;
  webkit_application_info_set_version(info.get(), version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(automation, info.get());
  session.connect(automation, "create-web-view", G_CALLBACK(on_automation_create_web_view));
}

GObjectOwner<WebKitWebContext> make_web_context(Session& session, bool automation) {
  GObjectOwner<WebKitWebContext> web_context(webkit_web_context_new());
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      web_context.get(), scheme.c_str(), on_page_request, new std::weak_ptr<Session>(session.weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Session>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    session.connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started));
  }
  return web_context;
}

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
  Owned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

// The view is floating until the window takes it.
WebKitWebView* make_web_view(Session& session, bool automation) {
  GObjectOwner<WebKitUserContentManager> content(webkit_user_content_manager_new());
  std::string handler_name(kInvokeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler_name.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler_name;
  session.connect(content.get(), signal.c_str(), G_CALLBACK(on_invoke));
  add_user_script(content.get(), bridge_script());
  if (session.link_clicks_to_opener) add_user_script(content.get(), opener_link_script());

  GObjectOwner<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), session.app_context.config.main_window.devtools);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", session.web_context.get(),
                                            "user-content-manager", content.get(), "settings", settings.get(),
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  session.connect(view, "load-changed", G_CALLBACK(on_load_changed));
  session.connect(view, "close", G_CALLBACK(on_view_close));
  return view;
}

void set_window_icon(GtkWindow* window, const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != static_cast<std::size_t>(kWindowIconSide * kWindowIconSide * 4)) return;
  Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(rgba.data(), rgba.size()));
  GObjectOwner<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                                         kWindowIconSide, kWindowIconSide * 4));
  gtk_window_set_icon(window, icon.get());
}

void create_main_window(Session& session, bool automation) {
  const auto& config = session.app_context.config.main_window;
  session.web_context = make_web_context(session, automation);
  session.view = make_web_view(session, automation);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  session.window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_widget_set_size_request(GTK_WIDGET(session.view), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  set_window_icon(GTK_WINDOW(window), session.app_context.default_window_icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(session.view));
  session.connect(window, "destroy", G_CALLBACK(on_window_destroy));

  std::string page_url = std::string(kPageOrigin) + "/" + config.url;
  webkit_web_view_load_uri(session.view, page_url.c_str());
  if (config.visible) gtk_widget_show_all(window);
  if (config.focus) gtk_window_present(GTK_WINDOW(window));
}

bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && name == argv[i]) return true;
  }
  return false;
}

// Handles that tasks may still hold when the event loop ends. Their runtimes
// keep running detached work (a patch, a download) until the process exits,
// which must not wait for them, so they are deliberately never destroyed.
void retire_app(App app) {
  static auto* retired = new std::vector<App>;
  retired->push_back(std::move(app));
}

// Ends the session's hold on everything the window leaves behind: handlers
// that name it are disconnected, so nothing that outlives the run (the web
// context, a reference WebKit keeps) can reach it once it is gone.
void end_session(Session& session) {
  set_running(std::nullopt);
  if (session.window) gtk_widget_destroy(session.window);
  session.connections.clear();
  session.web_context.reset();
  retire_app(std::move(session.app));
}

}  // namespace

struct Builder::State {
  OpenerPlugin opener;
  bool opener_registered = false;
  bool process_registered = false;
  bool updater_registered = false;
  CommandHandler handler;
  SetupHook setup;
};

// Out of line: the header only declares State, and its deleter needs the whole type.
Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(OpenerPlugin opener) {
  state_->opener = opener;
  state_->opener_registered = true;
  return *this;
}
Builder& Builder::plugin(ProcessPlugin) {
  state_->process_registered = true;
  return *this;
}
Builder& Builder::plugin(UpdaterPlugin) {
  state_->updater_registered = true;
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  state_->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  state_->setup = std::move(hook);
  return *this;
}

Result<int> Builder::run(AppContext context, int argc, char** argv) {
  const bool automation = has_switch(argc, argv, kAutomationSwitch);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the window");

  auto session = std::make_shared<Session>(PluginSelection{.opener = state_->opener_registered,
                                                           .process = state_->process_registered,
                                                           .updater = state_->updater_registered});
  session->app_context = std::move(context);
  session->handler = state_->handler;
  session->setup = state_->setup;
  session->link_clicks_to_opener = state_->opener_registered && state_->opener.open_links_on_click;
  session->app = std::make_shared<ShellApp>(session->app_context.config, session->queue, session);
  set_running(RunningSession{session, session->queue});

  create_main_window(*session, automation);
  // Commands arrive only through the event loop, so the hook has returned
  // before the first one is delivered.
  if (session->setup) session->setup(session->app);
  if (!session->loop_ended) gtk_main();

  end_session(*session);
  return session->exit_code.value_or(0);
}

// Queued like any other work of the run, so it reaches the run that was in
// progress when it was asked for and no later one.
void request_exit() {
  std::lock_guard lock(g_running_mutex);
  if (!g_running) return;
  g_running->queue->post([session = g_running->session] {
    if (auto live = session.lock()) live->end_loop();
  });
}

}  // namespace qvl::shell
