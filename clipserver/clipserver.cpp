#include "clipserver/clipserver.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "platform/guard.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar::clipserver {

namespace {

// Gives the accepted connection a slot and a task of its own, or logs and closes it.
void serveOrReject(const Server& srv, std::unique_ptr<TcpConn> c) {
  // Taken before the slot, so that a failure here holds no slot.
  const std::string peer = escapeControls(remoteAddr(c.get()));
  if (!srv.connSem.tryPut(Slot{})) {
    log::printf("Rejecting connection from {}: too many concurrent connections", peer);
    c->close();
    return;
  }
  srv.acceptWg.add(1);
  try {
    std::thread([srv, conn = std::move(c)]() mutable { serveClipConn(srv, std::move(conn)); }).detach();
  } catch (const std::exception& e) {
    // No task could be started; the connection went with the failed task, closed unread.
    srv.acceptWg.done();
    releaseConnSlot(srv.connSem);
    log::printf("Rejecting connection from {}: {}", peer, e.what());
  }
}

}  // namespace

void acceptLoop(const Server& srv, Context ctx) {
  AcceptPause pause;
  for (;;) {
    bool failed = false, stop = false;
    guarded(
        [&] {
          auto accepted = srv.ln.accept();
          if (!accepted) {
            stop = ctx.done();
            if (stop) return;
            failed = true;
            log::printf("Accept error: {}", accepted.error());
            return;
          }
          pause.reset();
          serveOrReject(srv, std::move(*accepted));
        },
        // A fault while taking a connection in counts as a failed accept.
        [&](std::string_view fault) {
          failed = true;
          log::printf("Accept error: {}", fault);
        });
    if (stop) return;
    if (failed) {
      // Cancellation cuts the pause short; the next accept then fails on the closed listener.
      ctx.sleepFor(pause.next());
    }
  }
}

void serveClipConn(const Server& srv, std::unique_ptr<TcpConn> c) {
  // Runs on every way out, also when HandleClipConn throws.
  struct Release {
    const Server& s;
    ~Release() {
      s.acceptWg.done();
      releaseConnSlot(s.connSem);
    }
  } release{srv};
  HandleClipConn(
      std::move(c), &srv.rejected, [&srv](Clip clp) { enqueueClip(srv.clipChan, std::move(clp)); }, srv.admission);
}

void enqueueClip(ClipChan& clipChan, Clip clp) {
  std::string source = escapeControls(clp.SourceData);
  if (!clipChan.put(std::move(clp)))
    log::printf("Dropped clip (source {}): clip queue closed for shutdown", source);
}

void releaseConnSlot(ConnSem& connSem) { connSem.get(); }

void closeListenerOnShutdown(Context ctx, TcpListener& ln) {
  ctx.wait();
  ln.close();
}

void start(const Server& srv, Context ctx) {
  std::thread([ctx, &ln = srv.ln] { closeListenerOnShutdown(ctx, ln); }).detach();
  std::thread([srv, ctx] { acceptLoop(srv, ctx); }).detach();
}

}  // namespace ulmar::clipserver
