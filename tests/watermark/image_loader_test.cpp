// Loading the watermark picture: files of several formats, files that are no picture, and URLs
// served by a small local HTTP server (success, not found, a server that never answers, a body
// over the size cap), plus the renderer picking up a picture that arrives after layout.
#include "watermark/image_loader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "watermark/app/filigro.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"
#include "tests/support/test_support.h"

using namespace watermark;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The shared temporary folder, with its files named as `dir / "name"`.
struct TempDir : testsupport::TempDir {
  fs::path operator/(const std::string& name) const { return file(name); }
};

// The stream iterators copy raw bytes without skipping white space, and binary mode leaves line
// ends as they are. A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// A solid RGB picture saved by gdk-pixbuf in `format` ("png" or "jpeg").
void writePicture(const fs::path& path, const char* format, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // The fill value is red, green, blue, alpha from the top byte down, so the picture is 0x20,
  // 0x80, 0xC0; the alpha byte has no effect as the pixbuf has no alpha channel. PngAndJpegDecode
  // checks these same three values, so change both together.
  gdk_pixbuf_fill(pixbuf, 0x2080C0FF);
  GError* error = nullptr;
  // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void. A
  // failed save is recorded as a test failure, but the calling test goes on.
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), format, &error, nullptr)) << (error ? error->message : "");
  g_object_unref(pixbuf);
}

