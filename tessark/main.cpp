// tessark: starts the nodes of a pipeline file, restarts each one 2 s after it ends, and on
// SIGINT or SIGTERM sends SIGTERM to every running node and exits.

#include <cstdlib>
#include <system_error>

#include "platform/context.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "tessark/config.h"
#include "tessark/supervise.h"

int main(int argc, char** argv) {
  using namespace ulmar;
  using namespace ulmar::tessark;
  raiseDescriptorLimit();
  FlagSet flags;
  std::string& configPath = flags.stringOption("config", "config.yaml", "path to pipeline configuration");
  flags.parseOrExit(argc, argv);

  auto absConfig = absPath(configPath);
  if (!absConfig) log::fatal("abs config path: {}", absConfig.error());
  const std::string rootDir = dirOf(*absConfig);
  auto text = readWholeFile(*absConfig, maxConfigFileBytes);
  if (!text) log::fatal("read config: {}", text.error());
  auto config = parseConfig(*text);
  if (!config) log::fatal("parse config: {}", config.error());
  if (config->Nodes.empty()) log::fatal("no nodes defined in config");

  // Until here a stop signal ends the launcher as it would any program: nothing is running
  // yet that it would have to stop. There is still no thread, so the mask reaches every one.
  blockStopSignals();
  Context root;
  try {
    watchStopSignals(root);
  } catch (const std::system_error& e) {
    log::fatal("watch signals: {}", errnoText(e.code().value()));
  }
  if (auto ran = runPipeline(*config, rootDir, root); !ran) log::fatal("{}", ran.error());
  // The node tasks may still be waiting for their processes: end without joining them.
  std::_Exit(0);
}
