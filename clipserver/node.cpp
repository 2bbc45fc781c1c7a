/*
 * Holds the start-up and shutdown steps that both node programs call in order: option parsing, the
 * signal context, the inbound server and the staged stop. Every object the inbound side uses is
 * created with new and never freed, so the detached accept and connection threads can still reach
 * it after main's shutdown steps return.
 */
#include "clipserver/node.h"

#include <cstdio>
#include <cstdlib>

#include "frame/clip_options.h"
#include "platform/waitgroup_timeout.h"
#include "platform/log.h"

namespace ulmar::clipserver {

NodeOptions parseNodeOptions(FlagSet& flags, std::string defaultListen, int argc, char** argv) {
  // A reference to the option's storage; it holds the parsed value only after parseOrExit has run.
  auto& listenAddr = flags.stringOption("listen", std::move(defaultListen), "address to listen for incoming clips");
  const ClipOptions clip = addClipOptions(flags, "decryption passphrase (empty = no encryption)");
  flags.parseOrExit(argc, argv);
  blankClipSecrets(flags);
  return NodeOptions{listenAddr, clip.passphrase, clip.authToken, clip.pbkdf2Iter};
}

Context signalContext() {
  blockStopSignals();
  const Context ctx;
  startTasksOrExit([&] { watchStopSignals(ctx); });
  return ctx;
}

Inbound& listenForClips(const std::string& addr, const Context& ctx, ClipCost cost) {
  auto& clipChan = *new ClipChan(clipChanCap);
  auto& connSem = *new ConnSem(connLimit);
  auto listened = TcpListener::listen(addr);
  if (!listened) log::fatal("Listen {}: {}", addr, listened.error());
  TcpListener& ln = *listened->release();
  log::printf("Listening on {}", addr);
  auto& acceptWg = *new WaitGroup();
  // The shared_ptr itself is leaked, so the MalformedAttempts it owns stays alive until the
  // process exits.
  auto& rejected = **new std::shared_ptr<MalformedAttempts>(NewMalformedAttempts());
  auto& admissionStop = *new std::stop_source;
  const auto& admission = *new ClipAdmission{MemoryAccount::process(), std::move(cost), admissionStop.get_token()};
  // The Server copy holds only references, all to the leaked objects above, so the threads it
  // starts never see them freed.
  startTasksOrExit([&] { start(Server{ln, connSem, acceptWg, rejected, clipChan, &admission}, ctx); });
  return *new Inbound{ln, clipChan, acceptWg, rejected, admissionStop};
}

void stopInbound(Inbound& in) {
  log::printf("Shutting down...");
  // Order matters: closing the listener ends new connections, the grace lets running ones finish,
  // stopping admission ends their memory waits, and closing the queue last lets workers drain what
  // arrived.
  in.ln.close();
  if (!WaitGroupTimeout(in.acceptWg, shutdownGrace))
    log::printf("Inbound handlers did not drain; closing channel anyway");
  in.admissionStop.request_stop();
  in.clipChan.close();
}

void logExit(const Inbound& in) {
  if (const auto total = in.rejected.Total(); total > 0)
    log::printf("Rejected {} malformed clips from the network", total);
  log::printf("Exiting");
}

void exitNow(int status) {
  // std::_Exit runs no destructors and flushes nothing, so buffered log output is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ulmar::clipserver
