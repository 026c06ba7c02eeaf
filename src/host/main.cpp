// The desktop host: one window on the embedded client page, with the page's bridge commands.
//
// Options: --profile NAME and --relay ADDRESS, each followed by its value, anywhere on the
// command line; every other argument is ignored. PAIRLOOM_AUTOMATION=1 lets WebKitWebDriver drive
// the window; PAIRLOOM_TRACE_STARTUP=1 reports when the page has first loaded.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_window.h"
#include "host_commands.h"
#include "launch_args.h"

namespace {

constexpr int kFailedStartStatus = 101;

bool envFlag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Kept as raw bytes: an argument that is not UTF-8 is never an error.
  const std::vector<std::string> args(argv, argv + argc);

  g_set_prgname("pairloom");
  g_set_application_name("Pairloom");
  // GTK gets no arguments, so options such as --display are not taken from the user's command line.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "failed to start Pairloom: cannot open display %s\n",
                 display && *display ? display : "(DISPLAY is not set)");
    return kFailedStartStatus;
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
