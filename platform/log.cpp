#include "platform/log.h"

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ulmar::log {
namespace {

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = std::make_shared<spdlog::logger>("ulmar", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

}  // namespace

void line(std::string_view text) { logger().info(text); }

void fatalLine(std::string_view text) {
  line(text);
  std::_Exit(1);
}

}  // namespace ulmar::log
