// ExtensionManager: the listing parse rules and the one-pending-request rule.
#include <gtest/gtest.h>

#include "agent/extension_manager.h"
#include "tests/support/fakes/fake_system_extension_manager.h"

namespace wardhost {
namespace {


// Each listing is judged twice, by the static parser directly and by a manager that gets it from
// the fake, so both ways must agree.
TEST(ExtensionManager, ListingParse) {
  const char* header = "2 extension(s)\n--- com.apple.system_extension.endpoint_security\n"
                       "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  // The expectations fit a search for the enabled marker after the identifier: a marker on an
  // earlier line does not count, one two lines further down does, and an older terminated entry
  // does not hide a later enabled one. The identifier's case matters.
  const struct {
    const char* name;
    std::string listing;
    bool expected;
  } cases[] = {
      {"enabled", std::string(header) + "*\t*\t-\tcom.kalvori.localwardhost.Vigil (4.71/4.71)\tVigil\t[activated enabled]\n", true},
      {"disabled", std::string(header) + "\t\t-\tcom.kalvori.localwardhost.Vigil (4.71/4.71)\tVigil\t[activated disabled]\n", false},
      {"empty", "", false},
      {"nothing about it", "0 extension(s)\n", false},
      {"terminated first, a later version enabled",
       std::string(header) + "\t\t-\tcom.kalvori.localwardhost.Vigil (4.70/4.70)\tVigil\t[terminated waiting to uninstall on reboot]\n"
                             "*\t*\t-\tcom.kalvori.localwardhost.Vigil (4.71/4.71)\tVigil\t[activated enabled]\n",
       true},
      {"another extension enabled before this one, which is not",
       std::string(header) + "*\t*\t-\tcom.other.Extension (1.0/1)\tOther\t[activated enabled]\n"
                             "\t\t-\tcom.kalvori.localwardhost.Vigil (4.71/4.71)\tVigil\t[activated waiting for user]\n",
       false},
      {"marker on a later line", "com.kalvori.localwardhost.Vigil\nsomething\n[activated enabled]\n", true},
      {"lower-case identifier", "com.kalvori.localwardhost.vigil [activated enabled]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtensionManager::listingShowsVigilEnabled(c.listing), c.expected);
    fakes::FakeSystemExtensionManager extensions;
    extensions.listingAnswer = c.listing;
    ExtensionManager manager(extensions);
    EXPECT_EQ(manager.isVigilInstalled(), c.expected);
  }
}

// Follows one request through its states: submitted, awaiting approval, failed, then submitted
// again and finished. Only the last two kinds of callback, failure and completion, may free the
// place for another request.
TEST(ExtensionManager, AtMostOnePendingRequest) {
  fakes::FakeSystemExtensionManager extensions;
  ExtensionManager manager(extensions);
  // A reference to the fake's own list, so later submissions show up in it without fetching it
  // again.
  const auto& submitted = extensions.submitted;

  manager.installVigil();
  manager.installVigil();
  // An assertion that stops the test here, since the next lines index the first element.
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]->identifier(), kVigilIdentifier);
  EXPECT_EQ(submitted[0]->delegate(), &manager);
  EXPECT_EQ(manager.currentRequest(), submitted[0]);

  // Needing approval keeps it pending.
  manager.requestNeedsUserApproval(submitted[0]);
  manager.installVigil();
  EXPECT_EQ(submitted.size(), 1u);

  // Callbacks of a request this object did not submit change nothing.
  auto stranger = platform::ActivationRequest::activation(kVigilIdentifier, nullptr);
  // Both ending callbacks are tried with the foreign request, because either one would clear the
  // pending state if the manager did not compare requests. It has the same identifier, so
  // comparing identifiers alone would not be enough.
  manager.requestDidFail(stranger, "other");
  manager.requestDidFinish(stranger, platform::ActivationResult::Completed);
  EXPECT_EQ(manager.currentRequest(), submitted[0]);

  // A failure clears the pending state: the next call submits anew.
  manager.requestDidFail(submitted[0], "denied");
  EXPECT_FALSE(manager.currentRequest());
  manager.installVigil();
  ASSERT_EQ(submitted.size(), 2u);
  // The retry must be a request of its own, not the failed one handed in a second time.
  EXPECT_NE(submitted[1], submitted[0]);
  manager.requestDidFinish(submitted[1], platform::ActivationResult::Completed);
  EXPECT_FALSE(manager.currentRequest());
}

TEST(ExtensionManager, ReplacementIsAlwaysReplace) {
  fakes::FakeSystemExtensionManager extensions;
  ExtensionManager manager(extensions);
  platform::ExtensionProperties older{kVigilIdentifier, "4.70", "4.70", "/a"};
  platform::ExtensionProperties newer{kVigilIdentifier, "9.0", "9.0", "/b"};
  auto request = platform::ActivationRequest::activation(kVigilIdentifier, &manager);
  // Asked in both directions, so a downgrade from 9.0 to 4.70 is replaced just like an upgrade.
  EXPECT_EQ(manager.actionForReplacingExtension(request, older, newer), platform::ReplacementAction::Replace);
  EXPECT_EQ(manager.actionForReplacingExtension(request, newer, older), platform::ReplacementAction::Replace);
}

}  // namespace
}  // namespace wardhost
