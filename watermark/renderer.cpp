// The watermark renderer: text and picture tiles laid out over a screen and drawn with Pango and
// Cairo. One file, as the drawing steps share the layout's intermediate values.
#include "watermark/renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <pango/pangocairo.h>

#include "platform/log.h"
#include "watermark/date_text.h"
#include "watermark/policy_data.h"

namespace watermark {
namespace {

// The platform's regular system font size, used when a policy gives a size that is no size.
constexpr double kRegularFontSize = 13;
constexpr double kMaxFontSize = 1000;
// Inset of the picture within its view (the view is 20 wider and 10 higher than the picture).
constexpr double kImageInsetX = 10;
constexpr double kImageInsetY = 5;
// A refresh counter above this wraps to 0: a minute format is formatted every 61st tick.
constexpr std::int64_t kRefreshCounterLimit = 60;

double usableFontSize(double size) {
  if (!std::isfinite(size) || size <= 0) return kRegularFontSize;
  return std::min(size, kMaxFontSize);
}

double unitInterval(double value) {
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

double radiansCounterClockwise(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  // Cairo's y axis points down, so a visual counter-clockwise turn is a negative angle.
  return -std::fmod(degrees, 360.0) * M_PI / 180.0;
}

std::string formatNumber(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Bounds of `frame` turned counter-clockwise by `degrees` about its centre.
Rect turnedBounds(const Rect& frame, double degrees) {
  const double radians = radiansCounterClockwise(degrees);
  const double c = std::abs(std::cos(radians));
  const double s = std::abs(std::sin(radians));
  const double width = frame.width * c + frame.height * s;
  const double height = frame.width * s + frame.height * c;
  const double cx = frame.x + frame.width / 2;
  const double cy = frame.y + frame.height / 2;
  return Rect{cx - width / 2, cy - height / 2, width, height};
}

std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// A label or picture turned and faded once, then copied to every position that shows it: all
// labels of a watermark show the same text, so a refresh rasterizes it once, not once per label.
struct Sprite {
  cairo_surface_t* surface = nullptr;
  int width = 0;
  int height = 0;
};

// Paints a frame of `frameWidth` x `frameHeight` turned by `degrees` about its centre into a new
// surface that just holds it; `paint` draws the frame's content in frame coordinates.
template <typename Paint>
Sprite makeSprite(double frameWidth, double frameHeight, double degrees, Paint paint) {
  const Rect bounds = turnedBounds(Rect{0, 0, frameWidth, frameHeight}, degrees);
  Sprite sprite;
  sprite.width = static_cast<int>(std::ceil(bounds.width)) + 2;
  sprite.height = static_cast<int>(std::ceil(bounds.height)) + 2;
  sprite.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sprite.width, sprite.height);
  cairo_t* cr = cairo_create(sprite.surface);
  cairo_translate(cr, sprite.width / 2.0, sprite.height / 2.0);
  cairo_rotate(cr, radiansCounterClockwise(degrees));
  cairo_translate(cr, -frameWidth / 2, -frameHeight / 2);
  cairo_rectangle(cr, 0, 0, frameWidth, frameHeight);
  cairo_clip(cr);
  paint(cr);
  cairo_destroy(cr);
  return sprite;
}

}  // namespace

struct WatermarkRenderer::LabelStyle {
  Color foreground;
  std::optional<Color> background;
  double alpha = 1;
  double degrees = 0;
};

// Pango state (the context, the font and the shaped layouts of the texts the labels show) and the
// sprites drawn from them.
struct WatermarkRenderer::Shaped {
  PangoContext* context = nullptr;
  PangoFontDescription* font = nullptr;
  double fontSize = 0;
  std::map<std::string, PangoLayout*> layouts;

  Shaped() {
    context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    // Unhinted metrics keep measured sizes independent of the target surface and rotation.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
  }
  ~Shaped() {
    clear();
    if (font) pango_font_description_free(font);
    g_object_unref(context);
  }
  Shaped(const Shaped&) = delete;
  Shaped& operator=(const Shaped&) = delete;

  std::map<std::string, Sprite> labelSprites;
  Sprite pictureSprite;
  const Image* pictureOfSprite = nullptr;

  void clear() {
    for (auto& [text, layout] : layouts) g_object_unref(layout);
    layouts.clear();
    for (auto& [text, sprite] : labelSprites) cairo_surface_destroy(sprite.surface);
    labelSprites.clear();
    clearPicture();
  }

