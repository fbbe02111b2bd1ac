// The administration exchange against a stand-in server: the identity fields, what the server
// receives (opened independently of the codec), the adopted policies, each fallback, and param.txt.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <net/if.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "agent/admin_http_request_data.h"
#include "agent/admin_http_service.h"
#include "agent/json_values.h"
#include "tests/agent/admin_stand_in.h"
#include "tests/agent/agent_test_services.h"
#include "tests/support/fakes/fakes.h"
#include "tests/support/test_support.h"

namespace wardhost {
namespace {

using testsupport::TempDir;

// A workstation: user "kim", host "ws-01", IPv4 10.1.2.3 on eth0, MAC 0a:1b:2c:3d:4e:ff.
platform::IdentitySources workstation(bool hostnameWorks = true) {
  platform::IdentitySources sources;
  sources.getenv = [](const char* name) -> const char* { return std::string(name) == "USER" ? "kim" : nullptr; };
  sources.directoryUsers = [] { return std::vector<platform::DirectoryUser>{}; };
  sources.consoleOwner = [] { return std::optional<std::string>(); };
  sources.hostname = [hostnameWorks] {
    return hostnameWorks ? platform::HostnameResult{"ws-01", ""} : platform::HostnameResult{std::nullopt, "no name"};
  };
  sources.interfaceAddresses = [] {
    platform::InterfaceAddress eth{"eth0", IFF_UP | IFF_RUNNING, sockaddr_storage{}};
    auto* in = reinterpret_cast<sockaddr_in*>(&*eth.address);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &in->sin_addr);
    return std::optional<std::vector<platform::InterfaceAddress>>({eth});
  };
  sources.networkDevices = [] {
    return std::optional<std::vector<platform::NetworkDevice>>({{.name = "eth0", .ethernet = true, .physical = true}});
  };
  sources.defaultRouteInterfaces = [] { return std::vector<std::string>{"eth0"}; };
  sources.hardwareAddress = [](const std::string&) {
    return std::optional<std::array<std::uint8_t, 6>>({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0xff});
  };
  sources.osMajorVersion = [] { return 14; };
  return sources;
}

// Each case builds the request fields from one connection object and compares the whole compact
// text, so the order of the members is checked along with their values. A missing "company" or
// "domain" becomes the empty text, while a missing "id" or "hostName" is measured from the
// workstation.
TEST(AdminHTTPRequestData, FieldsFromTheConnectionObjectAndTheWorkstation) {
  const struct {
    const char* name;
    const char* connection;
    bool hostnameWorks;
    const char* expected;  // compact requestJSON
  } cases[] = {
      {"everything given", R"({"url":"http://a","company":"Acme","domain":"acme.test","id":"lee","hostName":"h1"})",
       true,
       R"({"module":"TM","moduleVersion":"4.71","company":"Acme","hostName":"h1","id":"lee","domain":"acme.test","ip":"10.1.2.3","mac":"0a:1b:2c:3d:4e:ff"})"},
      {"id and hostName of the wrong type count as absent", R"({"id":7,"hostName":null})", true,
       R"({"module":"TM","moduleVersion":"4.71","company":"","hostName":"ws-01","id":"kim","domain":"","ip":"10.1.2.3","mac":"0a:1b:2c:3d:4e:ff"})"},
      {"no host name: the IP address", R"({})", false,
       R"({"module":"TM","moduleVersion":"4.71","company":"","hostName":"10.1.2.3","id":"kim","domain":"","ip":"10.1.2.3","mac":"0a:1b:2c:3d:4e:ff"})"},
      {"ip and mac are always measured", R"({"ip":"1.1.1.1","mac":"x"})", true,
       R"({"module":"TM","moduleVersion":"4.71","company":"","hostName":"ws-01","id":"kim","domain":"","ip":"10.1.2.3","mac":"0a:1b:2c:3d:4e:ff"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sources = workstation(c.hostnameWorks);
    const AdminHTTPRequestData data(boost::json::parse(c.connection).as_object(), "4.71", sources);
    EXPECT_EQ(compactJson(data.requestJSON), c.expected);
  }
  // The plain form: the identity alone; no MAC gives the zero address.
  auto sources = workstation();
  // With the device list gone the MAC cannot be found, while USER still gives the id.
  sources.networkDevices = [] { return std::optional<std::vector<platform::NetworkDevice>>(); };
  const AdminHTTPRequestData plain(sources);
  EXPECT_TRUE(plain.requestJSON.empty());
  EXPECT_EQ(plain.url, "");
  EXPECT_EQ(*plain.id, "kim");
  EXPECT_EQ(*plain.mac, "00:00:00:00:00:00");
  // macAddressText reports the failure itself, so the zero address above is filled in by the
  // request data and not by this function.
  EXPECT_FALSE(macAddressText(sources));
}

class AdminExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may use sealing without
    // asking again.
    if (!test::independentSealingAvailable()) GTEST_SKIP() << "the openssl command line with SEED is missing";
    agent_.identity = workstation();
  }
  // Makes a new service for each call. The timeout is a parameter so that the failure cases can
  // give up long before the default.
  AdminHTTPService service(std::chrono::milliseconds timeout = kAdminRequestTimeout) {
    return AdminHTTPService(agent_.services, "4.71", AdminExchangeOptions{timeout, nullptr});
  }
  std::string paramPath() const {
    return home_.path() + "/Library/Application Support/com.kalvori.localwardhost/param.txt";
  }

