// The module run over fakes: sorting by module, the administration request against the stand-in
// server, the default-policy fallback, which modules start with which single argument, the reply.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>

#include "agent/default_policy.h"
#include "agent/json_values.h"
#include "tests/agent/requests_test_fixture.h"

namespace wardhost {
namespace {

using test::RequestsTest;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, because find would match at the
  // end of the text for ever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The tests below expect this answer to start the watermark module alone, with UserGroup as its
// policy and an empty "domain" added: {"u":"kim","domain":""}.
constexpr const char* kWatermarkOnly = R"({"reason":{"UserGroup":{"u":"kim"},"MacPelluxGroup":{"SetProtect":"01"}}})";

class ModuleRunTest : public RequestsTest {
 protected:
  // A skip in SetUp also keeps the test body from running, which could not seal its server answers
  // without the tool.
  void SetUp() override {
    if (!test::independentSealingAvailable()) GTEST_SKIP() << "the openssl command line with SEED is missing";
  }
  PolicyDictionary run(const std::string& json) {
    return module().receiveStartModuleData(boost::json::parse(replaceAll(json, "$ADMIN", server_.url())).as_object());
  }
  // One server lives through a whole test, so its received requests add up over the table rows.
  test::AdminStandIn server_;
};

TEST_F(ModuleRunTest, SortsAsksFallsBackAndLaunches) {
  // The 33 letters become 33 "watermark" entries and "pellux" is the 34th. The row expects the
  // whole list to be dropped, not cut to an allowed length.
  const std::string longList = "[" + replaceAll(std::string(33, 'x'), "x", "\"watermark\",") + "\"pellux\"]";
  const struct {
    const char* name;
    std::vector<std::string> earlier;  // requests run first; their launches are not checked
    std::string request;
    const char* serverPolicy;    // the stand-in's answer; nullptr: garbage
    const char* defaultPolicy;   // DefaultPolicy.strings; nullptr: none
    // Short names; exe() turns them into the full paths for which the launcher reports
    // ExecutableMissing.
    std::set<std::string> missing;
    std::vector<std::string> launches;  // "<executable> <its one argument>"
    // The last launch sets it: with Shotblock missing, pellux then watermark gives 1, while
    // watermark then pellux gives 1001. A run that starts nothing also gives 1.
    int result;
    // Counts requests made by the checked run only. When the default policy names the server too,
    // the count is 2: the page's request fails, the policy is read, its own request fails, and the
    // policy is not read again.
    std::size_t serverRequests;
  } cases[] = {
      {"a watermark request", {}, R"({"module":["watermark"],"watermark":{"b":2,"a":[1,"x"]}})", nullptr, nullptr, {},
       {R"(Filigro {"b":2,"a":[1,"x"]})"}, 1, 0},
      {"only the last launch decides", {}, R"({"module":["pellux","watermark"]})", nullptr, nullptr, {"Shotblock"},
       {"Shotblock ", "Filigro "}, 1, 0},
      {"the last launch failed", {}, R"({"module":["watermark","pellux"]})", nullptr, nullptr, {"Shotblock"},
       {"Filigro ", "Shotblock "}, 1001, 0},
      {"unknown codes start nothing", {}, R"({"module":["nothing","Watermark"]})", nullptr, nullptr, {}, {}, 1, 0},
      {"an empty module list", {}, R"({"module":[]})", nullptr, nullptr, {}, {}, 1, 0},
      {"a kept policy", {R"({"pellux":{"k":"v"}})"}, R"({"module":["pellux"]})", nullptr, nullptr, {},
       {R"(Shotblock {"k":"v"})"}, 1, 0},
      {"keys differing in case change nothing", {R"({"module":["watermark"],"watermark":{"w":1}})"},
       R"({"Module":["pellux"],"Watermark":{}})", nullptr, nullptr, {}, {R"(Filigro {"w":1})"}, 1, 0},
      {"values of the wrong type are skipped whole", {R"({"module":["watermark"],"watermark":{"w":1}})"},
       R"({"module":"pellux","watermark":[1],"pellux":"x","brovex":null})", nullptr, nullptr, {},
       {R"(Filigro {"w":1})"}, 1, 0},
      {"a module list with a non-text entry is skipped", {R"({"module":["brovex"]})"}, R"({"module":["watermark",1]})",
       nullptr, nullptr, {}, {"Browguard "}, 1, 0},
      {"a module list too long to start is skipped", {}, R"({"module":)" + longList + "}", nullptr, nullptr, {}, {}, 1, 0},
      {"an empty request repeats the earlier run", {R"({"module":["brovex"],"brovex":{"b":1}})"}, "{}", nullptr,
       nullptr, {}, {R"(Browguard {"b":1})"}, 1, 0},
      {"the server's answer replaces the page's modules and policies",
       {},
       R"({"module":["brovex","pellux"],"brovex":{"b":1},"watermark":{"w":1},"pellux":{"p":1},"admin":{"url":"$ADMIN"}})",
       kWatermarkOnly, nullptr, {}, {R"(Filigro {"u":"kim","domain":""})"}, 1, 1},
      {"no server, no policies: the default policy", {}, R"({"admin":{"url":"$ADMIN"}})", nullptr,
       R"({"module":["watermark"],"watermark":{"d":1}})", {}, {R"(Filigro {"d":1})"}, 1, 1},
      {"the default policy asks the server once more, but is read once", {}, R"({"admin":{"url":"$ADMIN"}})", nullptr,
       R"({"module":["pellux"],"pellux":{"d":2},"admin":{"url":"$ADMIN"}})", {"Shotblock"}, {R"(Shotblock {"d":2})"}, 1001, 2},
      {"no server, no default policy: the fields as they are", {}, R"({"admin":{"url":"$ADMIN"},"module":["brovex"]})",
       nullptr, nullptr, {}, {"Browguard "}, 1, 1},
      {"no server, a kept policy: no default policy", {R"({"module":["watermark"],"watermark":{"w":1}})"},
       R"({"admin":{"url":"$ADMIN"}})", nullptr, R"({"module":["pellux"]})", {}, {R"(Filigro {"w":1})"}, 1, 1},
      {"a default policy that is not an object", {}, R"({"admin":{"url":"$ADMIN"}})", nullptr, R"(["watermark"])", {},
       {}, 1, 1},
      {"an admin value that is not an object asks no one", {}, R"({"admin":"$ADMIN","module":["watermark"]})", kWatermarkOnly,
       R"({"module":["pellux"]})", {}, {"Filigro "}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next call of module() builds a new one; otherwise the policies and module list of the
    // previous row would count as kept ones.
    module_.reset();
    std::filesystem::remove(resources_.file("DefaultPolicy.strings"));
    // The address has to go in before sealing, since $ADMIN can no longer be found in the sealed
    // text.
    if (c.defaultPolicy) writeDefaultPolicy(replaceAll(c.defaultPolicy, "$ADMIN", server_.url()));
    // The unsealed text still counts as a request received, but the module cannot use it and goes
    // on as if there were no server.
    server_.answer(c.serverPolicy ? test::independentSeal(c.serverPolicy) : "garbage");
    launcher_.missing.clear();
    for (const auto& name : c.missing) launcher_.missing.insert(exe(name));

    for (const auto& earlier : c.earlier) run(earlier);
    // Launches are cleared and server requests counted after the earlier runs, so that only the
    // checked request is measured.
    launcher_.launches.clear();
    const std::size_t asked = server_.received().size();
    const PolicyDictionary reply = run(c.request);

    EXPECT_EQ(launches(), c.launches);
    EXPECT_EQ(server_.received().size() - asked, c.serverRequests);
    const char* message = c.result == 1 ? "success" : c.result == 1001 ? "file not exist" : "unknown fail";
    // The reply is compared as text, so the order of its keys matters as well as their values.
    EXPECT_EQ(compactJson(reply), R"({"result":)" + std::to_string(c.result) + R"(,"message":")" + message +
                                      R"(","serverVersion":"4.71","pelluxVersion":"3.8","brovexVersion":"3.3",)"
                                      R"("watermarkVersion":"4.0"})");
  }
}

TEST_F(ModuleRunTest, AServerAnswerKeepsThePagesBrowserGuardPolicy) {
  server_.answerPolicy(kWatermarkOnly);
  run(R"({"brovex":{"b":1},"pellux":{"p":1},"admin":{"url":"$ADMIN"}})");
  const auto fields = module().fields();
  EXPECT_EQ(fields.brovexPolicyString, R"({"b":1})");
  // The server's answer replaces this policy with an empty object although the page sent {"p":1};
  // only the brovex policy survives from the page.
  EXPECT_EQ(fields.pelluxPolicyString, "{}");
  EXPECT_EQ(fields.watermarkPolicyString, R"({"u":"kim","domain":""})");
  // The request has no "module" key, so the list can only come from the server's answer.
  EXPECT_EQ(fields.moduleList, (std::vector<std::string>{"watermark"}));
}

TEST_F(ModuleRunTest, DefaultPolicyFile) {
  const std::string path = resources_.file("DefaultPolicy.strings");
  const std::string sealed = test::independentSeal(R"({"module":["watermark"]})");
  std::string bigEndian;
  // A zero byte before each character is right only because the sealed text is ASCII.
  for (const char c : sealed) bigEndian += std::string(1, '\0') + c;
  // A file that cannot be decoded, opened with the key or read as a JSON object gives no policy
  // rather than an error. The unpaired surrogate is passed with its length 4, because its third
  // byte is zero and would end a plain C string.
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no file
    const char* policy;               // compact JSON; nullptr: none
  } cases[] = {
      {"no file", std::nullopt, nullptr},
      {"UTF-16LE with a mark", test::utf16leWithMark(sealed), R"({"module":["watermark"]})"},
      {"UTF-16BE without a mark", bigEndian, R"({"module":["watermark"]})"},
      {"a line break after the sealed text", test::utf16leWithMark(sealed + "\r\n"), R"({"module":["watermark"]})"},
      {"a JSON array", test::utf16leWithMark(test::independentSeal("[1]")), nullptr},
      {"not JSON", test::utf16leWithMark(test::independentSeal("{module")), nullptr},
      {"another key", test::utf16leWithMark(test::independentSeal("{}", "1111111111111111")), nullptr},
      {"an odd number of bytes", test::utf16leWithMark(sealed) + "A", nullptr},
      {"an unpaired surrogate", std::string("\xFF\xFE\x00\xD8", 4), nullptr},
      {"plain ASCII", sealed, nullptr},
      {"too large", std::string(kMaxDefaultPolicyBytes + 2, 'A'), nullptr},
      {"a folder", std::string(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also takes away a folder and accepts a path that does not exist.
    std::filesystem::remove_all(path);
    if (c.file && std::string(c.name) == "a folder") {
      std::filesystem::create_directory(path);
    } else if (c.file) {
      testsupport::writeFile(path, *c.file);
    }
    // The module is not rebuilt between rows, so the differing results also show that the file is
    // read again at each call.
    const auto policy = module().policyWithoutNetwork();
    EXPECT_EQ(policy ? compactJson(*policy) : "none", c.policy ? c.policy : "none");
  }
}

}  // namespace
}  // namespace wardhost