  void clearPicture() {
    if (pictureSprite.surface) cairo_surface_destroy(pictureSprite.surface);
    pictureSprite = Sprite{};
    pictureOfSprite = nullptr;
  }

  const Sprite& labelSprite(const TextLabel& label, const LabelStyle& style) {
    auto found = labelSprites.find(label.text);
    if (found != labelSprites.end()) return found->second;
    PangoLayout* layout = layoutFor(label.text, style.background);
    const Sprite sprite = makeSprite(label.frame.width, label.frame.height, style.degrees, [&](cairo_t* cr) {
      // Text and background fade together, as one view, so the background does not show through
      // the glyphs; without a background one pass with the faded colour is enough.
      if (style.background) cairo_push_group(cr);
      const Color& fg = style.foreground;
      cairo_set_source_rgba(cr, fg.red, fg.green, fg.blue, style.background ? 1.0 : style.alpha);
      // Centred in the frame; a text that grew after layout (a date line) overflows both sides
      // evenly and is clipped by the frame.
      const Size size = logicalSize(layout);
      cairo_move_to(cr, (label.frame.width - size.width) / 2, (label.frame.height - size.height) / 2);
      pango_cairo_show_layout(cr, layout);
      if (style.background) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, style.alpha);
      }
    });
    return labelSprites.emplace(label.text, sprite).first->second;
  }

  // All image views of a watermark share one picture, frame size, angle and opacity.
  const Sprite& imageSprite(const Image& image, const Rect& frame, double degrees, double alpha) {
    if (pictureOfSprite == &image) return pictureSprite;
    clearPicture();
    pictureSprite = makeSprite(frame.width, frame.height, degrees, [&](cairo_t* cr) {
      cairo_set_source_surface(cr, image.surface(), kImageInsetX, kImageInsetY);
      cairo_paint_with_alpha(cr, alpha);
    });
    pictureOfSprite = &image;
    return pictureSprite;
  }

  // The system font (the fontconfig "Sans" family) at `size` device units: a point of the policy
  // is a pixel of the surface, as on a screen at scale 1.
  void useFont(double size) {
    if (font && size == fontSize) return;
    clear();
    if (font) pango_font_description_free(font);
    font = pango_font_description_from_string("Sans");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    fontSize = size;
  }

  PangoLayout* newLayout(const std::string& text) const {
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
  }

  PangoLayout* layoutFor(const std::string& text, const std::optional<Color>& background) {
    auto found = layouts.find(text);
    if (found != layouts.end()) return found->second;
    PangoLayout* layout = newLayout(text);
    if (background) {
      PangoAttrList* attributes = pango_attr_list_new();
      auto channel = [](double c) { return static_cast<guint16>(std::lround(unitInterval(c) * 65535)); };
      pango_attr_list_insert(attributes, pango_attr_background_new(channel(background->red), channel(background->green),
                                                                   channel(background->blue)));
      pango_layout_set_attributes(layout, attributes);
      pango_attr_list_unref(attributes);
    }
    layouts.emplace(text, layout);
    return layout;
  }

  // Drops the layouts and sprites of texts no label shows any more.
  void keepOnly(const std::vector<TextLabel>& labels) {
    auto used = [&](const std::string& text) {
      return std::any_of(labels.begin(), labels.end(), [&](const TextLabel& l) { return l.text == text; });
    };
    for (auto it = layouts.begin(); it != layouts.end();) {
      if (used(it->first)) {
        ++it;
      } else {
        g_object_unref(it->second);
        it = layouts.erase(it);
      }
    }
    for (auto it = labelSprites.begin(); it != labelSprites.end();) {
      if (used(it->first)) {
        ++it;
      } else {
        cairo_surface_destroy(it->second.surface);
        it = labelSprites.erase(it);
      }
    }
  }

  static Size logicalSize(PangoLayout* layout) {
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    return Size{static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
  }

  // d: the widest piece of the text split at line breaks; (fw, fh): the whole text.
  std::pair<double, Size> measure(const std::string& text) const {
    PangoLayout* scratch = newLayout(text);
    const Size whole = logicalSize(scratch);
    double widest = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string piece = text.substr(start, end - start);
      pango_layout_set_text(scratch, piece.data(), static_cast<int>(piece.size()));
      widest = std::max(widest, logicalSize(scratch).width);
      start = end + 1;
    }
    g_object_unref(scratch);
    return {widest, whole};
  }
};

