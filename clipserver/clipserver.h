#pragma once
// The inbound side of the motion and classifier nodes: accepts clip connections on the
// node's listener, serves each on a task of its own (at most connLimit at once) and puts
// every clip that arrives into the node's bounded clip queue.
//
//   clipserver::Server srv{ln, connSem, acceptWg, *rejected, clipChan};
//   clipserver::start(srv, ctx);           // closeListenerOnShutdown, then acceptLoop
//   ... workers take from clipChan ...
//   at shutdown: ln.close(); WaitGroupTimeout(acceptWg, 5s); clipChan.close();

#include <cstddef>
#include <memory>

#include "frame/frame.h"
#include "frame/receive.h"
#include "platform/context.h"
#include "platform/queue.h"
#include "platform/tcp.h"
#include "platform/waitgroup.h"

namespace ulmar::clipserver {

// The connection limit and the queue capacity that both node programs use.
inline constexpr std::size_t connLimit = 16;
inline constexpr std::size_t clipChanCap = 32;

// One entry per running connection task; the entries carry nothing.
struct Slot {};
using ConnSem = BoundedQueue<Slot>;
using ClipChan = BoundedQueue<Clip>;

// The node's objects that the server works on. The program creates them before the
// server starts and keeps them until the process exits; the server owns none of them.
struct Server {
  TcpListener& ln;
  ConnSem& connSem;
  WaitGroup& acceptWg;
  MalformedAttempts& rejected;
  ClipChan& clipChan;
  // How each clip is counted from its length prefix on; none: not counted.
  const ClipAdmission* admission = nullptr;
};

// Accepts until the listener fails after ctx was cancelled. A connection either gets a slot
// and a serveClipConn task at once, or is logged and closed unread. A failed accept is logged
// and tried again after a pause: 5 ms, doubling up to 1 s, back to 5 ms once one succeeds.
void acceptLoop(const Server& srv, Context ctx);

// Serves one connection with HandleClipConn; then, on every way out, counts itself off
// acceptWg and releases its slot, in that order.
void serveClipConn(const Server& srv, std::unique_ptr<TcpConn> c);

// Puts clp into the queue, waiting while it is full; once the queue is closed the clip is
// dropped with a log line.
void enqueueClip(ClipChan& clipChan, Clip clp);

// Takes one entry out of connSem.
void releaseConnSlot(ConnSem& connSem);

// Waits until ctx is cancelled, then closes the listener.
void closeListenerOnShutdown(Context ctx, TcpListener& ln);

// Starts closeListenerOnShutdown and then acceptLoop, each on a detached thread that
// nobody waits for. srv's objects must live until the process exits.
void start(const Server& srv, Context ctx);

}  // namespace ulmar::clipserver
