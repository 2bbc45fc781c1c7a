#pragma once
// The start and the staged shutdown that the motion and classifier nodes share: the stop
// signals, the listener with its clip server, the workers, and the lines they log.
//
//   const Context ctx = clipserver::signalContext();
//   auto& in = clipserver::listenForClips(opt.listenAddr, ctx);
//   clipserver::startWorkers(n, [&] { ... take from in.clipChan ... });
//   ctx.wait();
//   clipserver::stopInbound(in);      // then the node's own stages
//   clipserver::logExit(in);
//   clipserver::exitNow(0);

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "clipserver/clipserver.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/guard.h"

namespace ulmar::clipserver {

// The options that both nodes take beside their own.
struct NodeOptions {
  std::string listenAddr;
  std::string passphrase;
  std::string authToken;
  std::int64_t pbkdf2Iter = 0;
};

// Adds listen, passphrase, auth-token and pbkdf2-iters to flags, which holds the node's own
// options, parses the command line (usage and status 2 for a bad one, 0 for -h) and blanks the
// secrets in argv. flags must live as long as the process: it keeps pointers into argv.
NodeOptions parseNodeOptions(FlagSet& flags, std::string defaultListen, int argc, char** argv);

// How long each stage of the shutdown waits for its tasks.
inline constexpr std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(5);

// Blocks SIGINT and SIGTERM and starts the task that cancels the returned context on either.
// Call it before the program starts any thread, so that every later one inherits the mask.
Context signalContext();

// The node's inbound side; it lives until the process exits, since detached tasks use it.
struct Inbound {
  TcpListener& ln;
  ClipChan& clipChan;
  WaitGroup& acceptWg;
  MalformedAttempts& rejected;
  // Ends the connections' waits for memory once their grace is over, as the queue's close
  // ends their waits for a place.
  std::stop_source& admissionStop;
};

// What a clip of an n-byte payload costs the node from its prefix until it is sent on or dropped.
using ClipCost = std::function<std::uint64_t(std::uint64_t n)>;

// Listens on addr ("Listen %s: %v" and status 1 when it cannot), logs "Listening on %s" and
// starts the clip server on it; each clip takes cost(n) from the process's memory account
// before it is read, waiting while there is no room (until stopInbound has given up on it).
Inbound& listenForClips(const std::string& addr, const Context& ctx, ClipCost cost);

// Starts n detached threads that each run work(); a thread that cannot start ends the program.
template <typename Work>
void startWorkers(int n, const Work& work) {
  startTasksOrExit([&] {
    for (int i = 0; i < n; ++i) std::thread(work).detach();
  });
}

// "Shutting down...": closes the listener, gives the connection tasks their grace, then
// closes the clip queue so that the workers run dry.
void stopInbound(Inbound& in);

// The count of rejected malformed clips when there were any, then "Exiting".
void logExit(const Inbound& in);

// Ends the process at once: tasks still running end with it, nothing waits for them.
[[noreturn]] void exitNow(int status);

}  // namespace ulmar::clipserver