RendererDependencies RendererDependencies::system(int osMajorVersion) {
  RendererDependencies dependencies;
  dependencies.identity = IdentityTexts::system(osMajorVersion);
  // Building an ICU formatter is far dearer than formatting; keep the last one.
  auto cache = std::make_shared<std::unique_ptr<DateText>>();
  dependencies.formatDate = [cache](const std::string& pattern) {
    if (!*cache || (*cache)->pattern() != pattern) *cache = std::make_unique<DateText>(pattern);
    return (*cache)->now();
  };
  dependencies.pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return dependencies;
}

WatermarkRenderer::WatermarkRenderer(WatermarkPolicyData& policy, const RendererDialect& dialect,
                                     RendererDependencies dependencies)
    : policy_(policy), dialect_(dialect), dependencies_(std::move(dependencies)), shaped_(std::make_unique<Shaped>()) {}

WatermarkRenderer::~WatermarkRenderer() = default;

void WatermarkRenderer::startWaterMark(Rect screen, const std::function<void()>& beforeShow) {
  if (dialect_.startPause.count() > 0 && dependencies_.pause) dependencies_.pause(dialect_.startPause);
  platform::log(dialect_.startLine);
  labels_.clear();
  images_.clear();
  shaped_->clear();
  viewSize_ = Size{screen.width, screen.height};
  managerView_ = true;
  if (dialect_.printsScreen) {
    platform::print("screen width : " + formatNumber(screen.width));
    platform::print("screen maxX : " + formatNumber(screen.x + screen.width));
    platform::print("sWMText count : " + std::to_string(characterCount(policy_.sWMText.value_or(""))));
  }

  if (!policy_.sWMText.value_or("").empty()) {
    // Every label shows the same text; compose it (and look the identity up) once.
    composedDuringStart_ = composedText();
    for (const auto code : textPositions(policy_)) oneTextLabelAdd(code);
    composedDuringStart_.reset();
  }
  if (!policy_.sImgPath.value_or("").empty()) {
    for (const auto code : imagePositions(policy_)) oneImageLabelAdd(code);
  }
  if (beforeShow) beforeShow();
  if (dialect_.shownLine) platform::log(dialect_.shownLine);
  markAllDirty();
}

void WatermarkRenderer::stopWaterMark() {
  if (dialect_.stopLine) platform::log(dialect_.stopLine);
  if (!managerView_) return;
  labels_.clear();
  images_.clear();
  shaped_->clear();
  laidOutImage_.reset();
  managerView_ = false;
  markAllDirty();
}

std::string WatermarkRenderer::composedText() {
  if (composedDuringStart_) return *composedDuringStart_;
  ComposedText composed = composeText(policy_, dependencies_.identity);
  policy_.sWMTextTempString = composed.base;
  return composed.text;
}

void WatermarkRenderer::oneTextLabelAdd(std::int64_t nPosPoint) {
  managerView_ = true;
  const std::string text = composedText();
  shaped_->useFont(usableFontSize(policy_.nWMTextSize));
  const auto [widest, whole] = shaped_->measure(text);
  TextLabel label;
  label.position = nPosPoint;
  label.frame = textLabelFrame(nPosPoint, widest, whole, viewSize_);
  label.text = text;
  label.widestLine = widest;
  label.textSize = whole;
  labels_.push_back(std::move(label));
  markAllDirty();
}

void WatermarkRenderer::ensureImageSource() {
  const std::string path = policy_.sImgPath.value_or("");
  // A file is read anew for every watermark; a download is kept unless it failed.
  const bool reuse = imageSource_ && imageSourcePath_ == path && imageSource_->isUrl() &&
                     imageSource_->state() != ImageSource::State::Failed;
  if (reuse) return;
  imageSource_.reset();
  imageSource_ = std::make_unique<ImageSource>(path, dependencies_.imageLimits);
  imageSourcePath_ = path;
}

void WatermarkRenderer::oneImageLabelAdd(std::int64_t nPosPoint) {
  managerView_ = true;
  // All image views of one watermark share one picture; the first view of a build loads it.
  if (images_.empty()) ensureImageSource();
  laidOutImage_ = imageSource_ ? imageSource_->image() : nullptr;
  const Size size = laidOutImage_ ? laidOutImage_->size() : Size{};
  images_.push_back(ImageView{nPosPoint, imageFrame(nPosPoint, size, viewSize_), size});
  markAllDirty();
}

void WatermarkRenderer::relayoutImages() {
  shaped_->clearPicture();
  const Size size = laidOutImage_ ? laidOutImage_->size() : Size{};
  for (auto& view : images_) {
    view.frame = imageFrame(view.position, size, viewSize_);
    view.imageSize = size;
  }
}

