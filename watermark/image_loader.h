// The watermark's picture: a file read at once, or an http(s) URL fetched on a background thread.
// Pictures are decoded by gdk-pixbuf (PNG, JPEG and the other formats it has loaders for) into
// premultiplied ARGB32 Cairo surfaces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cairo.h>

#include "platform/http_client.h"
#include "watermark/layout.h"

namespace watermark {

// A decoded picture; its size in points is its size in pixels.
class Image {
 public:
  explicit Image(cairo_surface_t* surface);  // takes ownership
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  cairo_surface_t* surface() const { return surface_; }
  Size size() const;

 private:
  cairo_surface_t* surface_;
};
using ImagePtr = std::shared_ptr<const Image>;

// Bounds on what a policy's picture may cost.
struct ImageLimits {
  std::size_t maxBytes = 16u << 20;                      // encoded size, file or download
  int maxDimension = 8192;                               // decoded width and height
  std::chrono::milliseconds connectTimeout{5000};        // URL: connection set-up
  std::chrono::milliseconds totalTimeout{15000};         // URL: whole transfer
};

// Decodes an encoded picture; null when the bytes are no picture gdk-pixbuf can read or it is
// larger than the limits allow.
ImagePtr decodeImage(const std::vector<unsigned char>& bytes, const ImageLimits& limits = {});
// Reads and decodes a regular file; null when it is missing, not a regular file, too large or not
// a picture.
ImagePtr loadImageFile(const std::string& path, const ImageLimits& limits = {});

// Percent-encodes every byte outside the characters allowed in a URL query
// (letters, digits and !$&'()*+,-./:;=?@_~).
std::string percentEncodeQuery(std::string_view text);

// The picture of an image path. A path that begins with "http" is percent-encoded, checked as an
// http or https URL and fetched on a background thread with the limits' time-outs and size cap;
// any other path is read from the file system in the constructor.
class ImageSource {
 public:
  enum class State { Loading, Ready, Failed };

  explicit ImageSource(const std::string& pathOrUrl, ImageLimits limits = {});
  // Cancels a running fetch and waits for its thread, which ends at once.
  ~ImageSource();
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  bool isUrl() const { return isUrl_; }
  State state() const;
  // The picture once Ready; null while loading or when it failed.
  ImagePtr image() const;
  // Blocks until the source is no longer Loading or `timeout` passed; true when settled.
  bool waitUntilSettled(std::chrono::milliseconds timeout) const;

 private:
  void fetch(const std::string& url);
  void settle(ImagePtr picture);

  bool isUrl_ = false;
  ImageLimits limits_;
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  State state_ = State::Loading;
  ImagePtr image_;
  platform::http::CancelToken cancel_;
  std::thread worker_;
};

}  // namespace watermark
