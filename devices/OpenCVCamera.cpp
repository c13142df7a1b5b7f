#include "devices/OpenCVCamera.h"

namespace quodline {

// Whether the camera opened is not checked here: one that did not shows up as a missing frame.
OpenCVCamera::OpenCVCamera(int index) : capture_(index, cv::CAP_V4L2) {}

bool OpenCVCamera::read(cv::Mat& frame) { return capture_.read(frame) && !frame.empty(); }

} // namespace quodline
