#include "devices/OpenCVCamera.h"

namespace quodline {

// Whether the camera opened is not checked here: one that did not shows up as a missing frame.
OpenCVCamera::OpenCVCamera(int index) : capture_(index, cv::CAP_V4L2)
{
    if (capture_.isOpened())
        capture_.set(cv::CAP_PROP_BUFFERSIZE, kBufferCount);
}

bool OpenCVCamera::read(cv::Mat& frame)
{
    const auto giveUp = std::chrono::steady_clock::now() + kUnusableLimit;
    do {
        // A failed grab is the camera's own word that no frame came: unplugged, stalled or closed.
        if (!capture_.grab())
            return false;
        try {
            if (capture_.retrieve(frame) && !frame.empty())
                return true;
        } catch (const cv::Exception&) {
            // The frame could not be decoded (an empty or corrupt MJPEG frame after a USB transfer
            // error): it is lost, and the capture stays usable for the next one.
        }
    } while (std::chrono::steady_clock::now() < giveUp);
    return false;
}

} // namespace quodline
