/*
 * Describes the setup window and its content, then creates, centres and shows it at launch;
 * pressing its button ends the application.
 */
#include "alerts/vigil_alert.h"

#include "alerts/alert_texts.h"

namespace vigilalert {

// With the view's default margins, 550 by 370 puts the button at x = 550 - 25 - 70 = 455 and y =
// 370 - 20 - 30 = 320.
alerts::WindowLook alertWindowLook() {
  return {
      .title = std::string(alerts::kVigilAlertTitle),
      .contentWidth = 550,
      .contentHeight = 370,
      .styleMask = alerts::kStyleTitled,
      .backing = alerts::kBackingBuffered,
      .opaque = false,
      .level = alerts::kLevelFloating,
      .collectionBehavior = alerts::kCollectionCanJoinAllSpaces | alerts::kCollectionFullScreenAuxiliary,
  };
}

alerts::ESAlertView esAlertView(int osMajorVersion, const std::string& resourcesPath) {
  alerts::ESAlertView view;
  view.logoPath = resourcesPath + "/logo.png";
  view.heading = std::string(alerts::kVigilAlertHeading);
  view.instructions = std::string(alerts::instructionsFor(osMajorVersion));
  view.buttonLabel = std::string(alerts::kConfirmLabel);
  return view;
}

void AppDelegate::showCustomAlert() {
  auto window = services_.toolkit.createWindow(alertWindowLook(),
                                               esAlertView(services_.osMajorVersion, services_.resourcesPath),
                                               [this] { services_.terminateApplication(); });
  // Centred before it is shown, so the window does not jump; alertWindow_ then keeps it open.
  window->center();
  alertWindow_ = std::move(window);
  alertWindow_->makeKeyAndOrderFront();
}

}  // namespace vigilalert
