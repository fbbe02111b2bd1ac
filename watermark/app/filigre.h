// Filigre: Filigro's twin for a second screen. With a single screen its window is a 1 x 1 window
// at the normal level; when a second screen appears the window moves there, at the maximum level,
// and shows the watermark while a protected application runs and the policy applies the watermark
// to this platform ("MacWatermarkApplied"). It starts nothing and quits on the stop marker.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "watermark/app/overlay_controller.h"
#include "watermark/app/overlay_support.h"
#include "watermark/app/overlay_variant.h"

namespace filigre {

// The policy argument, tab characters removed, as an object; a parse failure is logged and gives an
// empty object, as does a JSON value that is not an object.
boost::json::object jsonToDictionary(const std::optional<std::string>& stringData);
// Reads the policy, then logs it.
boost::json::object receivePolicy(const std::vector<std::string>& arguments);

inline constexpr watermark::OverlayVariant kVariant{
    .programName = "Filigre",
    // No execute mode, capture list or date separator; fewer lines.
    .policy =
        {
            .settingLocalPolicy = "[Pellux Watermark Ex] setting LocalPolicy...",
            .settingAdminPolicy = "[Pellux Watermark Ex] setting AdminPolicy...",
            .brantelWatermark = nullptr,
            .localKeyLabel = "protect.key : ",
            .adminKeyLabel = "keys : ",
            .alphaLabel = "dividedNum : ",
            .brantelLabel = "brantel: ",
            .printsColors = false,
            .readsExtraKeys = false,
        },
    // It waits a second before it builds a watermark.
    .renderer =
        {
            .startPause = std::chrono::seconds(1),
            .startLine = "[Pellux] Filigre Start",
            .printsScreen = false,
            .shownLine = "[Pellux Watermark Ex] Filigre Start",
            .stopLine = nullptr,
        },
    .startFrame = watermark::StartFrame::Parked,
    .startLevel = watermark::kParkedLevel,
    .windowScreen = watermark::firstOtherScreen,
    .layoutScreen = watermark::lastOtherScreen,
    .needsSecondScreen = true,
    .showsOnlyWhenApplied = true,
    .executeModeQuits = false,
    .companions = {},
    .lines =
        {
            .adminPolicy = "[Pellux Watermark Ex] Admin Policy received",
            .localPolicy = "[Pellux Watermark Ex] Local Policy received",
            .adminDomainLabel = "comapany: ",
            .watermarkInit = "[Pellux Watermark Ex] watermarkInit start!!",
            .watermarkInitOnMainQueue = true,
            .launchFailure = nullptr,  // starts nothing
            .screenChanged = "[Pellux Watermark Ex] Screen Setting Changed",
            .printsWindowFrame = false,
        },
    .receivePolicy = receivePolicy,
};

// The program's names for the overlay controller over its table.
class ViewController : public watermark::OverlayViewController {
 public:
  explicit ViewController(watermark::OverlayServices& services) : OverlayViewController(kVariant, services) {}
};
using AppDelegate = watermark::OverlayAppDelegate;

}  // namespace filigre
