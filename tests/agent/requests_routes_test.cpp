// The sealed command, the running and protect-list checks, the status routes, and every route's
// answer to bad bodies, over fakes.
#include <gtest/gtest.h>

#include <filesystem>

#include <functional>

#include <boost/json/parse.hpp>

#include "agent/json_values.h"
#include "agent/telegraph_object.h"
#include "tests/agent/requests_test_fixture.h"

namespace wardhost {
namespace {

using test::RequestsTest;

// Calls the ServerModule's request routes and compares their replies, mostly as whole compact
// JSON, so key order and version fields count as well as the codes. The module keeps its lists and
// policies between calls: the running check's steps build on each other, while other tables set
// the fields anew for each row. Commands are sealed and answers opened by the independent helpers,
// so the module's sealing is not checked against itself. The status routes and the bad bodies go
// through TelegraphObject, which puts body parsing and the HTTP status under test too.
PolicyDictionary parse(const std::string& json) { return boost::json::parse(json).as_object(); }

// Only tests that seal commands use this fixture; those on RequestsTest itself also run where the
// command line tool is missing.
class EncCommandTest : public RequestsTest {
 protected:
  void SetUp() override {
    if (!test::independentSealingAvailable()) GTEST_SKIP() << "the openssl command line with SEED is missing";
  }
  // A page seals its command without the hash framing: the opened text is the JSON as a whole.
  static std::string command(const std::string& json) { return test::independentSeal(json, test::kAdminTestKey, false); }
};

TEST_F(EncCommandTest, OpensTheCommandAnswersTheChallengeAndStartsTheModules) {
  // "checkData" is a number written as text. The fixture sets the addend to 7, so the expected
  // answer is 41 + 7 = 48.
  const std::string sealed = command(R"({"module":["watermark"],"watermark":{"w":1},"checkData":"41","admin":{"url":"x"}})");
  const PolicyDictionary reply = module().serverEncData(PolicyDictionary{{"FullEncData", sealed}, {"other", 1}});
  EXPECT_EQ(launches(), (std::vector<std::string>{R"(Filigro {"w":1})"}));
  EXPECT_EQ(reply.at("result"), 1);
  EXPECT_EQ(reply.at("message"), "success");
  EXPECT_EQ(reply.at("watermarkVersion"), "4.0");
  const std::string confirm(reply.at("confirmValue").as_string());
  // The fixture's answer marker stands in front of the sealed answer. The assertion stops the test
  // before anything else is opened as one.
  ASSERT_EQ(confirm.substr(0, 3), "QzR");
  const auto answer = test::independentOpen(confirm.substr(3));
  ASSERT_TRUE(answer);
  // Unlike the page's command, the answer is framed: the hash of the text comes first, then the
  // text.
  EXPECT_EQ(*answer, test::independentHash("48") + "48");
  // The module keeps the command as it arrived, still sealed.
  EXPECT_EQ(module().fields().encDataString, sealed);
}

TEST_F(EncCommandTest, ChallengeAnswers) {
  // Only text that is a whole decimal number with at most one sign is answered: "-50" gives -43,
  // while the JSON number 41 and "4 1" give an empty answer. The sum must fit in 64 signed bits:
  // 9223372036854775800 + 7 is just the largest value, and one more gives an empty answer.
  const struct {
    const char* checkData;  // JSON value
    const char* answer;     // opened answer text; nullptr: no "confirmValue" text at all
  } cases[] = {
      {R"("41")", "48"}, {R"("-50")", "-43"}, {R"("+1")", "8"}, {"41", ""}, {R"("4 1")", ""}, {R"("")", ""},
      {R"("0x10")", ""}, {R"("9223372036854775800")", "9223372036854775807"}, {R"("9223372036854775801")", ""},
      {R"("99999999999999999999")", ""}, {R"("-")", ""}, {R"("+-1")", ""}, {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkData);
    const PolicyDictionary reply =
        module().serverEncData(PolicyDictionary{{"FullEncData", command(std::string(R"({"checkData":)") + c.checkData + "}")}});
    const std::string confirm(reply.at("confirmValue").as_string());
    ASSERT_EQ(confirm.substr(0, 3), "QzR");
    // An unusable "checkData" still gets a marked and sealed reply, with the hash of the empty
    // text. Only a command without the key gets a bare empty "confirmValue".
    EXPECT_EQ(test::independentOpen(confirm.substr(3)), test::independentHash(c.answer) + c.answer);
  }
  // Without an addend even a proper number gets an empty answer.
  EXPECT_EQ(challengeAnswerText(boost::json::value("41"), std::nullopt), "");
}

TEST_F(EncCommandTest, CommandsThatCannotBeUsed) {
  // A command that works; several rows damage a copy of it in one place, so the damage alone
  // explains the failure.
  const std::string good = command(R"({"module":["watermark"]})");
  const struct {
    const char* name;
    PolicyDictionary request;
    // 4001 is for opened text that starts with "err" in either case, as "errno such command" does.
    // The other failures, from a missing field to opened text that is not a JSON object, give
    // 4002.
    int result;
  } cases[] = {
      {"no FullEncData", parse(R"({"module":["watermark"]})"), 4002},
      {"FullEncData not text", PolicyDictionary{{"FullEncData", 5}}, 4002},
      {"an unknown tag", PolicyDictionary{{"FullEncData", "XYZ" + good.substr(3)}}, 4002},
      {"another key", PolicyDictionary{{"FullEncData", test::independentSeal(R"({"module":[]})", "1111111111111111", false)}}, 4002},
      {"cut padding", PolicyDictionary{{"FullEncData", good.substr(0, good.size() - 2)}}, 4002},
      {"upper-case hexadecimal", PolicyDictionary{{"FullEncData", "ASF" + [&] {
                                                     // The three-letter tag is left out here and put back
                                                     // unchanged, so only the hexadecimal digits differ
                                                     // from a good command.
                                                     std::string hex = good.substr(3);
                                                     for (auto& ch : hex) ch = static_cast<char>(std::toupper(ch));
                                                     return hex;
                                                   }()}}, 4002},
      {"a framed command", PolicyDictionary{{"FullEncData", test::independentSeal(R"({"module":["watermark"]})")}}, 4002},
      {"opened text starting with err", PolicyDictionary{{"FullEncData", command("errno such command")}}, 4001},
      {"opened text starting with ERR", PolicyDictionary{{"FullEncData", command("ERR")}}, 4001},
      {"a JSON array", PolicyDictionary{{"FullEncData", command(R"(["watermark"])")}}, 4002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Known values in the fields let the checks below show that a failed command changes neither
    // the policy nor the module list.
    module().setFields(ServerModule::Fields{.pelluxPolicyString = "kept", .moduleList = {"pellux"}});
    const PolicyDictionary reply = module().serverEncData(c.request);
    // On failure "confirmValue" is the number 0, while a command that was opened and used gets
    // text there.
    EXPECT_EQ(compactJson(reply), R"({"result":)" + std::to_string(c.result) +
                                      R"(,"message":"decrypt fail","serverVersion":"4.71","pelluxVersion":"3.8",)"
                                      R"("brovexVersion":"3.3","watermarkVersion":"4.0","confirmValue":0})");
    EXPECT_TRUE(launcher_.launches.empty());
    EXPECT_EQ(module().fields().moduleList, (std::vector<std::string>{"pellux"}));
    EXPECT_EQ(module().fields().pelluxPolicyString, "kept");
  }
  // Without "module" nothing starts, and the answer is empty without "checkData".
  module().setFields(ServerModule::Fields{.moduleList = {"pellux"}});
  const PolicyDictionary reply = module().serverEncData(PolicyDictionary{{"FullEncData", command(R"({"pellux":{"p":1},"brovex":[]})")}});
  EXPECT_EQ(reply.at("result"), 1);
  EXPECT_EQ(reply.at("confirmValue"), "");
  EXPECT_TRUE(launcher_.launches.empty());
  // The policy is taken over although its module is not started.
  EXPECT_EQ(module().fields().pelluxPolicyString, R"({"p":1})");
  // An array is not a policy object, so nothing of it is stored.
  EXPECT_EQ(module().fields().brovexPolicyString, "");
  EXPECT_TRUE(module().fields().moduleList.empty());
}

TEST_F(RequestsTest, RunningCheck) {
  workspace_.add("com.kalvori.Filigro");
  workspace_.add("com.kalvori.shotblock");  // another identifier: case counts
  // An application may have no identifier, and the check has to pass over it.
  workspace_.add(std::nullopt);
  // The order of the steps matters. The first finds no list at all. The second stores pellux and
  // watermark, and the next two, which bring no usable list, check that one again. An empty list
  // is still a list: the last step replaces the stored one with it and gets 2002. An unknown name
  // such as "nonsense" is reported as not running.
  const struct {
    const char* request;
    const char* reply;
  } steps[] = {
      {"{}", R"({"result":2002,"message":"check module list zero","serverVersion":"4.71"})"},
      {R"({"module":["pellux","watermark"]})", R"({"result":2001,"message":"pellux is not running. ","serverVersion":"4.71"})"},
      {R"({"other":1})", R"({"result":2001,"message":"pellux is not running. ","serverVersion":"4.71"})"},
      {R"({"module":"watermark"})", R"({"result":2001,"message":"pellux is not running. ","serverVersion":"4.71"})"},
      {R"({"module":["watermark"]})", R"({"result":2000,"message":"module is running","serverVersion":"4.71"})"},
      {R"({"module":["nonsense","brovex","watermark"]})",
       R"({"result":2001,"message":"nonsense is not running. brovex is not running. ","serverVersion":"4.71"})"},
      {R"({"module":[]})", R"({"result":2002,"message":"check module list zero","serverVersion":"4.71"})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request);
    EXPECT_EQ(compactJson(module().receiveRunningCheckData(parse(step.request))), step.reply);
  }
  // The check only reports; it does not start the modules it finds missing.
  EXPECT_TRUE(launcher_.launches.empty());
}

TEST_F(RequestsTest, ProtectListCheck) {
  // Three different situations: an application in the user's Trash, one installed normally, and
  // one whose path is known though no file is there.
  workspace_.applicationPaths = {{"com.vmware.horizon", home_.path() + "/.Trash/VMware Horizon Client.app"},
                                 {"us.zoom.xos", "/Applications/zoom.us.app"},
                                 {"com.gone", "/Applications/Gone.app"}};
  // The copy in the Trash exists as a file, so its row fails because of the place and not because
  // the file is missing. Gone.app is left out on purpose.
  files_.existing = {home_.path() + "/.Trash/VMware Horizon Client.app", "/Applications/zoom.us.app"};
  // The message names only the missing identifiers, in the order of the request, each followed by
  // a space. Case counts: US.ZOOM.XOS is missing while us.zoom.xos is found.
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"{}", R"({"result":2003,"message":"protectList is empty","serverVersion":"4.71"})"},
      {R"({"protectList":[]})", R"({"result":2003,"message":"protectList is empty","serverVersion":"4.71"})"},
      {R"({"protectList":"us.zoom.xos"})", R"({"result":2003,"message":"protectList is empty","serverVersion":"4.71"})"},
      {R"({"protectList":["us.zoom.xos"]})", R"({"result":2000,"message":"protectList is installed","serverVersion":"4.71"})"},
      {R"({"protectList":["com.vmware.horizon"]})",
       R"({"result":2004,"message":"com.vmware.horizon is not installed. ","serverVersion":"4.71"})"},
      {R"({"protectList":["com.gone","US.ZOOM.XOS","us.zoom.xos"]})",
       R"({"result":2004,"message":"com.gone is not installed. US.ZOOM.XOS is not installed. ","serverVersion":"4.71"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(compactJson(module().receiveProtectListInstallCheckData(parse(c.request))), c.reply);
  }
}

// The user's browser store is offered the authority of the bundle's TLS files once they load (the
// store itself decides whether it is one to add); without them nothing is offered.
TEST_F(RequestsTest, TheUserStoreIsOfferedTheBundlesAuthorityWhenTheIdentityLoads) {
  const struct {
    const char* name;
    bool withFiles;
    std::size_t requests;
  } cases[] = {{"no TLS files", false, 0}, {"the identity and its authority", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withFiles) testsupport::makeTlsIdentity(resources_.path(), "certificate10y", agent_.settings.tlsPassphrase);
    agent_.userTrust.requests.clear();
    agent_.settings.servicePort = static_cast<std::uint16_t>(testsupport::freePort());
    {
      TelegraphObject telegraph(agent_.services, module());
      telegraph.start();
    }
    ASSERT_EQ(agent_.userTrust.requests.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(agent_.userTrust.requests[0].certificatePath, resources_.file("certificate10y.der"));
      EXPECT_EQ(agent_.userTrust.requests[0].nickname, "Wardhost local authority");
    }
  }
}

TEST_F(RequestsTest, StatusRoutes) {
  // The Linux client's files, in a tree of the test's own.
  agent_.services.citrixClient = {home_.path() + "/dpkg/status", home_.path() + "/ICAClient"};
  TelegraphObject telegraph(agent_.services, module());
  const std::string bundle = home_.path() + "/Citrix Workspace.app";
  std::filesystem::create_directories(bundle + "/Contents");
  workspace_.applicationPaths["com.citrix.receiver.nomas"] = bundle;
  const struct {
    const char* name;
    std::optional<std::string> plistValue;  // <key>CFBundleShortVersionString</key> and this; none: no key
    const char* reply;
  } cases[] = {
      {"a string", "<string>23.9.1</string>", R"({"Version":"23.9.1"})"},
      {"a number", "<integer>24</integer>", R"({"Version":"24"})"},
      {"no key", std::nullopt, R"({"Version":"ERROR"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(bundle + "/Contents/Info.plist",
                           R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" +
                               (c.plistValue ? "<key>CFBundleShortVersionString</key>" + *c.plistValue : "") +
                               "</dict></plist>");
    const auto response = telegraph.checkProgramVersion({});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.reply);
  }
  workspace_.applicationPaths.clear();
  EXPECT_EQ(telegraph.checkProgramVersion({}).body, R"({"Version":"ERROR"})");

  // Without a bundle: the Linux client's package, else its install folder; the same reply.
  testsupport::writeFile(home_.path() + "/ICAClient/pkginf/Ver.core.linuxx64", "ID_VERSION=24.2.0.65\n");
  EXPECT_EQ(telegraph.checkProgramVersion({}).body, R"({"Version":"24.2.0"})");
  testsupport::writeFile(home_.path() + "/dpkg/status",
                         "Package: icaclient\nStatus: install ok installed\nVersion: 23.9.0.24\n\n");
  const auto fromPackage = telegraph.checkProgramVersion({});
  EXPECT_EQ(fromPackage.status, 200);
  EXPECT_EQ(fromPackage.body, R"({"Version":"23.9.0"})");
  testsupport::writeFile(home_.path() + "/dpkg/status", "Package: icaclient\nStatus: install ok installed\n\n");
  std::filesystem::remove_all(home_.path() + "/ICAClient");
  EXPECT_EQ(telegraph.checkProgramVersion({}).body, R"({"Version":"ERROR"})") << "a stanza without a version";

  // The MAC text is the one the administration request sends.
  const auto mac = AdminHTTPRequestData(agent_.identity).mac;
  const auto reply = telegraph.checkMacAddressInfo({});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(R"({"Mac":")") + (*mac == "00:00:00:00:00:00" ? "ERROR" : *mac) + "\"}");
  agent_.identity.networkDevices = [] { return std::optional<std::vector<platform::NetworkDevice>>(); };
  EXPECT_EQ(TelegraphObject(agent_.services, module()).checkMacAddressInfo({}).body, R"({"Mac":"ERROR"})");
}

TEST_F(RequestsTest, EveryRouteAnswersAnyBody) {
  // The check is repeated here because this test uses the plain fixture, and two of its bodies
  // hold sealed text or depend on how such text is opened.
  if (!test::independentSealingAvailable()) GTEST_SKIP() << "the openssl command line with SEED is missing";
  std::string hugeArray = "{\"module\":[";
  for (int i = 0; i < 100000; ++i) hugeArray += "\"watermark\",";
  hugeArray += "\"watermark\"],\"protectList\":" + hugeArray.substr(10) + "}";
  // 5000 nested arrays go beyond the parser's depth limit, so the body is treated like one that is
  // not JSON.
  const std::string deep = "{\"module\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // To the outer parser this is just a string; the nesting is met only after the command has been
  // opened.
  const std::string sealedDeep = test::independentSeal(std::string(3000, '[') + std::string(3000, ']'), test::kAdminTestKey, false);
  const struct {
    const char* name;
    std::string body;
    // An escaped NUL is valid JSON, so the odd names are kept and reported as not running (2001)
    // and not installed (2004). A raw NUL byte makes the body unreadable, and the checks see no
    // list (2002 and 2003). That body is built with its size, since a plain C string would end at
    // the NUL.
    int moduleRun, encCommand, moduleCheck, protectCheck;  // "result" of each route
  } cases[] = {
      {"empty", "", 1, 4002, 2002, 2003},
      {"not JSON", "{module", 1, 4002, 2002, 2003},
      {"an array", R"(["watermark"])", 1, 4002, 2002, 2003},
      {"a string", R"("x")", 1, 4002, 2002, 2003},
      {"wrong value types", R"({"module":{"a":1},"watermark":"x","FullEncData":[],"protectList":7,"admin":[1]})", 1, 4002, 2002, 2003},
      {"a huge array", hugeArray, 1, 4002, 2002, 2003},
      {"deep nesting", deep, 1, 4002, 2002, 2003},
      {"a NUL inside strings", std::string("{\"module\":[\"water\\u0000mark\"],\"protectList\":[\"a\\u0000b\"]}"), 1, 4002, 2001, 2004},
      {"a raw NUL byte", std::string("{\"module\":[\"a\0b\"]}", sizeof "{\"module\":[\"a\0b\"]}" - 1), 1, 4002, 2002, 2003},
      {"invalid UTF-8", "{\"module\":[\"\xC3\x28\"],\"protectList\":[\"\xFF\"]}", 1, 4002, 2002, 2003},
      {"a sealed command nested too deep", "{\"FullEncData\":\"" + sealedDeep + "\"}", 1, 4002, 2002, 2003},
      {"a sealed command of 40 KB", "{\"FullEncData\":\"ASF" + std::string(40000, 'a') + "\"}", 1, 4002, 2002, 2003},
  };
  // The order must match the expected results in the loop below, which are found by the same
  // index. The protect-list route takes no second argument, so its wrapper leaves it unnamed.
  const std::pair<const char*, std::function<PolicyDictionary(const PolicyDictionary&, std::string*)>> routes[] = {
      {"moduleRun", [&](const PolicyDictionary& d, std::string* json) { return module().receiveStartModuleData(d, json); }},
      {"encCommand", [&](const PolicyDictionary& d, std::string* json) { return module().serverEncData(d, json); }},
      {"moduleCheck", [&](const PolicyDictionary& d, std::string* json) { return module().receiveRunningCheckData(d, json); }},
      {"protectListInstallCheck",
       [&](const PolicyDictionary& d, std::string*) { return module().receiveProtectListInstallCheckData(d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row with the escaped NUL stores a module list; without this the next row's running check
    // would give 2001 instead of 2002.
    module().setFields({});
    const int expected[] = {c.moduleRun, c.encCommand, c.moduleCheck, c.protectCheck};
    for (std::size_t r = 0; r < 4; ++r) {
      SCOPED_TRACE(routes[r].first);
      platform::http::Request request;
      request.method = "POST";
      request.body = c.body;
      const auto response = TelegraphObject::handleModuleRoute({"start", "request.body : ", r == 0, routes[r].second}, request);
      // A bad body is not an HTTP error; the failure shows only in "result".
      EXPECT_EQ(response.status, 200);
      boost::system::error_code ec;
      const auto reply = boost::json::parse(response.body, ec);
      // Stops here if the reply is not JSON, because looking up "result" in it would throw.
      ASSERT_FALSE(ec) << response.body;
      EXPECT_EQ(reply.at("result"), expected[r]) << response.body;
    }
    // The module run answers 1 for these bodies because there was nothing to start, and this
    // confirms that nothing was.
    EXPECT_TRUE(launcher_.launches.empty());
  }
}

}  // namespace
}  // namespace wardhost
