#include "watermark/image_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"

namespace watermark {
namespace {

struct LoaderState {
  int maxDimension;
  bool tooLarge = false;
  int decodedRows = 0;  // rows below which every row has been decoded at least once
};

// A truncated file still gives a pixbuf whose missing rows hold whatever memory it got; only a
// picture decoded down to its last row is used.
void onAreaUpdated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto* state = static_cast<LoaderState*>(data);
  state->decodedRows = std::max(state->decodedRows, y + height);
}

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
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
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
    const guchar* in = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
    auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) * targetStride);
    for (int x = 0; x < width; ++x, in += channels) {
      const unsigned a = alpha ? in[3] : 255u;
      const unsigned r = (in[0] * a + 127) / 255;
      const unsigned g = (in[1] * a + 127) / 255;
      const unsigned b = (in[2] * a + 127) / 255;
      out[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// libcurl is loaded on the first URL: most watermarks show a local picture, and linking it would
// map libcurl and its TLS libraries into every overlay process for nothing.
struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  CURLU* (*url)();
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*urlCleanup)(CURLU*);
  void (*free)(void*);
};

template <typename F>
bool bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

// The loaded and initialised library, or none (logged once) when it cannot be loaded.
const CurlApi* curlApi() {
  static const CurlApi* api = []() -> const CurlApi* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    static CurlApi loaded{};
    const bool complete = library != nullptr && bind(library, "curl_global_init", loaded.globalInit) &&
                          bind(library, "curl_easy_init", loaded.easyInit) &&
                          bind(library, "curl_easy_setopt", loaded.easySetopt) &&
                          bind(library, "curl_easy_perform", loaded.easyPerform) &&
                          bind(library, "curl_easy_cleanup", loaded.easyCleanup) &&
                          bind(library, "curl_easy_strerror", loaded.easyStrerror) &&
                          bind(library, "curl_url", loaded.url) && bind(library, "curl_url_set", loaded.urlSet) &&
                          bind(library, "curl_url_get", loaded.urlGet) &&
                          bind(library, "curl_url_cleanup", loaded.urlCleanup) && bind(library, "curl_free", loaded.free);
    if (!complete) {
      platform::log("[Pellux WaterMark] image URLs cannot be fetched: libcurl is not available");
      return nullptr;
    }
    loaded.globalInit(CURL_GLOBAL_DEFAULT);
    return &loaded;
  }();
  return api;
}

struct Download {
  std::vector<unsigned char> bytes;
  std::size_t maxBytes = 0;
  bool overflow = false;
  const std::atomic<bool>* cancelled = nullptr;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const std::size_t length = size * count;
  if (download->bytes.size() + length > download->maxBytes) {
    download->overflow = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  download->bytes.insert(download->bytes.end(), data, data + length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(user)->cancelled->load() ? 1 : 0;
}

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
  g_clear_error(&error);
  // close() must run even after a failed write to release the decoder.
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  g_clear_error(&error);
  ImagePtr image;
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
  bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                  static_cast<std::size_t>(st.st_size) <= limits.maxBytes;
  if (readable) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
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
  const std::string encoded = percentEncodeQuery(pathOrUrl);
  const CurlApi* curl = curlApi();
  if (curl == nullptr) {
    settle(nullptr);
    return;
  }
  CURLU* url = curl->url();
  bool usable = url != nullptr && curl->urlSet(url, CURLUPART_URL, encoded.c_str(), 0) == CURLUE_OK;
  if (usable) {
    char* scheme = nullptr;
    usable = curl->urlGet(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
             (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl->free(scheme);
  }
  if (url != nullptr) curl->urlCleanup(url);
  if (!usable) {
    platform::log("[Pellux WaterMark] image URL is not usable");
    settle(nullptr);
    return;
  }
  worker_ = std::thread([this, encoded] { fetch(encoded); });
}

ImageSource::~ImageSource() {
  cancelled_ = true;
  if (worker_.joinable()) worker_.join();
}

void ImageSource::fetch(std::string url) {
  Download download;
  download.maxBytes = limits_.maxBytes;
  download.cancelled = &cancelled_;
  const CurlApi* api = curlApi();
  CURL* curl = api->easyInit();
  if (curl == nullptr) {
    settle(nullptr);
    return;
  }
  api->easySetopt(curl, CURLOPT_URL, url.c_str());
  api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api->easySetopt(curl, CURLOPT_MAXREDIRS, 5L);
  api->easySetopt(curl, CURLOPT_FAILONERROR, 1L);
  api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
  api->easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.totalTimeout.count()));
  api->easySetopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes));
  api->easySetopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  api->easySetopt(curl, CURLOPT_WRITEDATA, &download);
  api->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  api->easySetopt(curl, CURLOPT_XFERINFODATA, &download);
  api->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode result = api->easyPerform(curl);
  api->easyCleanup(curl);
  if (result != CURLE_OK) {
    if (!cancelled_) {
      platform::log(std::string("[Pellux WaterMark] image download failed: ") +
                    (download.overflow ? "larger than the size limit" : api->easyStrerror(result)));
    }
    settle(nullptr);
    return;
  }
  settle(decodeImage(download.bytes, limits_));
}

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
  return image_;
}

bool ImageSource::waitUntilSettled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, timeout, [this] { return state_ != State::Loading; });
}

}  // namespace watermark