// A one-connection-at-a-time HTTP/1.0 server on 127.0.0.1 with a canned behaviour.
class TinyHttpServer {
 public:
  enum class Mode { Serve, NotFound, Silent, Huge };

  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back for url(). The thread starts last, because run() uses listener_ as soon as it begins.
  TinyHttpServer(Mode mode, std::vector<unsigned char> body = {}) : mode_(mode), body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag lets run() and handle() leave their waiting loops, the join waits
  // until they have, and only then is the listener closed. Closing it earlier would leave the
  // thread polling a closed descriptor, or one reused for something else.
  ~TinyHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // The path is appended as given, with no encoding, so a test can pass a space and see what the
  // client makes of it.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, since handle() writes the string on the server thread. It
  // is empty until a request has been read, and a later request replaces it.
  std::string lastRequestLine() {
    std::lock_guard lock(mutex_);
    return requestLine_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit is what lets the loop look at stop_ again when nobody connects; a blocking
      // accept would hang the destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  // Reads until the blank line that ends the request headers, which may arrive in several pieces,
  // then records the request line and answers according to mode_. A client that hangs up before
  // that blank line gets no answer and leaves requestLine_ unchanged.
  void handle(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requestLine_ = request.substr(0, request.find("\r\n"));
    }
    switch (mode_) {
      case Mode::Serve:
        send(client, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
        sendBytes(client, body_.data(), body_.size());
        break;
      case Mode::NotFound:  // an error page, whatever its body
        // FailuresSettleAsFailed passes a valid PNG as this body, so the status code is the one
        // reason for the client to refuse it.
        send(client, "HTTP/1.0 404 Not Found\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
        sendBytes(client, body_.data(), body_.size());
        break;
      case Mode::Silent:
        while (!stop_) {  // holds the connection open and never answers
          pollfd p{client, POLLIN, 0};
          // Readable with nothing to receive means the client has closed its end, so the handler
          // can leave before the server is stopped. Bytes that do arrive are dropped.
          if (::poll(&p, 1, 50) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) return;
        }
        break;
      case Mode::Huge: {  // no length announced: the client must cut it off itself
        send(client, "HTTP/1.0 200 OK\r\n\r\n");
        const std::vector<unsigned char> chunk(64 * 1024, 0x42);
        // Up to 1024 chunks of 64 KiB make 64 MiB, far over the 256 KiB cap the test sets.
        // Normally the loop ends sooner, when the client hangs up and sendBytes returns false.
        for (int i = 0; i < 1024 && !stop_; ++i) {
          if (!sendBytes(client, chunk.data(), chunk.size())) return;
        }
        break;
      }
    }
  }

  static void send(int client, const std::string& text) {
    sendBytes(client, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // One send may take just part of the data, so the loop advances by what was accepted.
  // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would end the
  // whole test program. The call needs its leading "::" because the class has a send of its own.
  static bool sendBytes(int client, const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(client, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  Mode mode_;
  std::vector<unsigned char> body_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it. The fields above are
  // settled before the thread starts and need no lock; requestLine_ changes later and is guarded
  // by mutex_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string requestLine_;
};

}  // namespace

TEST(ImageFile, PngAndJpegDecode) {
  TempDir dir;
  writePicture(dir / "a.png", "png", 31, 17);
  writePicture(dir / "a.jpg", "jpeg", 64, 48);
  for (const auto* name : {"a.png", "a.jpg"}) {
    const ImagePtr image = loadImageFile((dir / name).string());
    ASSERT_NE(image, nullptr) << name;
    // name[2] is the first letter of the extension: 'p' in "a.png", 'j' in "a.jpg".
    EXPECT_EQ(image->size(), (name[2] == 'p' ? Size{31, 17} : Size{64, 48})) << name;
    // The fill colour survives decoding (JPEG within its loss).
    cairo_surface_flush(image->surface());
    // Takes the top-left pixel as one native 32-bit value with alpha in the top byte, then red,
    // green and blue. The fill should read 0xFF2080C0, give or take 4 per colour for JPEG.
    const auto pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image->surface()));
    EXPECT_EQ(pixel >> 24, 0xFFu) << name;
    EXPECT_NEAR(static_cast<int>((pixel >> 16) & 0xFF), 0x20, 4) << name;
    EXPECT_NEAR(static_cast<int>((pixel >> 8) & 0xFF), 0x80, 4) << name;
    EXPECT_NEAR(static_cast<int>(pixel & 0xFF), 0xC0, 4) << name;
  }
}

TEST(ImageFile, WhatIsNoPictureGivesNothing) {
  TempDir dir;
  std::ofstream(dir / "text.png") << "this is not a picture";
  std::ofstream(dir / "empty.png");
  // The comma operator writes the picture first and then yields its path to readAll. Keeping the
  // first half gives a file that starts as a real PNG but breaks off.
  auto truncated = readAll((writePicture(dir / "full.png", "png", 50, 50), dir / "full.png"));
  truncated.resize(truncated.size() / 2);
  std::ofstream(dir / "half.png", std::ios::binary).write(reinterpret_cast<const char*>(truncated.data()),
                                                          static_cast<std::streamsize>(truncated.size()));
  ::mkfifo((dir / "fifo.png").c_str(), 0600);  // would block a plain open-and-read
  fs::create_directories(dir / "folder.png");
  for (const auto* name : {"text.png", "empty.png", "half.png", "fifo.png", "folder.png", "missing.png"}) {
    EXPECT_EQ(loadImageFile((dir / name).string()), nullptr) << name;
  }
}

// The picture is 300 pixels wide against a limit of 200, and its file is larger than 64 bytes. The
// last load, with default limits, shows that the file itself is good, so both refusals come from
// the limits.
TEST(ImageFile, LimitsAreEnforced) {
  TempDir dir;
  writePicture(dir / "wide.png", "png", 300, 10);
  ImageLimits narrow;
  narrow.maxDimension = 200;
  EXPECT_EQ(loadImageFile((dir / "wide.png").string(), narrow), nullptr);
  ImageLimits small;
  small.maxBytes = 64;
  EXPECT_EQ(loadImageFile((dir / "wide.png").string(), small), nullptr);
  EXPECT_NE(loadImageFile((dir / "wide.png").string()), nullptr);
}

// Separators such as "/", "?", "=" and "&" stay. A space becomes %20, "ä" becomes its two UTF-8
// bytes %C3%A4, "#" becomes %23 and so does not start a fragment, and "%" itself becomes %25.
TEST(ImageUrl, PercentEncodesLikeAQuery) {
  EXPECT_EQ(percentEncodeQuery("http://h:8/a b/c.png?x=1&y=ä#f"), "http://h:8/a%20b/c.png?x=1&y=%C3%A4%23f");
  EXPECT_EQ(percentEncodeQuery("http://h/100%.png"), "http://h/100%25.png");
  EXPECT_EQ(percentEncodeQuery("!$&'()*+,-./:;=?@_~"), "!$&'()*+,-./:;=?@_~");
}

TEST(ImageUrl, FetchedOffTheCallingThread) {
  TempDir dir;
  writePicture(dir / "logo.png", "png", 24, 12);
  TinyHttpServer server(TinyHttpServer::Mode::Serve, readAll(dir / "logo.png"));
  ImageSource source(server.url("/logos/my logo.png"));
  EXPECT_TRUE(source.isUrl());
  // The 30 s is an upper bound for slow machines, not a delay. State, picture and request line are
  // checked after it because the fetch runs beside this thread.
  ASSERT_TRUE(source.waitUntilSettled(30s));
  ASSERT_EQ(source.state(), ImageSource::State::Ready);
  EXPECT_EQ(source.image()->size(), (Size{24, 12}));
  EXPECT_EQ(server.lastRequestLine(), "GET /logos/my%20logo.png HTTP/1.1");
}

TEST(ImageUrl, FailuresSettleAsFailed) {
  TempDir dir;
  writePicture(dir / "logo.png", "png", 24, 12);
  TinyHttpServer notFound(TinyHttpServer::Mode::NotFound, readAll(dir / "logo.png"));
  TinyHttpServer notPicture(TinyHttpServer::Mode::Serve, std::vector<unsigned char>(100, 'x'));
  // The five addresses fail for different reasons: an error status with a good picture, a good
  // status with bytes that are no picture, an unknown scheme, no host, and an unclosed bracket.
  // Each must still count as settled, or a waiting caller would be stuck.
  for (const auto& url : {notFound.url("/logo.png"), notPicture.url("/logo.png"), std::string("httpx://host/a.png"),
                          std::string("http://"), std::string("https://[::1")}) {
    ImageSource source(url);
    ASSERT_TRUE(source.waitUntilSettled(30s)) << url;
    EXPECT_EQ(source.state(), ImageSource::State::Failed) << url;
    EXPECT_EQ(source.image(), nullptr) << url;
  }
}

TEST(ImageUrl, TimeOutAndSizeCapEndTheFetch) {
  ImageLimits limits;
  // The silent server sends nothing, so this time-out has to end its fetch. The huge one passes
  // the 256 KiB cap with its fifth 64 KiB chunk.
  limits.totalTimeout = 500ms;
  limits.maxBytes = 256 * 1024;
  {
    TinyHttpServer silent(TinyHttpServer::Mode::Silent);
    ImageSource source(silent.url("/logo.png"), limits);
    ASSERT_TRUE(source.waitUntilSettled(30s));
    EXPECT_EQ(source.state(), ImageSource::State::Failed);
  }
  {
    TinyHttpServer huge(TinyHttpServer::Mode::Huge);
    ImageSource source(huge.url("/logo.png"), limits);
    ASSERT_TRUE(source.waitUntilSettled(30s));
    EXPECT_EQ(source.state(), ImageSource::State::Failed);
  }
}

TEST(ImageUrl, DestroyingASourceCancelsItsFetch) {
  TinyHttpServer silent(TinyHttpServer::Mode::Silent);
  const auto start = std::chrono::steady_clock::now();
  { ImageSource source(silent.url("/logo.png")); }  // default time-out is 15 s
  // The bound lies under the 15 s time-out, so a destructor that waited for the fetch to time out
  // would fail here, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ImageUrl, RendererLaysOutThePictureWhenItArrives) {
  TempDir dir;
  writePicture(dir / "logo.png", "png", 24, 12);
  TinyHttpServer server(TinyHttpServer::Mode::Serve, readAll(dir / "logo.png"));
  PolicyEnvironment environment;
  environment.hostname = [] { return std::optional<std::string>("ws"); };
  WatermarkPolicyData policy(filigro::kVariant.policy, environment);
  policy.sWMText = "";
  policy.sImgPath = server.url("/logo.png");
  RendererDependencies dependencies;
  WatermarkRenderer renderer(policy, filigro::kVariant.renderer, dependencies);
  renderer.startWaterMark(Rect{0, 0, 600, 300});
  ASSERT_EQ(renderer.imageViews().size(), 1u);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 300);
  renderer.render(surface);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (renderer.imageViews()[0].imageSize.width == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (renderer.needsRedraw()) renderer.render(surface);
  }
  cairo_surface_destroy(surface);
  EXPECT_EQ(renderer.imageViews()[0].imageSize, (Size{24, 12}));
  EXPECT_EQ(renderer.imageViews()[0].frame, (Rect{300 - 12, 150 - 6, 44, 22}));
}
