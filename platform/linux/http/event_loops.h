// The server's event loops and their threads, and the watchdog that adds a thread to a loop whose
// threads are all stuck in handlers. Internal to the HTTP server implementation.
//
// One loop per core (a few at most), each normally run by one thread. Handlers run inline on the
// loop thread that read their request, and they may block (an admin-server exchange takes up to
// 10 s): when every thread of a loop has been inside one handler call for a short while, the
// watchdog adds a thread to it, so the loop's other connections (reads, writes, TLS handshakes,
// WebSocket traffic, the server's own 400/413 answers) stall at most that long. A thread whose
// handler returns finishes that one completion and then leaves if another thread of the loop is
// free, so at most one thread at a time runs a loop's completions in general; the others each only
// finish the handler they are in.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::detail {

using LoopExecutor = boost::asio::io_context::executor_type;
// A connection's socket; its completions run on its loop.
using Socket = boost::asio::ip::tcp::socket::rebind_executor<LoopExecutor>::other;

class Watchdog;

struct EventLoop {
  boost::asio::io_context context{1};
  SSL_CTX* tls = nullptr;  // this loop's own TLS context (see ServerTlsContext); none for plain HTTP
  Watchdog* watchdog = nullptr;
  std::atomic<int> running{0};          // threads running `context`
  std::atomic<int> alive{0};            // threads not yet ended (stop() waits for them)
  std::atomic<int> busy{0};             // of those, inside a handler or a delegate callback
  std::atomic<std::uint64_t> calls{0};  // handler calls begun, to tell a long call from many short ones
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};

// Marks the current loop thread busy in outside code (handlers, delegate callbacks) for the
// watchdog; does nothing on other threads.
class BusyScope {
 public:
  BusyScope();
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  EventLoop* loop_;
};

class EventLoops {
 public:
  EventLoops();
  // Call stop() first when the loops were started.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  EventLoop& operator[](std::size_t index) { return *loops_[index]; }
  // The loop for the next connection, in turn. Safe from any thread.
  EventLoop& next();

  // Makes the loops ready to run (again, after a stop) and keeps them alive while they have no
  // work. Work queued from here on runs once start() has started the threads.
  void prepare();
  // One thread per loop, and the watchdog's.
  void start();
  // Lets each loop end once its queued work is done (close the connections first), stops the
  // watchdog and waits for the threads, at most `timeout`. Called from a loop thread (a handler that
  // stops the server), that thread is left to end by itself once its work is done. Returns how many
  // threads were still running at the deadline; they are detached and still use the loops, which
  // must then stay alive.
  std::size_t stop(std::chrono::steady_clock::duration timeout);
  // Asks the watchdog thread to give freed memory back to the system (malloc_trim) once the
  // handlers have been quiet for a moment: after a flood, the allocator keeps the freed pages.
  void returnFreeMemory();

 private:
  void addThread(EventLoop& loop);
  static void runThread(EventLoop& loop);

  std::unique_ptr<Watchdog> watchdog_;
  std::thread watchdogThread_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<boost::asio::executor_work_guard<LoopExecutor>> work_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace platform::http::detail
