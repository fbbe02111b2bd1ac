// Time from a POST /moduleRun that starts the watermark overlay to the first overlay window being
// mapped on the X display: watches the root window's MapNotify events (override-redirect windows
// only), sends the request over plain HTTP, and prints the milliseconds between sending the request
// and the map. Run by bench/requests/run.sh; DISPLAY names the display.
//
//   overlay_map_latency PORT BODY [TIMEOUT-SECONDS]
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int sendModuleRun(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request = "POST /moduleRun HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: overlay_map_latency PORT BODY [TIMEOUT-SECONDS]\n");
    return 2;
  }
  const double timeoutSeconds = argc > 3 ? std::atof(argv[3]) : 20;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const auto sent = std::chrono::steady_clock::now();
  const int http = sendModuleRun(std::atoi(argv[1]), argv[2]);
  if (http < 0) {
    std::fprintf(stderr, "cannot send the request\n");
    return 1;
  }
  const auto deadline = sent + std::chrono::duration<double>(timeoutSeconds);
  pollfd watch{ConnectionNumber(display), POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.override_redirect) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        std::printf("%.1f\n", ms);
        ::close(http);
        XCloseDisplay(display);
        return 0;
      }
    }
    ::poll(&watch, 1, 50);
  }
  std::fprintf(stderr, "no overlay window was mapped within %.0f s\n", timeoutSeconds);
  return 1;
}
