// Integration tests of the request routes: the built Wardhost from a temporary root, real module
// processes from throw-away bundles, a stand-in administration server, real HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <future>

#include "agent/citrix_client.h"
#include "platform/identity.h"
#include "platform/workspace.h"
#include "tests/agent/admin_stand_in.h"
#include "tests/platform/apps/apps_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentInstance;
using testsupport::httpRequest;
using wardhost::test::kAdminTestKey;
using namespace std::chrono_literals;

// Runs the built agent as its own process under a temporary root. The constructor of AgentInstance
// does not start it; each test calls start() once its files are in place.
class AgentRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves agent_ null, which is why TearDown checks it.
    if (!wardhost::test::independentSealingAvailable()) GTEST_SKIP() << "the openssl command line with SEED is missing";
    ::setenv("FIXTURE_RECORD_DIR", records_.path().c_str(), 1);
    ::setenv("FIXTURE_LIFETIME", "60", 1);
    AgentInstance::Options options;
    // A server that never answers is given up after 4 s instead of 10, to keep the run short.
    options.extraSettings = {{"SealingKey", kAdminTestKey},
                             {"ChallengeAddend", "1000", true},
                             {"AnswerMarker", "Wkp"},
                             {"AdminRequestTimeout", "4000", true}};
    agent_ = std::make_unique<AgentInstance>(options);
    plugins_ = agent_->root() + "/home/Library/Internet Plug-Ins";
    // The only module bundle installed. A request for the watermark can therefore start a process,
    // while one for pellux finds no file.
    filigro_ = appstest::makeFixtureBundle(plugins_, "Filigro", "com.kalvori.Filigro");
  }
  void TearDown() override {
    // The agent is stopped first, so that it cannot start another module while the remaining ones
    // are being killed.
    if (agent_) agent_->stop();
    for (const auto& app : platform::Workspace::shared().runningApplications()) {
      // Modules outlive the agent. Only programs whose bundle lies under this test's root are
      // killed, so anything else running on the machine is left alone.
      if (agent_ && app.bundlePath.rfind(agent_->root(), 0) == 0) ::kill(app.pid, SIGKILL);
    }
    ::unsetenv("FIXTURE_RECORD_DIR");
    ::unsetenv("FIXTURE_LIFETIME");
  }
  // A wrong status is recorded as a failure but the body is still returned, so the test goes on
  // and shows what came back.
  std::string post(const std::string& route, const std::string& body) {
    const auto reply = httpRequest("POST", agent_->baseUrl() + "/" + route, body, {}, 30);
    EXPECT_EQ(reply.status, 200) << reply.error;
    return reply.body;
  }
  // The argument vectors of the fixture processes started so far, sorted.
  std::vector<std::vector<std::string>> started(std::size_t atLeast) {
    std::vector<std::vector<std::string>> all;
    // Modules write their records in their own time, so the directory is read again until enough
    // are there. The list is cleared on each round so that no record counts twice. If too few ever
    // appear, the short list is returned and the caller's comparison fails.
    testsupport::eventually([&] {
      all.clear();
      for (const auto& entry : fs::directory_iterator(records_.path())) {
        if (entry.path().extension() == ".argv") all.push_back(appstest::splitNul(appstest::readFile(entry.path())));
      }
      return all.size() >= atLeast;
    });
    // Directory order is not defined; sorting makes the comparison repeatable.
    std::sort(all.begin(), all.end());
    return all;
  }
  std::string paramPath() const {
    return agent_->root() + "/home/Library/Application Support/com.kalvori.localwardhost/param.txt";
  }

  testsupport::TempDir records_;
  std::unique_ptr<AgentInstance> agent_;
  std::string plugins_;
  std::string filigro_;
};

TEST_F(AgentRequestsTest, ModuleRunStartsTheModuleWithItsPolicyAsTheOneArgument) {
  agent_->start();
  // The watermark has a policy and a bundle, pellux has neither. One failed module is enough to
  // turn the whole reply into 1001, although the other one started.
  const std::string reply = post("moduleRun", R"({"module":["watermark","pellux"],"watermark":{"text":"a b","n":[1,2]}})");
  EXPECT_EQ(reply, R"({"result":1001,"message":"file not exist","serverVersion":"4.71","pelluxVersion":"3.8",)"
                   R"("brovexVersion":"3.3","watermarkVersion":"4.0"})");
  // Exact equality shows that a single process was started and that its policy arrived as one
  // argument, blank included.
  EXPECT_EQ(started(1), (std::vector<std::vector<std::string>>{{filigro_, R"({"text":"a b","n":[1,2]})"}}));
  EXPECT_TRUE(agent_->waitForLog("log: [Pellux Server] launchModule - pellux Excute failed, fileNoSuchFile error"));
  const auto lines = agent_->logLines();
  const std::vector<std::string> expected = {
      "print: [Pellux] serverHandleModuleRun start",
      "log: [Pellux Server] receiveStartModuleData start : ",
      "print: module : [\"watermark\", \"pellux\"]",
      "log: [Pellux Server] receiveStartModuleData : receive watermark Policy",
      "log: [Pellux Server] receiveStartModuleData - moduleList : [\"watermark\", \"pellux\"]",
      "log: [Pellux Server] launchModule - watermark Excute success",
      "log: [Pellux Server] - Launch Filigro",
      "log: [Pellux Server] receiveStartModuleData - resultDictionary, ",
  };
  // Each search begins where the last one matched, so the lines must come in this order, but
  // others may stand between them. Only the beginning of a line is compared, as some go on with
  // text that varies.
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
  }
}