void WatermarkRenderer::printTimeOnWatermark() {
  const std::string format = policy_.sWMTextDataFormat.value_or("");
  if (format.empty()) return;
  auto advance = [this] {
    if (++policy_.nWMTextDataRefreshCount > kRefreshCounterLimit) policy_.nWMTextDataRefreshCount = 0;
  };
  if (format.back() == 'm' && policy_.nWMTextDataRefreshCount != 0) {
    advance();
    return;
  }
  const std::string date = dependencies_.formatDate ? dependencies_.formatDate(format) : std::string();
  const std::string text = textWithDate(policy_, policy_.sWMTextTempString.value_or(""), date);
  for (auto& label : labels_) {
    if (label.text == text) continue;
    label.text = text;
    // The text is clipped to its frame, so the turned frame's bounds hold all of its old and new ink.
    if (!fullDamage_) damage_.push_back(turnedBounds(label.frame, policy_.nWMTextAngle));
    dirty_ = true;
  }
  shaped_->keepOnly(labels_);
  advance();
}

bool WatermarkRenderer::needsRedraw() {
  if (managerView_ && imageSource_ && !images_.empty()) {
    ImagePtr current = imageSource_->image();
    if (current != laidOutImage_) {
      laidOutImage_ = std::move(current);
      relayoutImages();
      markAllDirty();
    }
  }
  return dirty_;
}

void WatermarkRenderer::markAllDirty() {
  dirty_ = true;
  fullDamage_ = true;
  damage_.clear();
}

std::optional<std::vector<WatermarkRenderer::PixelRect>> WatermarkRenderer::pendingDamage(double surfaceHeight) const {
  if (fullDamage_) return std::nullopt;
  std::vector<PixelRect> rects;
  for (const auto& area : damage_) {
    // Whole pixels around the area plus a pixel for antialiasing at the edges.
    const int left = static_cast<int>(std::floor(area.x)) - 1;
    const int top = static_cast<int>(std::floor(surfaceHeight - area.y - area.height)) - 1;
    const int right = static_cast<int>(std::ceil(area.x + area.width)) + 1;
    const int bottom = static_cast<int>(std::ceil(surfaceHeight - area.y)) + 1;
    rects.push_back(PixelRect{left, top, right - left, bottom - top});
  }
  return rects;
}

void WatermarkRenderer::render(cairo_surface_t* surface, double surfaceHeight) {
  needsRedraw();  // picks up a picture that arrived since the last tick
  double height = surfaceHeight;
  if (height < 0) {
    height = cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE ? cairo_image_surface_get_height(surface)
                                                                          : viewSize_.height;
  }
  const auto damage = pendingDamage(height);
  if (!damage || !damage->empty()) {
    cairo_t* cr = cairo_create(surface);
    if (damage) {
      for (const auto& r : *damage) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_clip(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    draw(cr, height);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  dirty_ = false;
  fullDamage_ = false;
  damage_.clear();
}

void WatermarkRenderer::draw(cairo_t* cr, double surfaceHeight) const {
  if (!managerView_) return;
  // Frames are in screen coordinates with y up; the surface's y grows downwards. A sprite is put
  // on whole pixels with its centre on the frame's centre (to within half a pixel), which keeps
  // the copy a plain blit instead of a resampling.
  auto put = [&](const Sprite& sprite, const Rect& frame) {
    const double centreX = frame.x + frame.width / 2;
    const double centreY = surfaceHeight - frame.y - frame.height / 2;
    cairo_set_source_surface(cr, sprite.surface, std::round(centreX - sprite.width / 2.0),
                             std::round(centreY - sprite.height / 2.0));
    cairo_paint(cr);
  };

  if (laidOutImage_) {
    for (const auto& view : images_) {
      if (view.imageSize.width <= 0) continue;
      put(shaped_->imageSprite(*laidOutImage_, view.frame, policy_.nWMImgAngle, unitInterval(policy_.nWMImgAlpha)),
          view.frame);
    }
  }

  if (labels_.empty()) return;
  LabelStyle style;
  style.foreground = hexStringToUIColor(policy_.sWMTextForegroundColor);
  if (policy_.sWMTextBackgroundColor) style.background = hexStringToUIColor(*policy_.sWMTextBackgroundColor);
  style.alpha = unitInterval(policy_.nWMTextAlpha);
  style.degrees = policy_.nWMTextAngle;
  for (const auto& label : labels_) put(shaped_->labelSprite(label, style), label.frame);
}

}  // namespace watermark
