#pragma once
// The threads that run cascade detections: one per CPU the process may use, shared by every
// caller in the process, so that the frames of one clip and of many spread over every core.
// A job runs on one thread, its OpenCV loops in place (vision/opencv_loops.h): OpenCV 4.6's
// parallel_for_ splits only one loop at a time in the whole process (one flag guards it, and
// every other thread's loops meanwhile run unsplit), so threads without a job of their own
// could help at most one other, and each stripe they took would change the order of its hits.
// A detection that must spread over several threads is split into jobs by its scales
// (vision/detect.cpp).

#include <cstddef>
#include <functional>

namespace ulmar {

// Runs job(0) to job(count - 1) on the detection threads, at once as far as there are
// threads, and returns when every one has ended. The jobs must not throw. The threads start
// on first use; when none can start (a process limit), the jobs run one after another on the
// calling thread. Called from a job, it runs the jobs in place on that job's thread, so that
// no detection thread waits for work that only the waiting threads could take.
void RunOnDetectionThreads(std::size_t count, const std::function<void(std::size_t)>& job);

// Whether jobs of other callers wait for a detection thread now.
bool OtherDetectionsWaiting();

// How many detection threads may run at once: one per CPU the process may use.
std::size_t DetectionThreadCount();

}  // namespace ulmar
