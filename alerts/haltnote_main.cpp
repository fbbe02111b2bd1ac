// Haltnote: the remote-app termination alert.
#include "alerts/alert_main.h"
#include "alerts/gtk/gtk_toolkit.h"
#include "alerts/haltnote.h"
#include "common/shared_settings.h"
#include "platform/log.h"
#include "platform/settings.h"

int main() {
  platform::initLogging("Haltnote", wardhost::SharedSettings::read(platform::Settings::shared()).logging);
  auto toolkit = alerts::connectGtkToolkit("Haltnote");
  if (!toolkit) return 1;
  alerts::AlertServices services{.toolkit = *toolkit,
                                 .terminateApplication = [] { platform::RunLoop::quit(); }};
  return alerts::runAlertProgram<haltnote::AppDelegate>(services);
}
