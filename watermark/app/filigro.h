// Filigro: the watermark overlay of the main screen. While an application of the policy's protect
// list runs, its window shows the watermark; every second it also keeps its companions TendrilW
// and Filigre running with its own arguments, and it quits on the stop marker.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "watermark/app/overlay_controller.h"
#include "watermark/app/overlay_support.h"
#include "watermark/app/overlay_variant.h"

namespace filigro {

// The policy argument as an object; a parse failure is printed and gives an empty object, as does
// a JSON value that is not an object.
boost::json::object jsonToDictionary(const std::optional<std::string>& stringData);
// Logs the argument list, then reads the policy.
boost::json::object receivePolicy(const std::vector<std::string>& arguments);

inline constexpr watermark::Companion kCompanions[] = {
    {"com.kalvori.TendrilW", "TendrilW.app/Contents/MacOS/TendrilW"},
    {"com.kalvori.Filigre", "Filigre.app/Contents/MacOS/Filigre"},
};

inline constexpr watermark::OverlayVariant kVariant{
    .programName = "Filigro",
    .policy =
        {
            .settingLocalPolicy = "[Pellux WaterMark] setting LocalPolicy...",
            .settingAdminPolicy = "[Pellux WaterMark] setting AdminPolicy...",
            .brantelWatermark = "[Pellux WaterMark] setBrantelWatermark",
            .localKeyLabel = "localPolicy key : ",
            .adminKeyLabel = "AdminPolicy keys : ",
            .alphaLabel = "MacAlpha - dividedNum : ",
            .brantelLabel = "brantelWatermarkText: ",
            .printsColors = true,
            .readsExtraKeys = true,
        },
    .renderer =
        {
            .startPause = std::chrono::milliseconds(0),
            .startLine = "[Pellux WaterMark] startWaterMark",
            .printsScreen = true,
            .shownLine = nullptr,
            .stopLine = "[Pellux WaterMark] stopWaterMark",
        },
    .startFrame = watermark::StartFrame::MainScreen,
    .startLevel = platform::WindowLevel::Maximum,
    .windowScreen = watermark::firstMainScreen,
    .layoutScreen = watermark::theMainScreen,
    .needsSecondScreen = false,
    .showsOnlyWhenApplied = false,
    .executeModeQuits = true,
    .companions = kCompanions,
    .lines =
        {
            .adminPolicy = "[Pellux WaterMark] viewDidLoad - Admin Policy",
            .localPolicy = "[Pellux WaterMark] viewDidLoad - Local policy",
            .adminDomainLabel = nullptr,
            .watermarkInit = "[Pellux Watermark] watermarkInit start!!",
            .watermarkInitOnMainQueue = false,
            .launchFailure = "[Pellux Watermark] launchProcessByPath - ",
            .screenChanged = "[Pellux] (Filigro) Screen Setting Changed",
            .printsWindowFrame = true,
        },
    .receivePolicy = receivePolicy,
};

// The program's names for the overlay controller over its table.
class ViewController : public watermark::OverlayViewController {
 public:
  explicit ViewController(watermark::OverlayServices& services) : OverlayViewController(kVariant, services) {}
};
using AppDelegate = watermark::OverlayAppDelegate;

}  // namespace filigro
