#include "common/shared_settings.h"

#include "platform/settings.h"

namespace wardhost {

SharedSettings SharedSettings::read(const platform::Settings& settings) {
  SharedSettings shared;
  if (auto folder = settings.string("ApplicationsDirectory")) shared.applicationsDirectory = *folder;
  shared.plugInsDirectory = settings.plugInsDirectory();
  shared.applicationAliases = settings.string("ApplicationAliases");
  if (auto version = settings.integer("OSMajorVersion"); version && *version > 0 && *version < 1000) {
    shared.osMajorVersion = static_cast<int>(*version);
  }
  shared.logging.problems = settings.problems();
  if (settings.has("LogFile")) {
    const std::string shown = settings.describe("LogFile");
    if (settings.isString("LogFile")) {
      shared.logging.logFile = platform::LoggingOptions::LogFile{*settings.string("LogFile"), shown};
    } else {
      shared.logging.problems.push_back("[Settings] LogFile " + shown + " is not a path; writing no log file");
    }
  }
  return shared;
}

}  // namespace wardhost
