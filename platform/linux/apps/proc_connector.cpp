/*
 * Subscribes to the kernel's process events on a netlink socket and turns its datagrams into
 * ProcEvent values for a caller's sink. open() sizes the queue, joins the multicast group and
 * sends the listen request, and returns an object only once the matching acknowledgement has
 * arrived. After that drain() empties the queue whenever the caller asks. Both decode through
 * parseDatagram, which passes events to the sink and returns an acknowledgement to its caller.
 * After an Overflow result events are missing, so state built from them must be read anew.
 */
#include "platform/linux/apps/proc_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::apps {
namespace {

constexpr int kReceiveBufferBytes = 8 << 20;  // room for bursts of thousands of events
constexpr unsigned kBatch = 64;               // datagrams per recvmmsg call
constexpr std::size_t kDatagramBytes = 512;   // one event is about 100 bytes

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Calls `sink` for the event in one datagram; returns the acknowledgement's fields when it is one.
struct Ack {
  bool present = false;
  unsigned sequence = 0;
  unsigned ack = 0;
  unsigned error = 0;
};

// Walks the netlink messages of one datagram; each `continue`, also those inside the switch, moves
// on to the next message. With a null or empty sink events are decoded and discarded.
Ack parseDatagram(const char* data, std::size_t size, const std::function<void(const ProcEvent&)>* sink) {
  Ack result;
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(nlh, size); nlh = NLMSG_NEXT(nlh, size)) {
    if (nlh->nlmsg_type == NLMSG_NOOP || nlh->nlmsg_type == NLMSG_ERROR) continue;
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
    const auto* msg = static_cast<const cn_msg*>(NLMSG_DATA(nlh));
    if (msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC) continue;
    // The payload must reach the event data, and the netlink message must be as long as cn_msg
    // claims, or the copy below would read past it. A 40-byte event needs 16 + 20 + 40 = 76 bytes.
    if (msg->len < offsetof(proc_event, event_data) ||
        nlh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + msg->len)) {
      continue;
    }
    // Copied out because the payload starts 36 bytes into the message, which does not suit the
    // 8-byte timestamp. Zeroing first leaves fields a shorter event lacks at 0; a longer event is
    // cut.
    proc_event ev;
    std::memset(&ev, 0, sizeof ev);
    std::memcpy(&ev, msg->data, std::min<std::size_t>(msg->len, sizeof ev));
    ProcEvent out;
    switch (ev.what) {
      case proc_event::PROC_EVENT_NONE:
        result = Ack{true, msg->seq, msg->ack, ev.event_data.ack.err};
        continue;
      // A new thread is reported as a fork too; its pid then differs from its tgid, so the sink
      // can tell it from a new process.
      case proc_event::PROC_EVENT_FORK:
        out.type = ProcEvent::Type::Fork;
        out.pid = ev.event_data.fork.child_pid;
        out.tgid = ev.event_data.fork.child_tgid;
        out.parentTgid = ev.event_data.fork.parent_tgid;
        break;
      case proc_event::PROC_EVENT_EXEC:
        out.type = ProcEvent::Type::Exec;
        out.pid = ev.event_data.exec.process_pid;
        out.tgid = ev.event_data.exec.process_tgid;
        break;
      case proc_event::PROC_EVENT_EXIT:
        out.type = ProcEvent::Type::Exit;
        out.pid = ev.event_data.exit.process_pid;
        out.tgid = ev.event_data.exit.process_tgid;
        break;
      default:
        continue;
    }
    if (sink && *sink) (*sink)(out);
  }
  return result;
}

}  // namespace

