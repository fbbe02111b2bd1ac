/*
 * Turns encoded picture bytes, from a file or a download, into a shared Cairo surface, with null
 * standing for every failure. Both routes end in decodeImage, which enforces the size limits and
 * refuses incomplete pictures. ImageSource settles a file inside its constructor, while a usable
 * URL is fetched by a worker thread that settles it later. The state and the picture are shared
 * between threads under one mutex, and the destructor joins the worker before the members go away.
 */
#include "watermark/image_loader.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/text.h"

namespace watermark {
namespace {

// Lives on decodeImage's stack and is reached by the signal handlers through their data pointer,
// so the loader must be closed before it goes out of scope.
struct LoaderState {
  int maxDimension;
  bool tooLarge = false;
  int decodedRows = 0;  // rows below which every row has been decoded at least once
};

// A truncated file still gives a pixbuf whose missing rows hold whatever memory it got; only a
// picture decoded down to its last row is used.
void onAreaUpdated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto* state = static_cast<LoaderState*>(data);
  // Keeps the furthest row reached: an update at y 64 of height 16 gives 80, and a later pass over
  // the upper rows does not lower it.
  state->decodedRows = std::max(state->decodedRows, y + height);
}

// The signal comes once the header is read and before the pixel buffer is allocated, the last
// moment to turn down a huge picture cheaply.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* state = static_cast<LoaderState*>(data);
  if (width > state->maxDimension || height > state->maxDimension || width <= 0 || height <= 0) {
    state->tooLarge = true;
    // Keeps the decoder from allocating the oversized pixel buffer; the result is discarded.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

// Copies a pixbuf (RGB or RGBA, non-premultiplied) into a premultiplied ARGB32 surface.
cairo_surface_t* surfaceFromPixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // The copy loop reads one byte per sample and three colour samples per pixel, so other layouts
  // are refused.
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports a failed creation through the status of a non-null surface, so a null check
  // would not notice it.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
  const int sourceStride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned char* target = cairo_image_surface_get_data(surface);
  const int targetStride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, and differently on each side, so both offsets use their own stride and
    // not width times channels.
    const guchar* in = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
    auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) * targetStride);
    for (int x = 0; x < width; ++x, in += channels) {
      const unsigned a = alpha ? in[3] : 255u;
      // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. An
      // opaque pixel keeps its colour, and no channel can exceed alpha, as premultiplied data
      // requires.
      const unsigned r = (in[0] * a + 127) / 255;
      const unsigned g = (in[1] * a + 127) / 255;
      const unsigned b = (in[2] * a + 127) / 255;
      // ARGB32 is a 32-bit word in native byte order, so shifting gives the right layout on either
      // endianness.
      out[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  // Needed after writing to the pixels directly, so that Cairo drops anything it cached for the
  // surface.
  cairo_surface_mark_dirty(surface);
  return surface;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Image::Image(cairo_surface_t* surface) : surface_(surface) {}
Image::~Image() { cairo_surface_destroy(surface_); }

Size Image::size() const {
  return Size{static_cast<double>(cairo_image_surface_get_width(surface_)),
              static_cast<double>(cairo_image_surface_get_height(surface_))};
}

ImagePtr decodeImage(const std::vector<unsigned char>& bytes, const ImageLimits& limits) {
  if (bytes.empty() || bytes.size() > limits.maxBytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  LoaderState state{limits.maxDimension};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &state);
  g_signal_connect(loader, "area-updated", G_CALLBACK(onAreaUpdated), &state);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The error must be null again before close() may report into it.
  g_clear_error(&error);
  // close() must run even after a failed write to release the decoder.
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  g_clear_error(&error);
  ImagePtr image;
  // The loader owns this pixbuf; its pixels are copied into the surface before the loader is
  // released.
  GdkPixbuf* pixbuf = ok && !state.tooLarge ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && state.decodedRows >= gdk_pixbuf_get_height(pixbuf)) {
    if (cairo_surface_t* surface = surfaceFromPixbuf(pixbuf)) image = std::make_shared<Image>(surface);
  }
  g_object_unref(loader);
  return image;
}

ImagePtr loadImageFile(const std::string& path, const ImageLimits& limits) {
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::vector<unsigned char> bytes;
  // Checks the opened descriptor, not the path, so the file tested is the file read even if the
  // path is replaced meanwhile.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    // A FIFO, a device or a folder where the policy names a picture: refused, and said so.
    platform::log("[Pellux WaterMark] image file is not a regular file: " + platform::escapedForLog(path));
  }
  bool readable = regular && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= limits.maxBytes;
  if (readable) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error stops the loop early, for instance when the file shrank after
      // fstat. The bytes read so far still go to decodeImage, which checks the rows.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  return readable ? decodeImage(bytes, limits) : nullptr;
}

