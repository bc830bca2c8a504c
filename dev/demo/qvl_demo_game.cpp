// The demo edition's "qvl.exe": stands in for the game so that Play visibly
// does something on this machine. It prints its arguments to standard output
// (the sign-in token shortened, never whole), then shows a small window with
// the edition's version and the shortened token until it is clicked or its
// time is up. Without a display it prints and waits instead.
//
// QVL_DEMO_GAME_SECONDS sets how long it stays (default 20; 0 ends at once).
// The version comes from "version.txt" in the working directory, which the
// launcher sets to the edition directory. A native program, not a Windows
// one, so the launcher starts it directly.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int kDefaultSeconds = 20;
constexpr const char* kTitle = "Quorvale (demo)";

// Enough to tell two tokens apart, too little to use one.
std::string shortened_token(const std::string& token) {
  if (token.empty()) return "(empty)";
  const std::string length = std::to_string(token.size()) + " characters";
  if (token.size() < 12) return "(" + length + ")";
  return token.substr(0, 4) + "\xE2\x80\xA6 (" + length + ")";
}

int seconds_to_stay() {
  const char* text = std::getenv("QVL_DEMO_GAME_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultSeconds;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) return kDefaultSeconds;
  return static_cast<int>(value > 3600 ? 3600 : value);
}

std::string edition_version() {
  std::ifstream in("version.txt");
  std::string version;
  std::getline(in, version);
  return version.empty() ? "of unknown version" : version;
}

struct Session {
  std::string version;
  std::string token;  // shortened
  int seconds_left = 0;
  GtkWidget* countdown = nullptr;
};

std::string countdown_text(int seconds) {
  return "Click anywhere to close \xC2\xB7 closes by itself in " + std::to_string(seconds) + " s";
}

gboolean on_tick(gpointer data) {
  auto* session = static_cast<Session*>(data);
  if (--session->seconds_left <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  gtk_label_set_text(GTK_LABEL(session->countdown), countdown_text(session->seconds_left).c_str());
  return G_SOURCE_CONTINUE;
}

gboolean on_click(GtkWidget*, GdkEventButton*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

void apply_style() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "window { background: linear-gradient(#241b2f, #0f0b14); }"
                                  "label { color: #d1cbbc; font-family: Georgia, serif; }"
                                  "#title { color: #f2e1b6; font-size: 30px; font-weight: bold; letter-spacing: 6px; }"
                                  "#version { color: #e0b860; font-size: 15px; }"
                                  "#footer { color: #8f8677; font-size: 11px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GtkWidget* add_label(GtkWidget* box, const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(text.c_str());
  if (name != nullptr) gtk_widget_set_name(label, name);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  return label;
}

void show_window(Session& session) {
  apply_style();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 280);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_click), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(box), 28);
  add_label(box, "QUORVALE", "title");
  add_label(box, "Demo edition " + session.version, "version");
  add_label(box, "You are in the game. Signed in with token " + session.token + ".", nullptr);
  session.countdown = add_label(box, countdown_text(session.seconds_left), "footer");
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);

  g_timeout_add_seconds(1, on_tick, &session);
  gtk_main();
}

}  // namespace

int main(int argc, char** argv) {
  Session session;
  session.version = edition_version();
  session.seconds_left = seconds_to_stay();
  std::printf("%s %s started in %s\n", kTitle, session.version.c_str(),
              std::filesystem::current_path().string().c_str());
  for (int i = 1; i < argc; ++i) {
    const bool is_token = i > 1 && std::string(argv[i - 1]) == "--token";
    if (is_token) session.token = shortened_token(argv[i]);
    std::printf("argument %d: %s\n", i, is_token ? session.token.c_str() : argv[i]);
  }
  if (session.token.empty()) session.token = "(none given)";
  std::fflush(stdout);

  if (session.seconds_left == 0) return 0;
  if (!gtk_init_check(&argc, &argv)) {
    std::printf("%s: no display; staying %d s without a window\n", kTitle, session.seconds_left);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(session.seconds_left));
  } else {
    show_window(session);
  }
  std::printf("%s: closed\n", kTitle);
  return 0;
}
