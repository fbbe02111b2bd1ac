/*
 * Reads the policy argument for the controller: text that does not yield a JSON object becomes an
 * empty one, which viewDidLoad then applies as a local policy, since it has no domain key.
 */
#include "watermark/app/filigro.h"

#include <boost/json/parse.hpp>

#include "platform/log.h"

namespace filigro {

boost::json::object jsonToDictionary(const std::optional<std::string>& stringData) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(stringData.value_or(""), error);
  if (error) {
    platform::print(error.message());
    return {};
  }
  if (!value.is_object()) {
    platform::print("the policy is not a JSON object");
    return {};
  }
  return std::move(value.as_object());
}

boost::json::object receivePolicy(const std::vector<std::string>& arguments) {
  platform::log("[Pellux WaterMark] viewDidLoad - received policy : " + watermark::describeArguments(arguments));
  // The list must hold at least two entries; viewDidLoad checks this before it calls through the
  // table.
  return jsonToDictionary(arguments[1]);
}

}  // namespace filigro