std::string percentEncodeQuery(std::string_view text) {
  static constexpr std::string_view kAllowedPunctuation = "!$&'()*+,-./:;=?@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  // Unsigned bytes keep c >> 4 within 0 to 15 for non-ASCII text: "é" is C3 A9 in UTF-8 and
  // becomes "%C3%A9". A "%" is itself encoded, so "%20" becomes "%2520".
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && kAllowedPunctuation.find(static_cast<char>(c)) != std::string_view::npos)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

ImageSource::ImageSource(const std::string& pathOrUrl, ImageLimits limits) : limits_(limits) {
  isUrl_ = startsWith(pathOrUrl, "http");
  if (!isUrl_) {
    settle(loadImageFile(pathOrUrl, limits_));
    return;
  }
  // The URL is checked here so a text that is no http(s) URL fails at once, without a thread.
  std::string encoded = percentEncodeQuery(pathOrUrl);
  const auto url = platform::http::parseUrl(encoded);
  if (!url.ok()) {
    platform::log("[Pellux WaterMark] image URL is not usable: " + url.error().message);
    settle(nullptr);
    return;
  }
  // Started last, when isUrl_ and the limits are final. The thread owns its copy of the URL but
  // uses this object through the pointer.
  worker_ = std::thread([this, encoded = std::move(encoded)] { fetch(encoded); });
}

ImageSource::~ImageSource() {
  // Cancelling first keeps the join from waiting for the time-outs. The join must precede member
  // destruction, because the worker uses the mutex, the limits and the token. Files and refused
  // URLs have no thread to join.
  cancel_.cancel();
  if (worker_.joinable()) worker_.join();
}

// Runs on the worker thread. Each way out calls settle once; a return without it would leave the
// state at Loading.
void ImageSource::fetch(const std::string& url) {
  platform::http::RequestOptions options;
  options.connectTimeout = limits_.connectTimeout;
  options.totalTimeout = limits_.totalTimeout;
  options.maxBodyBytes = limits_.maxBytes;
  options.cancel = &cancel_;
  const auto reply = platform::http::get(url, options);
  if (!reply.ok()) {
    // Cancellation comes from the destructor and is no failure worth logging.
    if (reply.error().kind != platform::http::ErrorKind::Cancelled) {
      platform::log("[Pellux WaterMark] image download failed: " + reply.error().message);
    }
    settle(nullptr);
    return;
  }
  // An error page is no picture, even when its body happens to decode as one.
  if (reply->status < 200 || reply->status > 299) {
    platform::log("[Pellux WaterMark] image download failed: HTTP status " + std::to_string(reply->status));
    settle(nullptr);
    return;
  }
  const std::vector<unsigned char> bytes(reply->body.begin(), reply->body.end());
  settle(decodeImage(bytes, limits_));
}

// Picture and state change under one lock, so a reader that sees Ready also finds the picture.
// Waiters are woken after the lock is released, so they can take it at once.
void ImageSource::settle(ImagePtr picture) {
  {
    std::lock_guard lock(mutex_);
    image_ = std::move(picture);
    state_ = image_ ? State::Ready : State::Failed;
  }
  settled_.notify_all();
}

ImageSource::State ImageSource::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ImagePtr ImageSource::image() const {
  std::lock_guard lock(mutex_);
  // Hands out a shared reference, so the picture may outlive this source.
  return image_;
}

bool ImageSource::waitUntilSettled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate returns at once when already settled, ignores spurious wake-ups and, at the
  // time-out, gives the result.
  return settled_.wait_for(lock, timeout, [this] { return state_ != State::Loading; });
}

}  // namespace watermark
