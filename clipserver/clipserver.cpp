#include "clipserver/clipserver.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace ulmar::clipserver {

void acceptLoop(const Server& srv, Context ctx) {
  for (;;) {
    auto accepted = srv.ln.accept();
    if (!accepted) {
      if (ctx.done()) return;
      log::printf("Accept error: {}", accepted.error());
      continue;
    }
    std::unique_ptr<TcpConn> c = std::move(*accepted);
    if (!srv.connSem.tryPut(Slot{})) {
      log::printf("Rejecting connection from {}: too many concurrent connections", remoteAddr(c.get()));
      c->close();
      continue;
    }
    srv.acceptWg.add(1);
    std::string peer = remoteAddr(c.get());
    try {
      std::thread([srv, conn = std::move(c)]() mutable { serveClipConn(srv, std::move(conn)); }).detach();
    } catch (const std::exception& e) {
      // No task could be started; the connection went with the failed task, closed unread.
      log::printf("Rejecting connection from {}: {}", peer, e.what());
      srv.acceptWg.done();
      releaseConnSlot(srv.connSem);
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
  HandleClipConn(std::move(c), &srv.rejected, [&srv](Clip clp) { enqueueClip(srv.clipChan, std::move(clp)); });
}

void enqueueClip(ClipChan& clipChan, Clip clp) {
  std::string source = clp.SourceData;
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
