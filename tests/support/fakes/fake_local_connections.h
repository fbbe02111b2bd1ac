// Local named connections in one process: names taken by a registration (or by the test) refuse a
// second one; a test delivers a message to a connection's delegate with deliver().
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/local_connection.h"

namespace fakes {

class FakeLocalConnections : public platform::LocalConnections {
 public:
  class Connection : public platform::LocalConnection {
   public:
    explicit Connection(FakeLocalConnections& owner) : owner_(owner) {}
    void setDelegate(platform::ConnectionDelegate* d) override { delegate = d; }
    void setRootObject(std::string text) override {
      rootObject = text;
      rootObjects.push_back(std::move(text));
    }
    bool registerName(const std::string& name) override {
      if (!owner_.taken.insert(name).second) return false;
      registeredName = name;
      return true;
    }
    // A peer's request: what the delegate accepts is answered with the root object.
    std::optional<std::string> deliver(const platform::MessageComponents& components, const std::string& signature) {
      if (!delegate || !delegate->authenticateComponents(components, signature)) return std::nullopt;
      return rootObject;
    }

    platform::ConnectionDelegate* delegate = nullptr;
    std::string rootObject;
    std::vector<std::string> rootObjects;  // every value set, in order
    std::optional<std::string> registeredName;

   private:
    FakeLocalConnections& owner_;
  };

  std::unique_ptr<platform::LocalConnection> makeConnection() override {
    auto connection = std::make_unique<Connection>(*this);
    made.push_back(connection.get());
    return connection;
  }

  std::set<std::string> taken;    // names held, by this process's connections or another process
  std::vector<Connection*> made;  // every connection made (valid while its owner keeps it)
};

}  // namespace fakes
