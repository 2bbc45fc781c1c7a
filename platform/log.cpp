/*
 * Sends every line through one process-wide Logger, made on first use. A live test capture takes
 * the bare text; otherwise the current spdlog logger writes it with a time prefix, to standard
 * error until toFile swaps in a logger over an appended descriptor. line copies the logger's
 * shared pointer under the mutex and writes after letting the mutex go, so a swap during a write
 * keeps the old logger alive until that write ends. fatalLine swallows any exception from logging
 * and still exits with status 1.
 */
#include "platform/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/file.h"
#include "platform/quote.h"

namespace ulmar::log {

struct CaptureForTest::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";
constexpr const char* kFilePattern = "%Y/%m/%d %H:%M:%S.%f %v";

// Appends each formatted line with one write(2), so lines of concurrent processes do not mix.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    // write may take only part of the line, so the loop goes on from where it stopped; EINTR is
    // retried, and any other error drops the rest of the line.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing is buffered here: each line reaches the descriptor within sink_it_.
  void flush_() override {}

 private:
  int fd_;
};

struct Logger {
  std::mutex mu;  // guards the switch of sinks and the capture pointer
  std::shared_ptr<spdlog::logger> out;
  std::shared_ptr<CaptureForTest::State> capture;
};

Logger& state() {
  // Never deleted, so lines logged from destructors of other static objects still find a logger.
  static Logger* l = [] {
    auto* lg = new Logger;
    lg->out = std::make_shared<spdlog::logger>("ulmar", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    lg->out->set_pattern(kPattern);
    // Flushing at the lowest level means every line is flushed as it is written.
    lg->out->flush_on(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

}  // namespace

void line(std::string_view text) {
  Logger& l = state();
  std::shared_ptr<spdlog::logger> out;
  {
    std::lock_guard lk(l.mu);
    // The capture's own mutex is also taken, since lines() and clear() reach the list without the
    // logger's mutex.
    if (l.capture) {
      std::lock_guard ck(l.capture->mu);
      l.capture->lines.emplace_back(text);
      return;
    }
    out = l.out;
  }
  out->info(text);
}

void fatalLine(std::string_view text) noexcept {
  try {
    line(text);
  } catch (...) {
  }
  std::_Exit(1);
}

Result<> toFile(const std::string& path) {
  int fd = openPath(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errorf("open {}: {}", escapeControls(path), errnoText(errno)));
  // The sink owns fd and closes it when the last reference to this logger goes, after a later
  // toFile replaces it.
  auto lg = std::make_shared<spdlog::logger>("ulmar", std::make_shared<FdSink>(fd));
  lg->set_pattern(kFilePattern);
  lg->flush_on(spdlog::level::trace);
  Logger& l = state();
  std::lock_guard lk(l.mu);
  l.out = std::move(lg);
  return {};
}

CaptureForTest::CaptureForTest() : s_(std::make_shared<State>()) {
  Logger& l = state();
  std::lock_guard lk(l.mu);
  l.capture = s_;
}

CaptureForTest::~CaptureForTest() {
  Logger& l = state();
  std::lock_guard lk(l.mu);
  // Only its own capture is cleared, so destroying an older capture leaves a newer one in place.
  if (l.capture == s_) l.capture.reset();
}

std::vector<std::string> CaptureForTest::lines() const {
  std::lock_guard lk(s_->mu);
  return s_->lines;
}

bool CaptureForTest::contains(std::string_view text) const {
  std::lock_guard lk(s_->mu);
  for (const auto& l : s_->lines)
    if (l == text) return true;
  return false;
}

void CaptureForTest::clear() {
  std::lock_guard lk(s_->mu);
  s_->lines.clear();
}

}  // namespace ulmar::log
