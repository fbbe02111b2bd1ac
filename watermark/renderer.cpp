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

std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

// Pango state: the context, the font and the shaped layouts of the texts the labels show.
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

  void clear() {
    for (auto& [text, layout] : layouts) g_object_unref(layout);
    layouts.clear();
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

  // Drops the layouts no label shows any more.
  void keepOnly(const std::vector<TextLabel>& labels) {
    for (auto it = layouts.begin(); it != layouts.end();) {
      const bool used = std::any_of(labels.begin(), labels.end(), [&](const TextLabel& l) { return l.text == it->first; });
      if (used) {
        ++it;
      } else {
        g_object_unref(it->second);
        it = layouts.erase(it);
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

RendererDependencies RendererDependencies::system() {
  RendererDependencies dependencies;
  dependencies.identity = IdentityTexts::system();
  // Building an ICU formatter is far dearer than formatting; keep the last one.
  auto cache = std::make_shared<std::unique_ptr<DateText>>();
  dependencies.formatDate = [cache](const std::string& pattern) {
    if (!*cache || (*cache)->pattern() != pattern) *cache = std::make_unique<DateText>(pattern);
    return (*cache)->now();
  };
  dependencies.filigreStartPause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  return dependencies;
}

WatermarkRenderer::WatermarkRenderer(WatermarkPolicyData& policy, RendererDependencies dependencies)
    : policy_(policy), dependencies_(std::move(dependencies)), shaped_(std::make_unique<Shaped>()) {}

WatermarkRenderer::~WatermarkRenderer() = default;

void WatermarkRenderer::startWaterMark(Rect screen, const std::function<void()>& beforeShow) {
  const bool filigre = policy_.variant() == Variant::Filigre;
  if (filigre) {
    if (dependencies_.filigreStartPause) dependencies_.filigreStartPause();
    platform::log("[Pellux] Filigre Start");
  } else {
    platform::log("[Pellux WaterMark] startWaterMark");
  }
  labels_.clear();
  images_.clear();
  shaped_->clear();
  viewSize_ = Size{screen.width, screen.height};
  managerView_ = true;
  if (!filigre) {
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
  if (filigre) {
    if (beforeShow) beforeShow();
    platform::log("[Pellux Watermark Ex] Filigre Start");
  }
  dirty_ = true;
}

void WatermarkRenderer::stopWaterMark() {
  if (policy_.variant() == Variant::Filigro) platform::log("[Pellux WaterMark] stopWaterMark");
  if (!managerView_) return;
  labels_.clear();
  images_.clear();
  shaped_->clear();
  laidOutImage_.reset();
  managerView_ = false;
  dirty_ = true;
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
  dirty_ = true;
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
  dirty_ = true;
}

void WatermarkRenderer::relayoutImages() {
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
      dirty_ = true;
    }
  }
  return dirty_;
}

void WatermarkRenderer::render(cairo_surface_t* surface, double surfaceHeight) {
  needsRedraw();  // picks up a picture that arrived since the last tick
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  double height = surfaceHeight;
  if (height < 0) {
    height = cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE ? cairo_image_surface_get_height(surface)
                                                                          : viewSize_.height;
  }
  draw(cr, height);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  dirty_ = false;
}

void WatermarkRenderer::draw(cairo_t* cr, double surfaceHeight) const {
  if (!managerView_) return;
  // Frames are in screen coordinates with y up; the surface's y grows downwards.
  auto topOf = [surfaceHeight](const Rect& frame) { return surfaceHeight - frame.y - frame.height; };

  for (const auto& view : images_) {
    if (!laidOutImage_ || view.imageSize.width <= 0) continue;
    cairo_save(cr);
    cairo_translate(cr, view.frame.x + view.frame.width / 2, topOf(view.frame) + view.frame.height / 2);
    cairo_rotate(cr, radiansCounterClockwise(policy_.nWMImgAngle));
    cairo_translate(cr, -view.frame.width / 2, -view.frame.height / 2);
    cairo_rectangle(cr, 0, 0, view.frame.width, view.frame.height);
    cairo_clip(cr);
    cairo_set_source_surface(cr, laidOutImage_->surface(), kImageInsetX, kImageInsetY);
    cairo_paint_with_alpha(cr, unitInterval(policy_.nWMImgAlpha));
    cairo_restore(cr);
  }

  if (labels_.empty()) return;
  const Color foreground = hexStringToUIColor(policy_.sWMTextForegroundColor);
  std::optional<Color> background;
  if (policy_.sWMTextBackgroundColor) background = hexStringToUIColor(*policy_.sWMTextBackgroundColor);
  const double alpha = unitInterval(policy_.nWMTextAlpha);
  for (const auto& label : labels_) {
    PangoLayout* layout = shaped_->layoutFor(label.text, background);
    cairo_save(cr);
    cairo_translate(cr, label.frame.x + label.frame.width / 2, topOf(label.frame) + label.frame.height / 2);
    cairo_rotate(cr, radiansCounterClockwise(policy_.nWMTextAngle));
    cairo_translate(cr, -label.frame.width / 2, -label.frame.height / 2);
    cairo_rectangle(cr, 0, 0, label.frame.width, label.frame.height);
    cairo_clip(cr);
    // Text and background fade together, as one view, so the background does not show through
    // the glyphs; without a background one pass with the faded colour is enough.
    if (background) cairo_push_group(cr);
    cairo_set_source_rgba(cr, foreground.red, foreground.green, foreground.blue, background ? 1.0 : alpha);
    // Centred in the frame; a text that grew after layout (a date line) overflows both sides
    // evenly and is clipped by the frame.
    const Size size = Shaped::logicalSize(layout);
    cairo_move_to(cr, (label.frame.width - size.width) / 2, (label.frame.height - size.height) / 2);
    pango_cairo_show_layout(cr, layout);
    if (background) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
  }
}

}  // namespace watermark
