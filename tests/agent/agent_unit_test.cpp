// Unit tests of the agent's web-service logic: CORS headers, JSON conversion, the route template
// and the controller's start state.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/admin_http_service.h"
#include "agent/agent_settings.h"
#include "agent/http_cors_handler.h"
#include "agent/json_values.h"
#include "agent/server_module.h"
#include "agent/telegraph_object.h"
#include "agent/type_converter.h"
#include "tests/agent/agent_test_services.h"
#include "platform/settings.h"
#include "tests/support/fakes/fakes.h"
#include "tests/support/test_support.h"

namespace wardhost {
namespace {

using platform::http::Request;
using platform::http::Response;

// Calls the agent's request-handling code directly, with no socket or running process. Most checks
// are tables of inputs with the exact result expected. They follow a request body through its
// parts: text is parsed to a dictionary, a route hands that to its operation, and the result is
// written as compact JSON, while the CORS handler wraps whatever response comes back. The last
// tests cover the state of a newly built module and how one setting falls back to its default.
TEST(HTTPCORSHandler, AddsTheThreeHeadersForGetPostAndOptionsOnly) {
  const struct {
    const char* method;
    bool expectHeaders;
  } cases[] = {{"GET", true}, {"POST", true}, {"OPTIONS", true}, {"PUT", false}, {"DELETE", false}, {"HEAD", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request request;
    request.method = c.method;
    // Stands in for the rest of the handler chain. It answers 404 and already carries one CORS
    // header in lower case, so the test can tell replacing from adding and leaving alone.
    auto next = [](const Request&) -> std::optional<Response> {
      Response r = Response::text(404, "Not Found");
      r.setHeader("access-control-allow-origin", "https://example.test");  // replaced, not duplicated
      return r;
    };
    auto response = HTTPCORSHandler().handle(request, next);
    ASSERT_TRUE(response);
    // The handler may touch headers only; the status from the inner handler has to survive.
    EXPECT_EQ(response->status, 404);
    if (c.expectHeaders) {
      EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(response->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
      EXPECT_EQ(response->header("Access-Control-Allow-Private-Network"), "true");
      // A lookup by name returns one value and would hide a second header, so the list itself is
      // counted. The comparison ignores case, because "access-control-allow-origin" and the
      // capitalised form are the same header in HTTP.
      int origins = 0;
      for (const auto& [name, value] : response->headers) origins += strcasecmp(name.c_str(), "Access-Control-Allow-Origin") == 0;
      EXPECT_EQ(origins, 1);
    } else {
      // For other methods the inner handler's own value stays. It was set under a lower-case name,
      // so this also relies on header() ignoring case.
      EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "https://example.test");
      EXPECT_FALSE(response->header("Access-Control-Allow-Headers"));
      EXPECT_FALSE(response->header("Access-Control-Allow-Private-Network"));
    }
  }
}

TEST(HTTPCORSHandler, WithAllowedOriginsTheHeaderNamesTheRequestsOriginOnlyWhenAllowed) {
  const HTTPCORSHandler cors(std::vector<std::string>{"https://portal.example.com", "http://localhost:52773"});
  const struct {
    const char* method;
    std::optional<std::string> origin;
    std::optional<std::string> allowOrigin;  // the Access-Control-Allow-Origin expected
  } cases[] = {
      {"POST", "https://portal.example.com", "https://portal.example.com"},
      {"OPTIONS", "https://portal.example.com", "https://portal.example.com"},
      {"GET", "http://localhost:52773", "http://localhost:52773"},
      // Named as the browser spelled it: it compares the header with its own spelling.
      {"POST", "HTTPS://Portal.example.com", "HTTPS://Portal.example.com"},
      {"POST", "https://evil.example", std::nullopt},
      {"POST", "null", std::nullopt},
      {"GET", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.origin.value_or("(no Origin)"));
    Request request;
    request.method = c.method;
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    const auto response = cors.handle(request, [](const Request&) -> std::optional<Response> {
      Response r = Response::text(200, "OK");
      r.setHeader("Access-Control-Allow-Origin", "*");  // replaced or removed, never kept
      return r;
    });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(response->header("Vary"), "Origin");
    EXPECT_EQ(response->header("Access-Control-Allow-Private-Network"), "true");
  }
}

TEST(HTTPCORSHandler, PassesNoResponseAndErrorsThrough) {
  Request request;
  request.method = "GET";
  // When the inner handler returns no response, the result stays empty; the handler must not make
  // up a response just to carry its headers.
  EXPECT_FALSE(HTTPCORSHandler().handle(request, [](const Request&) { return std::optional<Response>(); }));
  // An exception from the inner handler has to reach the caller with its type intact.
  EXPECT_THROW(HTTPCORSHandler().handle(request,
                                        [](const Request&) -> std::optional<Response> { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(TypeConverter, JsonToDictionary) {
  const struct {
    const char* json;
    const char* expected;  // compact JSON of the result
  } cases[] = {
      {R"({"module":["watermark"],"b":{"c":1}})", R"({"module":["watermark"],"b":{"c":1}})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},  // the object's own order is kept
      {"", "{}"},
      {"{not json", "{}"},
      {"[1,2,3]", "{}"},
      {"\"text\"", "{}"},
      {"null", "{}"},
      {"{\"a\":1} trailing", "{}"},
      {"{\"\xC3\xA9\":\"\xE2\x82\xAC\"}", "{\"\xC3\xA9\":\"\xE2\x82\xAC\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The round trip makes the dictionary comparable as text. Input that is empty, malformed or
    // not an object at the top level yields an empty dictionary, written as {}. A valid object
    // followed by other text is dropped whole: {"a":1} trailing gives {}, not {"a":1}.
    EXPECT_EQ(TypeConverter::dictionaryToJson(TypeConverter::jsonToDictionary(c.json)), c.expected);
  }
}

// compactJson writes the text itself; boost::json's serializer is the reference it must match.
TEST(CompactJson, WritesWhatBoostJsonWrites) {
  std::vector<boost::json::value> values;
  for (const char* json : {
           R"({"result":2000,"message":"module is running","serverVersion":"1.0.3"})",
           R"({"a":[1,-2,3.5,1e300,-0.0,true,false,null],"b":{},"c":[],"d":{"e":{"f":[[]]}}})",
           R"(["quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f"])",
           R"(["\u0000\u0001\u001f\u007f\u0080 \u00e9 \u20ac \ud83d\udd12"])",
           R"([9223372036854775807,-9223372036854775808,18446744073709551615,0,-1])",
           R"({"":"","dup":1,"dup":2})",
       }) {
    values.push_back(boost::json::parse(json));
  }
  const char notUtf8[] = "bad \xff\xc3 utf-8 \x00 end";
  // The length is passed because the text contains a zero byte; sizeof less one keeps what follows
  // that byte and leaves out the terminator.
  values.emplace_back(boost::json::string(std::string(notUtf8, sizeof notUtf8 - 1)));
  boost::json::value deep = boost::json::array{"core"};
  // Each round wraps the value so far in a new array beside a small object. After two rounds it
  // reads [[["core"],{"k":0}],{"k":1}], and after all hundred the arrays are 101 deep.
  for (int level = 0; level < 100; ++level) deep = boost::json::array{deep, boost::json::object{{"k", level}}};
  values.push_back(deep);  // past the depth written here: the rest is boost::json's
  for (const auto& value : values) {
    const std::string reference = boost::json::serialize(value);
    // The trace is cut at 200 characters because the nested value serialises to a long text.
    SCOPED_TRACE(reference.substr(0, 200));
    EXPECT_EQ(compactJson(value), reference);
    // compactJson can also be called with an object directly, and that form must write the same
    // text as the call with a value.
    if (value.is_object()) {
      EXPECT_EQ(compactJson(value.get_object()), reference);
    }
  }
}

TEST(ModuleRoute, ParsesTheBodyAndAnswersCompactJson) {
  const struct {
    std::string body;
    const char* seen;  // what the operation received
  } cases[] = {
      {"", "{}"},
      {"{bad", "{}"},
      {"[1,2]", "{}"},
      {R"({ "module" : [ "pellux" ] })", R"({"module":["pellux"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string seen;
    // The operation records its dictionary and leaves the string pointer untouched, so the route
    // has to build the reply from the returned dictionary. A body that cannot be parsed still
    // reaches the operation, as an empty dictionary.
    TelegraphObject::ModuleRoute route{"start", "request.body : ", true, [&](const PolicyDictionary& d, std::string*) {
                                         seen = TypeConverter::dictionaryToJson(d);
                                         return PolicyDictionary{{"result", 1}, {"message", "success"}};
                                       }};
    Request request;
    request.method = "POST";
    request.body = c.body;
    Response response = TelegraphObject::handleModuleRoute(route, request);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.version, 11);
    // The members appear in the order the operation listed them, with no spaces between them.
    EXPECT_EQ(response.body, R"({"result":1,"message":"success"})");
    // The route adds no headers itself; the CORS headers come from the separate handler tested
    // above.
    EXPECT_TRUE(response.headers.empty());
  }
}

TEST(ModuleRoute, SendsTheReplyJsonTheOperationHandsOver) {
  // The text the route logged is the body, unchanged; the dictionary is not serialised again.
  TelegraphObject::ModuleRoute route{"start", "request.body : ", false, [](const PolicyDictionary&, std::string* json) {
                                       *json = R"({"result":2000,"message":"as logged"})";
                                       // The returned dictionary differs from the text on purpose:
                                       // result 1 against 2000 shows which of the two became the
                                       // body.
                                       return PolicyDictionary{{"result", 1}};
                                     }};
  Request request;
  request.method = "POST";
  request.body = "{}";
  EXPECT_EQ(TelegraphObject::handleModuleRoute(route, request).body, R"({"result":2000,"message":"as logged"})");
}

TEST(ServerModule, StartState) {
  fakes::FakeWorkspace workspace;
  fakes::FakeLauncher launcher;
  fakes::FakeSystemExtensionManager extensions;
  test::TestAgentServices agent(workspace, launcher, extensions, "/nonexistent");
  ServerModule module(agent.services);
  // Constructing the module must have no outside effect: no workspace snapshot, no launched
  // process and no submitted extension request.
  EXPECT_EQ(workspace.snapshots, 0);
  EXPECT_TRUE(launcher.launches.empty());
  EXPECT_TRUE(extensions.submitted.empty());
  const auto f = module.fields();
  // The four policy strings must be present before they are dereferenced below. Present but empty
  // is the start state, which differs from absent.
  ASSERT_TRUE(f.pelluxPolicyString && f.brovexPolicyString && f.watermarkPolicyString && f.encDataString);
  EXPECT_EQ(*f.pelluxPolicyString, "");
  EXPECT_EQ(*f.watermarkPolicyString, "");
  EXPECT_TRUE(f.moduleList.empty());
  EXPECT_TRUE(f.moduleRunningCheckList.empty());
  EXPECT_FALSE(f.isRunWatchModule);
  EXPECT_EQ(module.serverVersion(), "4.71");
  EXPECT_EQ(module.protectAppList(), (std::vector<std::string>{"com.citrix.receiver.icaviewer.mac", "com.vmware.horizon"}));
  EXPECT_EQ(versionText(ServerModule::pelluxVersion), "3.8");
  EXPECT_EQ(versionText(ServerModule::brovexVersion), "3.3");
  EXPECT_EQ(versionText(ServerModule::watermarkVersion), "4.0");
}

TEST(AgentSettings, AdminRequestTimeoutTakesMillisecondsWithinItsRangeOnly) {
  const struct {
    // An empty optional means that the settings file is written without the key, the case that
    // shows the default of 10000.
    std::optional<testsupport::SettingsEntry> entry;
    long long expectedMs;
  } cases[] = {
      {std::nullopt, 10000},
      {testsupport::SettingsEntry{"AdminRequestTimeout", "2500", true}, 2500},
      {testsupport::SettingsEntry{"AdminRequestTimeout", "600000", true}, 600000},
      {testsupport::SettingsEntry{"AdminRequestTimeout", "600001", true}, 10000},
      {testsupport::SettingsEntry{"AdminRequestTimeout", "0", true}, 10000},
      {testsupport::SettingsEntry{"AdminRequestTimeout", "-5", true}, 10000},
      {testsupport::SettingsEntry{"AdminRequestTimeout", "soon"}, 10000},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry->value : "absent");
    std::vector<testsupport::SettingsEntry> entries;
    if (c.entry) entries.push_back(*c.entry);
    // The file is written anew for each case, so an entry from the previous case cannot leak into
    // the next.
    testsupport::writeSettings(dir.path() + "/settings.plist", entries);
    const auto settings = AgentSettings::read(platform::Settings::fromFile(dir.path() + "/settings.plist"));
    // The upper bound is inclusive: 600000 is taken and 600001 is not. A value out of range gives
    // the default instead of the nearest bound, so 600001, 0 and -5 all end as 10000, as does text
    // that is not a number.
    EXPECT_EQ(settings.adminRequestTimeout.count(), c.expectedMs);
  }
}

TEST(AgentSettings, AllowedOriginsAreAListOfOriginsOrNone) {
  // Each case: the value element as it stands in the file (none: the key is absent).
  std::string many = "<array>";
  for (int i = 0; i < 100; ++i) many += "<string>https://host" + std::to_string(i) + ".example</string>";
  many += "</array>";
  const struct {
    std::optional<std::string> value;
    std::optional<std::vector<std::string>> origins;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"<array><string>https://Portal.Example.com</string><string>http://admin.example:8080</string></array>",
       std::vector<std::string>{"https://portal.example.com", "http://admin.example:8080"}},
      {"<array/>", std::vector<std::string>{}},
      // Malformed and repeated entries are left out, the others kept.
      {"<array><string>https://portal.example.com/</string><string>portal.example.com</string>"
       "<string>https://portal.example.com:443</string><string>https://portal.example.com</string></array>",
       std::vector<std::string>{"https://portal.example.com"}},
      {"<string>https://a.example, https://b.example:8443\nhttps://c.example</string>",
       std::vector<std::string>{"https://a.example", "https://b.example:8443", "https://c.example"}},
      // A value that is no list of strings allows no other origin rather than every one.
      {"<integer>5</integer>", std::vector<std::string>{}},
      {"<array><string>https://a.example</string><integer>5</integer></array>", std::vector<std::string>{}},
      {"<dict/>", std::vector<std::string>{}},
  };
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/settings.plist";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("absent"));
    testsupport::writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                     (c.value ? "<key>AllowedOrigins</key>" + *c.value : std::string()) +
                                     "</dict></plist>\n");
    EXPECT_EQ(AgentSettings::read(platform::Settings::fromFile(path)).allowedOrigins, c.origins);
  }
  // At most kMaxAllowedOrigins are taken, the first ones.
  testsupport::writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>AllowedOrigins</key>" + many + "</dict></plist>\n");
  const auto capped = AgentSettings::read(platform::Settings::fromFile(path)).allowedOrigins;
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), kMaxAllowedOrigins);
  EXPECT_EQ(capped->front(), "https://host0.example");
  EXPECT_EQ(capped->back(), "https://host" + std::to_string(kMaxAllowedOrigins - 1) + ".example");
}

TEST(AgentSettings, MissingDeploymentSettingsAreNamedOnceAndNoValueIsShown) {
  const std::string where =
      ". Sealed commands and the default policy need them; a deployer sets them in "
      "/etc/wardhost/com.kalvori.localwardhost.plist with wardhost-settings";
  const struct {
    std::vector<testsupport::SettingsEntry> entries;
    std::optional<std::string> line;
  } cases[] = {
      {{}, "[Pellux Server] Deployment settings not set: SealingKey, ChallengeAddend, AnswerMarker" + where},
      {{{"SealingKey", "1234567890123456"}, {"AnswerMarker", "ABC"}},
       "[Pellux Server] Deployment settings not set: ChallengeAddend" + where},
      {{{"SealingKey", "1234567890123456"}, {"ChallengeAddend", "7", true}, {"AnswerMarker", "ABC"}}, std::nullopt},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    testsupport::writeSettings(dir.path() + "/settings.plist", c.entries);
    const auto settings = AgentSettings::read(platform::Settings::fromFile(dir.path() + "/settings.plist"));
    const auto line = settings.missingDeploymentSettings();
    EXPECT_EQ(line, c.line);
    if (line) {
      EXPECT_EQ(line->find("1234567890123456"), std::string::npos);
    }
  }
}

// The sentinel's unit, when set, chooses the systemd backend; the stand-in's folder has a default.
TEST(AgentSettings, SystemExtensionKeys) {
  platform::Settings unset;
  const auto defaults = AgentSettings::read(unset);
  EXPECT_EQ(defaults.systemExtensionUnit, std::nullopt);
  EXPECT_EQ(defaults.systemExtensionsDirectory, "/Library/SystemExtensions");

  platform::Settings set;
  set.set("SystemExtensionUnit", std::string("wardhost-vigil.service"));
  set.set("SystemExtensionsDirectory", std::string("/usr/lib/wardhost/SystemExtensions"));
  const auto read = AgentSettings::read(set);
  EXPECT_EQ(read.systemExtensionUnit, "wardhost-vigil.service");
  EXPECT_EQ(read.systemExtensionsDirectory, "/usr/lib/wardhost/SystemExtensions");
}

// The exchange goes through the services' HTTP client: one GET of the sealed identity with the
// exchange's bounds, and an answer that brings no policy leaves the intake unsuccessful.
TEST(AdminExchange, GoesThroughTheServicesClientAndFailsCleanlyWithoutAPolicy) {
  using platform::http::Error;
  using platform::http::ErrorKind;
  using platform::http::Reply;
  const struct {
    const char* name;
    platform::http::Result<Reply> answer;
  } cases[] = {
      {"refused", Error{ErrorKind::Refused, "refused"}},
      {"time-out", Error{ErrorKind::Timeout, "time-out"}},
      {"too large", Error{ErrorKind::TooLarge, "too large"}},
      {"empty body", Reply{200, ""}},
      {"not sealed", Reply{200, "plain text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    fakes::FakeWorkspace workspace;
    fakes::FakeLauncher launcher;
    fakes::FakeSystemExtensionManager extensions;
    test::TestAgentServices agent(workspace, launcher, extensions, home.path());
    agent.fakeHttpClient.answer = c.answer;
    AdminHTTPService admin(agent.services, "4.71", AdminExchangeOptions{std::chrono::milliseconds(1234), nullptr});
    admin.prepareRequestToAdmin(PolicyDictionary{{"url", "https://admin.example"}, {"company", "Acme"}});

    EXPECT_FALSE(admin.requestSuccess());
    ASSERT_EQ(agent.fakeHttpClient.requests.size(), 1u);
    const auto& request = agent.fakeHttpClient.requests[0];
    EXPECT_EQ(request.url.rfind("https://admin.example/getPCPolicyList?encData=", 0), 0u) << request.url;
    EXPECT_EQ(request.options.totalTimeout, std::chrono::milliseconds(1234));
    EXPECT_EQ(request.options.connectTimeout, std::chrono::milliseconds(1234));
    EXPECT_EQ(request.options.maxBodyBytes, kMaxAdminAnswerBytes);
  }
}

// The web service as the agent sets it up, over the services' server factory: plain HTTP without
// the TLS files, the routes, the guards against other users, other hosts and other origins, and
// the settings' port on localhost; a port that cannot be bound leaves it not listening.
TEST(WebService, IsSetUpThroughTheServicesServerFactory) {
  const struct {
    const char* name;
    std::optional<std::string> startError;
    bool listening;
  } cases[] = {
      {"listens", std::nullopt, true},
      {"port taken", "Address already in use", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeWorkspace workspace;
    fakes::FakeLauncher launcher;
    fakes::FakeSystemExtensionManager extensions;
    test::TestAgentServices agent(workspace, launcher, extensions, "/nonexistent");
    agent.settings.servicePort = 50123;
    agent.settings.allowedOrigins = std::vector<std::string>{"https://portal.example.com"};
    agent.fakeServers.startError = c.startError;
    ServerModule module(agent.services);
    {
      TelegraphObject telegraph(agent.services, module);
      telegraph.start();
      ASSERT_EQ(agent.fakeServers.made, 1);
      const fakes::FakeServer& server = *agent.fakeServers.last;
      EXPECT_FALSE(server.isSecure());
      for (const char* route : {"POST healthCheck", "POST moduleCheck", "POST moduleRun", "POST encCommand",
                                "POST protectListInstallCheck", "GET checkProgramVersion", "GET checkMacAddressInfo"}) {
        EXPECT_EQ(server.routes.count(route), 1u) << route;
      }
      EXPECT_TRUE(server.ownUserOnly);
      EXPECT_TRUE(server.serviceHostOnly);
      EXPECT_EQ(server.allowedOrigins, agent.settings.allowedOrigins);
      EXPECT_EQ(server.refused, std::vector<std::string>{"/nonexistent/certificate10y.p12"});
      EXPECT_EQ(server.starts, (std::vector<std::pair<std::uint16_t, std::string>>{{50123, "localhost"}}));
      EXPECT_EQ(telegraph.isListening(), c.listening);

      platform::http::Request health;
      health.method = "POST";
      health.target = health.path = "/healthCheck";
      health.headers = {{"Host", "localhost:50123"}};
      health.body = "{}";
      const auto answer = server.answer("POST", "healthCheck", health);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, R"({"msg":"success"})");
      EXPECT_EQ(server.stops, 0);
    }
  }
}

// A port that cannot be bound is tried again on the main loop, the pause doubling from a quarter of
// a second up to four seconds, until it can; then no try follows.
TEST(WebService, APortThatCannotBeBoundIsTriedAgainWithDoublingPauses) {
  fakes::FakeWorkspace workspace;
  fakes::FakeLauncher launcher;
  fakes::FakeSystemExtensionManager extensions;
  test::TestAgentServices agent(workspace, launcher, extensions, "/nonexistent");
  agent.fakeServers.startError = "Address already in use";
  ServerModule module(agent.services);
  TelegraphObject telegraph(agent.services, module);
  telegraph.start();
  fakes::FakeServer& server = *agent.fakeServers.last;
  ASSERT_EQ(server.starts.size(), 1u);

  auto& clock = agent.scheduler;
  const auto advanceTo = [&](double time) { clock.advance(time - clock.now()); };
  double due = 0;
  for (const double pause : {0.25, 0.5, 1.0, 2.0, 4.0, 4.0, 4.0}) {
    due += pause;
    SCOPED_TRACE(testing::Message() << "pause " << pause << ", due at " << due);
    const std::size_t tries = server.starts.size();
    advanceTo(due - 0.01);
    EXPECT_EQ(server.starts.size(), tries) << "not before the pause is over";
    advanceTo(due + 0.01);
    EXPECT_EQ(server.starts.size(), tries + 1);
    EXPECT_FALSE(telegraph.isListening());
  }
  server.startError.reset();
  clock.advance(4.0);
  EXPECT_TRUE(telegraph.isListening());
  const std::size_t tries = server.starts.size();
  clock.advance(60);
  EXPECT_EQ(server.starts.size(), tries) << "listening: no more tries";
  EXPECT_EQ(agent.fakeServers.made, 1) << "the same server tries again";
}

}  // namespace
}  // namespace wardhost
