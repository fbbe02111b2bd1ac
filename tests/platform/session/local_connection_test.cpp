// Local named connections: one holder per name, the root object read by a peer, signatures checked
// both ways, the name freed when its holder dies, peers of another user refused, and the packet
// format's bounds.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <future>

#include "platform/local_connection.h"
#include "platform/run_loop.h"
#include "tests/platform/apps/apps_fixture.h"

namespace {

namespace lc = platform::localconnection;
using namespace std::chrono_literals;

// Signs with the exclusive-or of all bytes; counts what it rejected.
class XorDelegate : public platform::ConnectionDelegate {
 public:
  // Every byte of every component is folded into one byte, then flip is applied, so an empty
  // message signs as flip itself. The single component "5" is 0x35 and signs as 0x35, or as 0x6f
  // when flip is 0x5a.
  std::string authenticationDataForComponents(const platform::MessageComponents& components) override {
    unsigned char byte = 0;
    for (const auto& c : components) {
      for (char b : c) byte ^= static_cast<unsigned char>(b);
    }
    return std::string(1, static_cast<char>(byte ^ flip));
  }
  // Recomputes the signature with flip set to 0 and puts flip back afterwards, so a delegate that
  // signs wrongly still judges the other side's signatures correctly. The method changes flip
  // while it runs, so one delegate must not sign and verify on two threads at once.
  bool authenticateComponents(const platform::MessageComponents& components, const std::string& signature) override {
    const char saved = flip;
    flip = 0;
    const bool ok = authenticationDataForComponents(components) == signature;
    flip = saved;
    if (!ok) ++rejected;
    return ok;
  }
  char flip = 0;  // non-zero: signs wrongly
  int rejected = 0;
};

// The process id keeps test processes that run at the same time from competing for one name.
std::string uniqueName(const char* what) { return std::string("wardhost-test-") + what + "-" + std::to_string(::getpid()); }

// Runs `read` on a thread while the main loop serves the connection.
std::optional<std::string> readWhileServing(std::function<std::optional<std::string>()> read) {
  // The policy must be launch::async: a deferred task would make wait_for report deferred and
  // never ready, and the read would not start until get().
  auto future = std::async(std::launch::async, std::move(read));
  // The zero wait only polls, so the loop stays free to answer the request that the other thread
  // is blocked on.
  appstest::runLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
  return future.get();
}

TEST(LocalConnection, PublishesTheRootObjectAndRefusesASecondHolder) {
  const std::string name = uniqueName("status");
  XorDelegate server;
  auto connection = platform::LocalConnections::shared().makeConnection();
  connection->setDelegate(&server);
  connection->setRootObject("5");
  ASSERT_TRUE(connection->registerName(name));

  auto second = platform::LocalConnections::shared().makeConnection();
  second->setDelegate(&server);
  EXPECT_FALSE(second->registerName(name)) << "one holder per name";

  XorDelegate client;
  // Replaces the "5" set before registration; reading "1" below shows that the answer follows the
  // current value.
  connection->setRootObject("1");
  EXPECT_EQ(readWhileServing([&] { return lc::readRootObject(name, client); }), "1");
  EXPECT_EQ(server.rejected, 0);

  // A request with a wrong signature gets no answer.
  XorDelegate forger;
  // Any non-zero flip changes the signature byte, so it cannot match by chance. The rejected count
  // of 1 below shows that the request arrived and was refused, not lost.
  forger.flip = 0x5a;
  EXPECT_EQ(readWhileServing([&] { return lc::readRootObject(name, forger, 500ms); }), std::nullopt);
  EXPECT_EQ(server.rejected, 1);

  EXPECT_EQ(lc::readRootObject(uniqueName("nobody"), client, 200ms), std::nullopt) << "no holder";
}

TEST(LocalConnection, TheNameIsFreedWhenItsHolderIsKilled) {
  const std::string name = uniqueName("freed");
  const pid_t child = ::fork();
  if (child == 0) {
    XorDelegate delegate;
    auto connection = platform::LocalConnections::shared().makeConnection();
    connection->setDelegate(&delegate);
    // Leaves through _exit so that the forked copy does not run the test program's own exit
    // handling.
    if (!connection->registerName(name)) ::_exit(3);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  XorDelegate delegate;
  auto connection = platform::LocalConnections::shared().makeConnection();
  connection->setDelegate(&delegate);
  // Probes with a fresh connection each time, so that the outer one is still unregistered when the
  // child dies.
  EXPECT_TRUE(testsupport::eventually([&] {
    auto probe = platform::LocalConnections::shared().makeConnection();
    return !probe->registerName(name);
  }, 5s)) << "the child holds the name";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // No retry is needed: once waitpid has returned, the kernel has already closed the child's
  // sockets.
  EXPECT_TRUE(connection->registerName(name));
}

TEST(LocalConnection, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = uniqueName("other-user");
  XorDelegate server;
  auto connection = platform::LocalConnections::shared().makeConnection();
  connection->setDelegate(&server);
  connection->setRootObject("1");
  ASSERT_TRUE(connection->registerName(name));
  // The other user connects to this user's socket name directly.
  // Everything the child needs is made before the fork: it only makes system calls.
  const std::string socket = lc::socketName(name);
  // The zeroed first byte of sun_path marks an abstract name, so the text is copied from the
  // second byte on.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socket.data(), socket.size());
  // The length ends exactly at the last character, because trailing zero bytes would count as part
  // of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket.size());
  // The request is signed correctly, so the peer's user is what sets it apart from an accepted
  // one.
  XorDelegate signer;
  lc::Message request{{std::string(lc::kRootObjectRequest)}, {}};
  request.signature = signer.authenticationDataForComponents(request.components);
  const std::string packet = *lc::encodeMessage(request);
  // The fork and the blocking waitpid sit on a second thread so that the main loop can go on
  // serving the socket.
  auto future = std::async(std::launch::async, [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      // Must come before connect, which is when the kernel records the peer's user. Exit codes 4
      // and 5 tell a failed setup from an answer, which is 1.
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(4);
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(5);
      // The server may have closed already; without MSG_NOSIGNAL the child would die of SIGPIPE
      // instead of exiting with a code.
      [[maybe_unused]] auto sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      char reply[64];
      ::alarm(3);
      // A closed connection gives 0 and an error gives -1, both counted as no answer. If the
      // server does neither, the alarm kills the child and the WIFEXITED check fails.
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      ::_exit(n > 0 ? 1 : 0);  // 0: no answer (closed)
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
  });
  appstest::runLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
  const int status = future.get();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";
}

TEST(LocalConnectionPackets, RoundTripAndBounds) {
  // The explicit length 2 keeps the zero byte in the component, so the round trip also covers
  // bytes that would end a C string.
  const lc::Message message{{"rootObject", std::string("\0\xff", 2)}, "\x42"};
  const auto packet = lc::encodeMessage(message);
  ASSERT_TRUE(packet);
  const auto decoded = lc::decodeMessage(*packet);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->components, message.components);
  EXPECT_EQ(decoded->signature, message.signature);

  // Every cut of a good packet, and a byte too many, is malformed.
  for (std::size_t cut = 0; cut < packet->size(); ++cut) {
    EXPECT_FALSE(lc::decodeMessage(packet->substr(0, cut))) << "cut at " << cut;
  }
  EXPECT_FALSE(lc::decodeMessage(*packet + "x"));
  EXPECT_FALSE(lc::decodeMessage(std::string("\x01\xff\xff\xff\xff", 5))) << "a length beyond the packet";
  EXPECT_FALSE(lc::encodeMessage({platform::MessageComponents(lc::kMaxComponents + 1), ""}));
  // The component alone is as long as the whole message may be, which leaves no room for the rest
  // of the packet.
  EXPECT_FALSE(lc::encodeMessage({{std::string(lc::kMaxMessageBytes, 'x')}, ""}));
}

}  // namespace