  TempDir home_;
  fakes::FakeWorkspace workspace_;
  fakes::FakeLauncher launcher_;
  fakes::FakeSystemExtensionManager extensions_;
  test::TestAgentServices agent_{workspace_,
                                 launcher_,
                                 extensions_,
                                 home_.path(),
                                 {.files = &platform::FileManager::shared(),
                                  .processSearch = &platform::ProcessSearch::shared(),
                                  .httpClient = &platform::http::HttpClient::shared()},
                                 test::kAdminTestKey};
  test::AdminStandIn server_;
};

// "SetProtect" of "00" enables both modules. The one "CmdMethod" entry names TM001 and TM002, so
// its last element, split at the comma and blank, becomes both the protectList and the
// captureList.
constexpr const char* kServerPolicy =
    R"({"reason":{"UserGroup":{"userName":"kim"},"MacPelluxGroup":{"SetProtect":"00",)"
    R"("CmdMethod":[["TM001","TM002","com.vmware.horizon, us.zoom.xos"]]}}})";

// Follows one good exchange from end to end: the request as the server saw it, the policies the
// service adopted, and the file it left behind.
TEST_F(AdminExchangeTest, SendsTheSealedIdentityAndAdoptsTheServersPolicies) {
  server_.answerPolicy(kServerPolicy);
  AdminHTTPService admin = service();
  // Quotes and a backslash show that the text is escaped correctly in the pretty request, in its
  // compact form and in param.txt.
  const std::string company = "Acme \"Q\" \\ Ltd";
  admin.prepareRequestToAdmin(
      PolicyDictionary{{"url", server_.url()}, {"company", company}, {"domain", "acme.test"}, {"id", "lee"}});

  // Read without waiting: the request has been answered by the time prepareRequestToAdmin returns.
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target.rfind("/getPCPolicyList?encData=ASF", 0), 0u) << received[0].target;
  EXPECT_EQ(received[0].contentType, "application/x-www-form-urlencoded");
  // Opened by the openssl command line, so an error made alike in the codec's sealing and opening
  // would still show here.
  const auto opened = test::independentOpen(received[0].encData);
  ASSERT_TRUE(opened);
  // The first eight characters are the hash of the framing. It covers the pretty text exactly as
  // sent, line breaks included, so it is checked before the text is parsed.
  const std::string pretty = opened->substr(8);
  EXPECT_EQ(opened->substr(0, 8), test::independentHash(pretty));
  EXPECT_EQ(pretty.substr(0, 2), "{\n");
  EXPECT_NE(pretty.find("\n  \"company\" : \"Acme \\\"Q\\\" \\\\ Ltd\""), std::string::npos) << pretty;
  // Parsing and printing again removes the layout but keeps the order of the members.
  EXPECT_EQ(compactJson(boost::json::parse(pretty)),
            R"({"module":"TM","moduleVersion":"4.71","company":"Acme \"Q\" \\ Ltd","hostName":"ws-01","id":"lee",)"
            R"("domain":"acme.test","ip":"10.1.2.3","mac":"0a:1b:2c:3d:4e:ff"})");

  EXPECT_TRUE(admin.requestSuccess());
  EXPECT_EQ(admin.adminModuleList(), (std::vector<std::string>{"watermark", "pellux"}));
  // "userName" comes from the server's UserGroup. "domain" is empty although the connection gave
  // "acme.test", because the connection's domain is not carried into the policy.
  EXPECT_EQ(admin.watermarkAdminPolicy(),
            R"({"protectList":["com.vmware.horizon","us.zoom.xos"],"userName":"kim","domain":""})");
  EXPECT_EQ(admin.pelluxAdminPolicy(),
            R"({"protectList":["com.vmware.horizon","us.zoom.xos"],"captureList":["com.vmware.horizon","us.zoom.xos"]})");

  // param.txt: the sealed inner identity and the server's address, mode 0644.
  const std::string text = testsupport::readFile(paramPath());
  const auto file = boost::json::parse(text).as_object();
  EXPECT_EQ(text.rfind(R"({"encParam":"ASF)", 0), 0u) << text;
  EXPECT_EQ(file.at("url").as_string(), server_.url());
  const auto inner = test::independentOpen(std::string(file.at("encParam").as_string()));
  ASSERT_TRUE(inner);
  // The inner identity is compact JSON, unlike the pretty request, and holds four members only. It
  // carries the same eight-digit hash in front.
  EXPECT_EQ(inner->substr(8), R"({"id":"lee","domain":"acme.test","company":"Acme \"Q\" \\ Ltd","module":"TM"})");
  struct stat info {};
  ASSERT_EQ(::stat(paramPath().c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Whatever goes wrong, the service must end with no success, two empty policies and no modules.
// param.txt follows another rule: it is written once the server has answered, even if the answer
// is useless, and not when the exchange itself failed.
TEST_F(AdminExchangeTest, EveryFailureFallsBackToNoPolicy) {
  // A port that was just found free, so the connection should be refused at once.
  const std::string down = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  // Well formed in every way except the key, so only the opening or the hash check can reject it.
  const std::string wrongKey = test::independentSeal(kServerPolicy, "1111111111111111");
  const struct {
    const char* name;
    std::string body;
    std::chrono::milliseconds delay;
    std::string url;        // empty: the stand-in
    bool paramWritten;      // the server answered
  } cases[] = {
      {"server down", "", {}, down, false},
      {"slow server", test::independentSeal(kServerPolicy), std::chrono::milliseconds(3000), "", false},
      {"url that makes no valid URL", "", {}, "http://bad host", false},
      {"url without a scheme", "", {}, "127.0.0.1", false},
      {"empty body", "", {}, "", true},
      {"garbage", "<html>502 Bad Gateway</html>\n\x01\xff", {}, "", true},
      {"sealed with another key", wrongKey, {}, "", true},
      {"sealed text that is not JSON", test::independentSeal("{reason"), {}, "", true},
      {"sealed JSON without the groups", test::independentSeal(R"({"reason":{"UserGroup":{}}})"), {}, "", true},
      {"sealed text shorter than the prefix", test::independentSeal("1234", test::kAdminTestKey, false), {}, "", true},
      {"sealed text of bytes that are not UTF-8", test::independentSeal("\xff\xfe{}"), {}, "", true},
      {"answer over the size cap", std::string(kMaxAdminAnswerBytes + 1, 'a'), {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before would hide a missing write or look like a forbidden one.
    // Removing a file that does not exist is no error here.
    std::filesystem::remove(paramPath());
    server_.answer(c.body, c.delay);
    // A new service for each case, so no policy can be left over from an earlier one.
    AdminHTTPService admin = service(std::chrono::milliseconds(500));
    admin.prepareRequestToAdmin(PolicyDictionary{{"url", c.url.empty() ? server_.url() : c.url}});
    EXPECT_FALSE(admin.requestSuccess());
    EXPECT_EQ(admin.watermarkAdminPolicy(), "");
    EXPECT_EQ(admin.pelluxAdminPolicy(), "");
    EXPECT_TRUE(admin.adminModuleList().empty());
    EXPECT_EQ(std::filesystem::exists(paramPath()), c.paramWritten);
  }
}

// Calls createParamTxt directly, with no exchange, to look at the file handling alone.
TEST_F(AdminExchangeTest, ParamTxtIsReplacedAndNeverWrittenThroughALink) {
  AdminHTTPService admin = service();
  const PolicyDictionary connection{{"url", server_.url()}};
  const AdminHTTPRequestData data(connection, "4.71", agent_.identity);
  admin.createParamTxt(data);
  const std::string first = testsupport::readFile(paramPath());
  EXPECT_NE(first.find(R"("url":")" + server_.url() + "\"}"), std::string::npos);

  // A link planted in its place is removed, not followed.
  TempDir elsewhere;
  const std::string target = elsewhere.file("victim");
  testsupport::writeFile(target, "untouched");
  // The regular file has to go first, since a link cannot be created at a path that exists.
  std::filesystem::remove(paramPath());
  std::filesystem::create_symlink(target, paramPath());
  admin.createParamTxt(AdminHTTPRequestData(PolicyDictionary{}, "4.71", agent_.identity));
  EXPECT_EQ(testsupport::readFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(paramPath()));
  // Without "url" the member is the empty text, and "company" and "domain" are empty.
  const auto file = boost::json::parse(testsupport::readFile(paramPath())).as_object();
  EXPECT_EQ(file.at("url").as_string(), "");
  const auto inner = test::independentOpen(std::string(file.at("encParam").as_string()));
  ASSERT_TRUE(inner);
  // The id is measured from the workstation when the connection gives none, while "module" stays
  // "TM".
  EXPECT_EQ(inner->substr(8), R"({"id":"kim","domain":"","company":"","module":"TM"})");
}

// Escaping applies to the names of members as well as to their values, and the pretty form ends
// without a line break. The request path is appended to the server's address as it stands, port
// included.
TEST(AdminHTTPService, PrettyJsonAndUrl) {
  EXPECT_EQ(AdminHTTPService::prettyJson(PolicyDictionary{{"a", "x"}, {"b\"", "y\n"}}),
            "{\n  \"a\" : \"x\",\n  \"b\\\"\" : \"y\\n\"\n}");
  EXPECT_EQ(AdminHTTPService::requestUrl("https://admin.test:8443", "ASF00"),
            "https://admin.test:8443/getPCPolicyList?encData=ASF00");
}

}  // namespace
}  // namespace wardhost
