/*
 * Turns the policy argument into a JSON object and logs it, reporting malformed text through an
 * error code instead of an exception.
 */
#include "watermark/app/filigre.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "platform/log.h"

namespace filigre {

boost::json::object jsonToDictionary(const std::optional<std::string>& stringData) {
  std::string text = stringData.value_or("");
  // JSON does not allow raw tabs inside strings, so they would fail the parse. An escaped tab,
  // written as backslash and t, is kept.
  text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) {
    platform::log("[Pellux Watermark Ex] jsonToDictionary - failed to Convert JSON to Dictionary");
    return {};
  }
  platform::print("[Filigre] dictonary : " + boost::json::serialize(value));
  platform::print("[Filigre] dictonary type : Dictionary<String, Any>");
  // Moved out last, since the serialization above still needs the contents.
  return std::move(value.as_object());
}

boost::json::object receivePolicy(const std::vector<std::string>& arguments) {
  boost::json::object policy = jsonToDictionary(arguments[1]);
  platform::log("[Pellux Watermark Ex] viewDidLoad - received policy: " + boost::json::serialize(policy));
  return policy;
}

}  // namespace filigre
