#pragma once
// The catch at the top of a task's step: nothing thrown may leave a thread's top function,
// so a step that throws (memory running out, a thread that cannot start) costs that step only.
//
//   while (auto clp = queue.get())
//     guarded([&] { process(std::move(*clp)); },
//             [&](std::string_view fault) { log::printf("Dropped clip (source {}): {}", src, fault); });

#include <exception>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar {

// Runs step; when it throws, onFault gets the exception's what() ("unknown exception" for
// one that is no std::exception). Should onFault itself throw (no memory even for the log
// line), that is swallowed too: the step is lost either way.
template <typename Step, typename OnFault>
void guarded(Step&& step, OnFault&& onFault) noexcept {
  try {
    try {
      step();
    } catch (const std::exception& e) {
      onFault(std::string_view(e.what()));
    } catch (...) {
      onFault(std::string_view("unknown exception"));
    }
  } catch (...) {
  }
}

// Runs step on one clip from source; a fault costs that clip only, with the line
// "Dropped clip (source %s): %v". The source's text is taken before step, which may move the
// clip away.
template <typename Step>
void guardedClip(std::string_view source, Step&& step) noexcept {
  std::string shown;
  guarded(
      [&] {
        shown = escapeControls(source);
        step();
      },
      [&](std::string_view fault) { log::printf("Dropped clip (source {}): {}", shown, fault); });
}

// Runs start, which starts a program's tasks. A task that cannot start (no memory left for
// its thread) ends the program with the fatal line "start tasks: ..." and status 1.
template <typename Start>
void startTasksOrExit(Start&& start) noexcept {
  try {
    start();
  } catch (const std::exception& e) {
    log::fatalLine(std::string("start tasks: ") + e.what());
  } catch (...) {
    log::fatalLine("start tasks: unknown exception");
  }
}

}  // namespace ulmar
