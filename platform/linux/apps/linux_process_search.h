// The Linux process search over a /proc tree; the root is injectable for tests.
#pragma once

#include <memory>
#include <string>

#include "platform/process_search.h"

namespace platform::apps {

std::unique_ptr<ProcessSearch> makeProcessSearch(std::string procRoot = "/proc");

}  // namespace platform::apps
