#pragma once
// Where OpenCV runs its parallel loops. Left to itself, OpenCV hands every loop to its own
// pool, whose workers spin on idle cores before they sleep and which starts threads that the
// node does not handle. A node has parallel work of its own (workers, cameras, detections):
// each program picks one of these once, first thing in main, before anything uses OpenCV.

namespace ulmar {

// Every loop runs whole on the thread that calls it: the thread that holds the clip or frame.
void RunOpenCVLoopsInPlace();

}  // namespace ulmar
