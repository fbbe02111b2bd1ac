// VigilAlert: the extension-setup alert.
#include "alerts/alert_main.h"
#include "alerts/gtk/gtk_toolkit.h"
#include "alerts/vigil_alert.h"
#include "common/shared_settings.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/settings.h"

int main() {
  const auto shared = wardhost::SharedSettings::read(platform::Settings::shared());
  platform::initLogging("VigilAlert", shared.logging);
  auto toolkit = alerts::connectGtkToolkit("VigilAlert");
  if (!toolkit) return 1;
  alerts::AlertServices services{.toolkit = *toolkit,
                                 .osMajorVersion = shared.osMajorVersion,
                                 .resourcesPath = platform::mainBundle().resourcesPath,
                                 .terminateApplication = [] { platform::RunLoop::quit(); }};
  return alerts::runAlertProgram<vigilalert::AppDelegate>(services);
}
