// PolicyDictionary: a JSON object with text keys, in its own insertion order. Every request body,
// reply, policy and connection object of the agent is one.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace wardhost {

using PolicyDictionary = boost::json::object;

}  // namespace wardhost
