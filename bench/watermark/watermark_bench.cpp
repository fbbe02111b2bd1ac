// What one second of a shown watermark costs on a 1440 x 900 screen: the tick's date refresh (which
// usually changes nothing), a full redraw of one label or of nine labels with nine pictures, and the
// build of the watermark when it is shown.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "watermark/app/filigro.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"

using namespace watermark;

namespace {

constexpr Rect kScreen{0, 0, 1440, 900};

PolicyEnvironment benchEnvironment() {
  PolicyEnvironment environment;
  environment.hostname = [] { return std::optional<std::string>("workstation-042"); };
  return environment;
}

RendererDependencies benchDependencies(int* seconds = nullptr) {
  RendererDependencies dependencies;
  dependencies.identity = IdentityTexts{[] { return std::string("10.0.0.5"); },
                                        [] { return std::optional<std::string>("0a:ff:00:00:00:01"); }};
  dependencies.formatDate = [seconds](const std::string&) {
    char text[32];
    std::snprintf(text, sizeof text, "2024/03/05 14:07:%02d", seconds ? *seconds % 60 : 0);
    return std::string(text);
  };
  return dependencies;
}

std::string writeLogo() {
  const std::string path = "/tmp/watermark-bench-logo.png";
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 60);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return path;
}

// mode 0: one label; 1: nine labels and nine pictures; 2: nine labels, no picture.
void configure(WatermarkPolicyData& policy, int mode) {
  const bool repeat = mode != 0;
  policy.sImgPath = mode == 1 ? writeLogo() : "";
  policy.bWMTextRepeat = repeat;
  policy.bWMImageRepeat = repeat;
  policy.bWMIP = policy.bwMMacAddress = true;
  policy.sWMLineNext = " \n";
  policy.sWMTextDataFormat = "yyyy/MM/dd HH:mm:ss";
}

// A seconds format: every tick formats the date and reshapes the labels, then redraws the screen.
void BM_TickWithSecondsRedraw(benchmark::State& state) {
  int seconds = 0;
  WatermarkPolicyData policy(filigro::kVariant.policy, benchEnvironment());
  configure(policy, static_cast<int>(state.range(0)));
  WatermarkRenderer renderer(policy, filigro::kVariant.renderer, benchDependencies(&seconds));
  renderer.startWaterMark(kScreen);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1440, 900);
  for (auto _ : state) {
    ++seconds;
    renderer.printTimeOnWatermark();
    if (renderer.needsRedraw()) renderer.render(surface);
  }
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_TickWithSecondsRedraw)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"mode"})->Unit(benchmark::kMillisecond);

// A minute format between refreshes: the tick only counts.
void BM_TickWithoutChange(benchmark::State& state) {
  WatermarkPolicyData policy(filigro::kVariant.policy, benchEnvironment());
  configure(policy, 1);
  policy.sWMTextDataFormat = "yyyy/MM/dd HH:mm";
  WatermarkRenderer renderer(policy, filigro::kVariant.renderer, benchDependencies());
  renderer.startWaterMark(kScreen);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1440, 900);
  renderer.printTimeOnWatermark();
  renderer.render(surface);
  for (auto _ : state) {
    if (policy.nWMTextDataRefreshCount == 0) policy.nWMTextDataRefreshCount = 1;  // stay between refreshes
    renderer.printTimeOnWatermark();
    benchmark::DoNotOptimize(renderer.needsRedraw());
  }
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_TickWithoutChange);

// Showing the watermark: composing, measuring and laying out all labels and pictures.
void BM_StartWaterMark(benchmark::State& state) {
  WatermarkPolicyData policy(filigro::kVariant.policy, benchEnvironment());
  configure(policy, 1);
  WatermarkRenderer renderer(policy, filigro::kVariant.renderer, benchDependencies());
  for (auto _ : state) {
    renderer.startWaterMark(kScreen);
    renderer.stopWaterMark();
  }
}
BENCHMARK(BM_StartWaterMark)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