std::unique_ptr<ProcConnector> ProcConnector::open(std::string& error, int receiveBufferBytes,
                                                   std::chrono::milliseconds ackTimeout) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) {
    error = errnoText("socket(NETLINK_CONNECTOR)");
    return nullptr;
  }
  // From here the connector owns the socket, so every early return closes it through the
  // destructor.
  std::unique_ptr<ProcConnector> connector(new ProcConnector(fd));
  int size = receiveBufferBytes > 0 ? receiveBufferBytes : kReceiveBufferBytes;
  // The forced size may exceed the system's limit but needs CAP_NET_ADMIN; the fallback is capped
  // by that limit. Neither failure stops the subscription, it only leaves a smaller queue.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;  // the kernel assigns a port
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errnoText("bind(CN_IDX_PROC)");
    return nullptr;
  }
  const unsigned sequence = static_cast<unsigned>(::getpid());
  // The reply is recognised by this value plus one: 0x5a17 is answered with 0x5a18.
  const unsigned ack = 0x5a17u;
  if (!connector->sendOperation(PROC_CN_MCAST_LISTEN, sequence, ack)) {
    error = errnoText("subscribe to process events");
    return nullptr;
  }
  // The kernel answers a subscription with an acknowledgement event; none arrives when it ignores
  // the request (a caller outside the initial pid namespace), which would leave us without events.
  auto deadline = std::chrono::steady_clock::now() + ackTimeout;
  char buffer[kDatagramBytes];
  for (;;) {
    // Cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait. poll thus never
    // gets a negative timeout, which would block without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "no acknowledgement of the process-event subscription";
      return nullptr;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      error = errnoText("poll");
      return nullptr;
    }
    if (ready <= 0) continue;
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      // Lost events do not matter before the subscription is confirmed, so ENOBUFS only means
      // trying again until the deadline.
      if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) continue;
      error = errnoText("recv");
      return nullptr;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks here
    // The null sink drops events that arrive ahead of the acknowledgement. A list of running
    // processes must therefore be read after open() returns, or those processes are missed.
    Ack reply = parseDatagram(buffer, static_cast<std::size_t>(n), nullptr);
    // The kernel numbers its messages itself, so only the ack field identifies the reply.
    if (reply.present && reply.ack == ack + 1) {
      if (reply.error != 0) {
        error = std::string("process-event subscription refused: ") + std::strerror(static_cast<int>(reply.error));
        return nullptr;
      }
      return connector;
    }
  }
}

ProcConnector::~ProcConnector() {
  if (fd_ >= 0) {
    sendOperation(PROC_CN_MCAST_IGNORE, 0, 0);
    ::close(fd_);
  }
}

// True means the whole request was handed to the socket, not that the kernel accepted the
// operation; open() waits for the reply to learn that.
bool ProcConnector::sendOperation(int operation, unsigned sequence, unsigned ack) {
  // nlmsghdr, cn_msg, then the operation; cn_msg ends in a flexible array, so lay it out by hand.
  alignas(nlmsghdr) char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(int))];
  std::memset(request, 0, sizeof request);
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = sizeof request;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = 0;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->seq = sequence;
  message->ack = ack;
  message->len = sizeof(int);
  std::memcpy(message->data, &operation, sizeof operation);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof request);
}

bool ProcConnector::hasQueuedEvents() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable, an error (dropped events), or poll failed: drain
}

ProcConnector::DrainResult ProcConnector::drain(const std::function<void(const ProcEvent&)>& sink) {
  // Kept off the stack (32 KiB) and separate for each thread. The sink must not call drain() on
  // the same thread: that would overwrite datagrams of the batch still to be parsed.
  static thread_local char buffers[kBatch][kDatagramBytes];
  // Mostly nothing is queued: one plain receive tells so at the least cost, before a batch is set up.
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = ::recvfrom(fd_, buffers[0], kDatagramBytes, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return DrainResult::Drained;
      // Events passed on earlier in this call stay delivered, and those still queued wait for the
      // next drain.
      if (errno == ENOBUFS) return DrainResult::Overflow;
      return DrainResult::Failed;
    }
    if (sender.nl_pid == 0) parseDatagram(buffers[0], static_cast<std::size_t>(n), &sink);
    break;
  }
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  sockaddr_nl senders[kBatch];
  for (;;) {
    // Set up again for each round, since recvmmsg writes the received lengths and address sizes
    // into the headers.
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers[i], kDatagramBytes};
      std::memset(&messages[i], 0, sizeof messages[i]);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    int count = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return DrainResult::Drained;
      if (errno == ENOBUFS) return DrainResult::Overflow;
      return DrainResult::Failed;
    }
    for (int i = 0; i < count; ++i) {
      if (senders[i].nl_pid != 0) continue;  // only the kernel speaks here
      parseDatagram(buffers[i], messages[i].msg_len, &sink);
    }
    // A short batch is taken as the end of the queue. With 150 datagrams queued, the first receive
    // takes 1 and the batches 64, 64 and 21.
    if (count < static_cast<int>(kBatch)) return DrainResult::Drained;
  }
}

}  // namespace platform::apps