TEST_F(AgentRequestsTest, AdminServerPolicyParamTxtAndTheSealedCommand) {
  wardhost::test::AdminStandIn server;
  // "SetProtect" of "01" enables the watermark only. The request itself names pellux, so the
  // module started below shows that the server's choice replaces the request's.
  server.answerPolicy(R"({"reason":{"UserGroup":{"userName":"lee"},"MacPelluxGroup":{"SetProtect":"01"}}})");
  agent_->start();
  const std::string request =
      R"({"module":["pellux"],"admin":{"url":")" + server.url() + R"(","company":"Acme \"Q\"","domain":"acme.test","id":"lee"}})";
  EXPECT_EQ(boost::json::parse(post("moduleRun", request)).at("result"), 1);
  EXPECT_EQ(started(1), (std::vector<std::vector<std::string>>{{filigro_, R"({"userName":"lee","domain":""})"}}));

  // The server got the identity, sealed.
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  const auto identity = wardhost::test::independentOpen(received[0].encData);
  ASSERT_TRUE(identity);
  const auto fields = boost::json::parse(identity->substr(8)).as_object();
  EXPECT_EQ(fields.at("company"), "Acme \"Q\"");
  EXPECT_EQ(fields.at("id"), "lee");
  // The agent measures the real machine here, so the expected value is measured too, with the zero
  // address where there is none.
  EXPECT_EQ(fields.at("mac").as_string(), platform::getMacAddress_AsString().value_or("00:00:00:00:00:00"));

  // param.txt, written once, then replaced.
  const auto file = boost::json::parse(testsupport::readFile(paramPath())).as_object();
  EXPECT_EQ(file.at("url").as_string(), server.url());
  EXPECT_EQ(wardhost::test::independentOpen(std::string(file.at("encParam").as_string()))->substr(8),
            R"({"id":"lee","domain":"acme.test","company":"Acme \"Q\"","module":"TM"})");
  struct stat info {};
  ASSERT_EQ(::stat(paramPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The first write looks for an older file to delete and finds none; the same request sent again
  // finds the one just written.
  EXPECT_TRUE(agent_->waitForLog("log: [Pellux Server] requestAdminPolicy - TXT delete failed : file not found"));
  post("moduleRun", request);
  EXPECT_TRUE(agent_->waitForLog("log: [Pellux Server] requestAdminPolicy - TXT delete success"));

  // The sealed command: its policy starts the module, its challenge comes back sealed.
  const std::string command = wardhost::test::independentSeal(
      R"({"module":["watermark"],"watermark":{"enc":true},"checkData":"-5"})", kAdminTestKey, false);
  const auto reply = boost::json::parse(post("encCommand", R"({"FullEncData":")" + command + "\"}")).as_object();
  EXPECT_EQ(reply.at("result"), 1);
  const std::string confirm(reply.at("confirmValue").as_string());
  ASSERT_EQ(confirm.substr(0, 3), "Wkp");
  // The addend set in SetUp is 1000, so the challenge "-5" gives 995. The first three characters
  // of the confirmation are the marker; what follows is an ordinary sealed text, framed with the
  // hash of "995".
  EXPECT_EQ(wardhost::test::independentOpen(confirm.substr(3)), wardhost::test::independentHash("995") + "995");
  // Two runs of moduleRun and one sealed command make three processes. The new one is searched
  // for, since sorting decides its position.
  const auto all = started(3);
  EXPECT_NE(std::find(all.begin(), all.end(), std::vector<std::string>{filigro_, R"({"enc":true})"}), all.end());
}

// A bundle installed, moved to the Trash or removed while the agent runs is seen by the next check.
TEST_F(AgentRequestsTest, TheProtectListCheckSeesEachInstallAndRemovalAtOnce) {
  agent_->start();
  const std::string trash = agent_->root() + "/home/.Trash";
  const std::string check = R"({"protectList":["com.example.viewer"]})";
  const std::string missing =
      R"({"result":2004,"message":"com.example.viewer is not installed. ","serverVersion":"4.71"})";
  const std::string installed = R"({"result":2000,"message":"protectList is installed","serverVersion":"4.71"})";
  // Asked before the bundle exists, so the later answers show a change and not a fixed reply.
  EXPECT_EQ(post("protectListInstallCheck", check), missing);
  appstest::makeFixtureBundle(plugins_, "Viewer", "com.example.viewer");
  EXPECT_EQ(post("protectListInstallCheck", check), installed);
  fs::create_directories(trash);
  // The bundle stays complete and only its place changes, yet in the Trash it counts as not
  // installed.
  fs::rename(plugins_ + "/Viewer.app", trash + "/Viewer.app");
  EXPECT_EQ(post("protectListInstallCheck", check), missing);
  // The reply is the same for a bundle in the Trash and for one that is gone. Only the log tells
  // the two apart, so each case waits for its own line.
  EXPECT_TRUE(agent_->waitForLog("log: [Pellux Server] isProtectListRunning - deleted(" + trash + "/Viewer.app"));
  fs::remove_all(trash + "/Viewer.app");
  EXPECT_EQ(post("protectListInstallCheck", check), missing);
  EXPECT_TRUE(agent_->waitForLog("log: [Pellux Server] isProtectListRunning - false(Cannot Find Application)"));
}

