// The desktop host: one window on the embedded client page, with the page's bridge commands.
//
// Options: --profile NAME and --relay ADDRESS, each followed by its value, anywhere on the
// command line; --help (-h) and --version print and exit without a window; every other argument
// is ignored. PAIRLOOM_AUTOMATION=1 lets WebKitWebDriver drive
// the window; PAIRLOOM_TRACE_STARTUP=1 reports when the page has first loaded. One host at a time
// per profile: a second one says so and exits with 101. When the lock cannot be set up at all,
// the host says so on stderr and runs without it.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_window.h"
#include "host_commands.h"
#include "launch_args.h"
#include "profile_lock.h"

namespace {

constexpr int kFailedStartStatus = 101;

bool envFlag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

// Tells the user, who may have started the host from a menu and never sees stderr, and waits
// until they close the message.
void reportProfileInUse(const std::string& name) {
  std::fprintf(stderr, "failed to start Pairloom: 档案 %s 已经在另一个窗口里打开了\n",
               name.c_str());
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
      "这个档案已经在另一个窗口里打开了：%s。同一台电脑上想同时用两个身份，请用不同的 --profile。",
      name.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Pairloom");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// An X server that takes several new clients at once may hang up on one of them before it
// answers; a window opened together with other programs must not fail for that. Without a
// display at all, every attempt fails at once and the pause adds under half a second.
bool openDisplay() {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    if (attempt == kAttempts) return false;
    g_usleep(attempt * 50 * G_TIME_SPAN_MILLISECOND);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Kept as raw bytes: an argument that is not UTF-8 is never an error.
  const std::vector<std::string> args(argv, argv + argc);

  switch (pairloom::infoRequest(args)) {
    case pairloom::InfoRequest::kHelp:
      std::fputs(pairloom::usageText().c_str(), stdout);
      return 0;
    case pairloom::InfoRequest::kVersion:
      std::fputs(pairloom::versionText().c_str(), stdout);
      return 0;
    case pairloom::InfoRequest::kNone:
      break;
  }

  g_set_prgname("pairloom");
  g_set_application_name("Pairloom");
  // GTK gets no arguments, so options such as --display are not taken from the user's command line.
  if (!openDisplay()) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "failed to start Pairloom: cannot open display %s\n",
                 display && *display ? display : "(DISPLAY is not set)");
    return kFailedStartStatus;
  }

  // Every host shares one page store, where the page rewrites a profile's record whole: a second
  // window of the same profile would silently undo the first one's changes. Held until exit.
  const std::string profile = pairloom::profileName(pairloom::argValue(args, "--profile"));
  gchar* lockDir = g_build_filename(g_get_user_data_dir(), "pairloom", "profiles", nullptr);
  const pairloom::ProfileLock lock = pairloom::ProfileLock::acquire(lockDir, profile);
  g_free(lockDir);
  switch (lock.status()) {
    case pairloom::ProfileLock::Status::kHeld:
      break;
    case pairloom::ProfileLock::Status::kTakenElsewhere:
      reportProfileInUse(profile);
      return kFailedStartStatus;
    case pairloom::ProfileLock::Status::kFailed:
      // Only another host holding the profile is a reason to refuse; a data folder that cannot
      // hold the lock file must not lock the user out of their profile.
      std::fprintf(stderr, "Pairloom: running without the profile lock: %s\n",
                   lock.error().c_str());
      break;
  }

  pairloom::AppWindow window({.automation = envFlag("PAIRLOOM_AUTOMATION"),
                              .traceStartup = envFlag("PAIRLOOM_TRACE_STARTUP"),
                              .started = started});
  const pairloom::CommandTable commands = pairloom::hostCommands(args, window.window());
  window.serve(commands);
  window.setTitle(pairloom::windowTitle(pairloom::argValue(args, "--profile")));
  window.show();
  gtk_main();
  return 0;
}
