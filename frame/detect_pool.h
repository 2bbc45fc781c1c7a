#pragma once
// The threads that run cascade detections: one per CPU the process may use, shared by every
// caller in the process, so that the frames of one clip and of many spread over every core.
// A detection runs on one thread; threads left without a detection of their own help the
// OpenCV loops of the detections still running.

#include <cstddef>
#include <functional>

namespace ulmar {

// Runs job(0) to job(count - 1) on the detection threads, at once as far as there are
// threads, and returns when every one has ended. The jobs must not throw. The threads start
// on first use; when none can start (a process limit), the jobs run one after another on the
// calling thread. Called from a job, it runs the jobs in place on that job's thread, so that
// no detection thread waits for work that only the waiting threads could take.
void RunOnDetectionThreads(std::size_t count, const std::function<void(std::size_t)>& job);

// How many detection threads may run at once: one per CPU the process may use.
std::size_t DetectionThreadCount();

// Whether an OpenCV loop that the calling thread ran since the last call took stripes from
// other threads (so that its wall time says less about its cost); clears the mark.
bool LoopsWereHelped() noexcept;

// Routes OpenCV's parallel loops to the detection threads instead of OpenCV's own pool, so
// that the process makes no thread it does not handle and cores are not taken twice over.
// Call once from main before anything uses OpenCV or starts a thread.
void RouteOpenCVLoopsToDetectionThreads();

}  // namespace ulmar
