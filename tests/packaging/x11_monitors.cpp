// Holds RandR monitors on an X server for as long as it runs (the server drops a client's monitors
// when its connection closes): x11_monitors WxH+X+Y... The first takes the screen's output, which
// hides the server's automatic monitor. Prints "ready" once they are set; ends on SIGTERM.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_monitors: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  for (int i = 1; i < argc; ++i) {
    int width = 0, height = 0, x = 0, y = 0;
    if (std::sscanf(argv[i], "%dx%d+%d+%d", &width, &height, &x, &y) != 4) {
      std::fprintf(stderr, "x11_monitors: not WxH+X+Y: %s\n", argv[i]);
      return 2;
    }
    const bool withOutput = i == 1 && resources && resources->noutput > 0;
    XRRMonitorInfo* info = XRRAllocateMonitor(display, withOutput ? 1 : 0);
    info->name = XInternAtom(display, ("OUT-" + std::to_string(i)).c_str(), False);
    info->x = x;
    info->y = y;
    info->width = width;
    info->height = height;
    info->mwidth = width / 4;
    info->mheight = height / 4;
    info->primary = i == 1;
    if (withOutput) info->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display, root, info);
    XRRFreeMonitors(info);
  }
  if (resources) XRRFreeScreenResources(resources);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  XCloseDisplay(display);
  return 0;
}
