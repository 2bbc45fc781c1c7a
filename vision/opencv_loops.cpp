/*
 * Replaces OpenCV's parallel-for backend with one that runs each loop's whole range on the calling
 * thread and reports a single thread.
 */
#include "vision/opencv_loops.h"

#include <memory>

#include <opencv2/core/parallel/parallel_backend.hpp>

namespace ulmar {

namespace {

class InPlace final : public cv::parallel::ParallelForAPI {
 public:
  // One body call covers tasks 0 to tasks, in order, on this thread.
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override { body(0, tasks, data); }
  int getThreadNum() const override { return 0; }
  int getNumThreads() const override { return 1; }
  int setNumThreads(int) override { return 1; }
  const char* getName() const override { return "ulmar-in-place"; }
};

}  // namespace

// false: OpenCV does not pass its thread count to this backend.
void RunOpenCVLoopsInPlace() { cv::parallel::setParallelForBackend(std::make_shared<InPlace>(), false); }

}  // namespace ulmar
