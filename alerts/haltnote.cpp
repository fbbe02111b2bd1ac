/*
 * Builds the fixed termination notice and shows it modally at launch, ending the application once
 * the user confirms.
 */
#include "alerts/haltnote.h"

#include <string>

#include "alerts/alert_texts.h"

namespace haltnote {

alerts::MessageAlert remoteAppAlert() {
  return {
      .messageText = std::string(alerts::kHaltnoteMessage),
      .informativeText = std::string(alerts::kHaltnoteInformative),
      .style = alerts::kAlertStyleCritical,
      .level = alerts::kLevelModalPanel,
      .buttons = {std::string(alerts::kConfirmLabel)},
  };
}

void AppDelegate::applicationDidFinishLaunching() {
  alert_ = services_.toolkit.runModal(remoteAppAlert(), [this](int response) {
    // The single button has index 0, so it answers 1000 + 0; other values are ignored.
    if (response == alerts::kFirstButtonReturn) services_.terminateApplication();
  });
}

}  // namespace haltnote
