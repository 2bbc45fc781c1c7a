#pragma once
// Starting, restarting and stopping the node processes of a pipeline.

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/context.h"
#include "platform/error.h"
#include "tessark/config.h"

namespace ulmar::tessark {

// The name of the node build command, looked up on the search path.
inline constexpr const char* kBuildCommand = "build-node";

// How a waited-for process ended: "<nil>", "exit status 3", "signal: killed",
// "signal: aborted (core dumped)". status is as waitpid reports it.
std::string endDescription(int status);

// A signal's usual description ("terminated", "killed"; "signal 34" for one without a name).
std::string signalName(int sig);

// The launcher's environment with PWD replaced by dir.
std::vector<std::string> environmentWithPwd(const std::string& dir);

// Starts one supervising task per node, waits for the cancellation, logs the shutdown line
// and returns once every task has acted on it (running nodes sent SIGTERM, builds killed,
// pauses ended). It does not wait for node processes to end; the tasks outlive the call, so
// the caller ends the process right after. Fails, before any node has been started, when a
// node's task cannot be made.
Result<> runPipeline(const Config& config, const std::string& rootDir, Context cancel);

}  // namespace ulmar::tessark
