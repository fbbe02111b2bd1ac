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
  return shared;
}

}  // namespace wardhost