TEST_F(AgentRequestsTest, ASlowServerHoldsUpNothingElseAndTheDefaultPolicyFollows) {
  wardhost::test::AdminStandIn server;
  // The answer is held for 15 s, well past the 4 s after which the agent gives up.
  server.answer("never in time", 15s);
  testsupport::writeFile(agent_->bundlePath() + "/Contents/Resources/DefaultPolicy.strings",
                         wardhost::test::utf16leWithMark(wardhost::test::independentSeal(
                             R"({"module":["watermark"],"watermark":{"default":1}})")));
  agent_->start();
  // Sent from a second thread, as the call blocks until the agent replies. The future is declared
  // after the server and so is destroyed first: if a check below ends the test early, its
  // destructor waits for the request while the server still exists.
  auto slow = std::async(std::launch::async, [&] {
    return httpRequest("POST", agent_->baseUrl() + "/moduleRun", R"({"admin":{"url":")" + server.url() + "\"}}", {}, 30);
  });
  ASSERT_TRUE(testsupport::eventually([&] { return !server.received().empty(); }));
  // While the exchange waits, the other routes answer.
  EXPECT_EQ(post("healthCheck", "{}"), R"({"msg":"success"})");
  EXPECT_EQ(post("moduleCheck", R"({"module":["nothing"]})"),
            R"({"result":2001,"message":"nothing is not running. ","serverVersion":"4.71"})");
  EXPECT_EQ(post("protectListInstallCheck", "{}"), R"({"result":2003,"message":"protectList is empty","serverVersion":"4.71"})");
  // Still pending after three other replies, which shows that those routes did not have to wait
  // for the exchange.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  const auto reply = slow.get();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(boost::json::parse(reply.body).at("result"), 1);
  // The request named no module, so both the module and its policy come from the default policy.
  EXPECT_EQ(started(1), (std::vector<std::vector<std::string>>{{filigro_, R"({"default":1})"}}));
  EXPECT_TRUE(agent_->waitForLog("log: [Pellux Server] requestAdminPolicy RequestError : Could Not Send Request, time-out"));
  EXPECT_TRUE(agent_->waitForLog("log: [Mac Pellux] prepareRequestToAdmin - there is no script or admin. adapting defaultPolicy..."));
  // The server did not answer in time, so nothing may be written.
  EXPECT_FALSE(fs::exists(paramPath()));
}

TEST_F(AgentRequestsTest, StatusRoutesAndBadBodies) {
  const std::string citrix = agent_->root() + "/Applications/Citrix Workspace.app";
  appstest::writeInfoPlist(citrix, {{"CFBundleIdentifier", "com.citrix.receiver.nomas"},
                                    {"CFBundleShortVersionString", "24.2.0"}});
  agent_->start();
  EXPECT_EQ(httpRequest("GET", agent_->baseUrl() + "/checkProgramVersion").body, R"({"Version":"24.2.0"})");
  const auto mac = platform::getMacAddress_AsString();
  const auto reply = httpRequest("GET", agent_->baseUrl() + "/checkMacAddressInfo");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(R"({"Mac":")") + mac.value_or("ERROR") + "\"}");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  fs::remove_all(citrix);
  // Without the bundle, the Linux client of this machine answers, if it has one.
  EXPECT_EQ(httpRequest("GET", agent_->baseUrl() + "/checkProgramVersion").body,
            R"({"Version":")" + wardhost::citrixClientVersion({}).value_or("ERROR") + "\"}");

  for (const std::string& body : {std::string(), std::string("{\"module\":"), std::string("[1]"),
                                 std::string("{\"module\":[\"\xC3\x28\"]}"), std::string(100, '['),
                                 std::string(R"({"FullEncData":"ASF0011","protectList":[[]],"module":{}})")}) {
    SCOPED_TRACE(body);
    for (const char* route : {"moduleRun", "encCommand", "moduleCheck", "protectListInstallCheck"}) {
      boost::system::error_code ec;
      const auto answer = boost::json::parse(post(route, body), ec);
      EXPECT_FALSE(ec) << route;
    }
  }
  EXPECT_TRUE(agent_->process()->running());
  EXPECT_EQ(post("healthCheck", ""), R"({"msg":"success"})");
}

}  // namespace
