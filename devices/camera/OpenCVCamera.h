#pragma once

#include "devices/camera/Camera.h"
#include "devices/camera/CaptureModes.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

namespace quodline {

// Which frame a read takes of those waiting in the driver's buffers. Each frame carries its
// capture time; the delay from it to the moment the frame is taken is the camera's own transfer
// time plus however long the frame waited in a buffer. The shortest delay seen is the transfer time
// alone, so a frame that waited more than a frame period beyond it has a newer one behind it, or
// about to arrive: it is passed over. Capture times on any clock that keeps pace with the
// monotonic one work, since only differences count.
class FrameFreshness {
public:
    explicit FrameFreshness(double periodMilliseconds) : periodMilliseconds_(periodMilliseconds) {}

    // Whether the frame captured at capturedMs and taken at nowMs is passed over. A capture time of
    // 0 is a driver that gives none: the frame is taken.
    bool passOver(double capturedMs, double nowMs)
    {
        if (capturedMs <= 0)
            return false;
        const double delay = nowMs - capturedMs;
        quickestDelay_ = std::min(quickestDelay_, delay);
        return delay > quickestDelay_ + periodMilliseconds_;
    }

private:
    double periodMilliseconds_;
    double quickestDelay_ = std::numeric_limits<double>::infinity();
};

// One MJPEG frame's bytes decoded into `picture` (BGR), which keeps what it held when they do not
// decode (false).
bool decodeJpegFrame(const cv::Mat& bytes, cv::Mat& picture);

// A V4L2 camera through OpenCV's capture, in the mode chooseCaptureMode picks from what the camera
// lists (or the mode it gives instead). Frames arrive as the capture delivers them (BGR); MJPEG
// frames are taken as their bytes and decoded here, each into a picture of its own.
class OpenCVCamera final : public Camera {
public:
    // How many frames the driver may hold for the program: enough to hold every frame that arrives
    // while a read's beep holds the loop (about 120 ms, four frames at 30 fps), so that the newest
    // is among them; the older ones are passed over. See docs/performance.md for the measurements.
    static constexpr int kBufferCount = 6;
    // A camera whose frames cannot be used for this long in a row counts as stopped.
    static constexpr std::chrono::seconds kUnusableLimit{1};
    // The frame period assumed when the camera does not say its rate.
    static constexpr double kFallbackFps = 30;

    // Camera `index` (/dev/videoINDEX), in its best mode for a preview window on `screen`.
    OpenCVCamera(int index, std::optional<ScreenSize> screen);
    // An opened capture whose frames come at `fps`, and the clock its capture times are on, in
    // milliseconds (CLOCK_MONOTONIC for V4L2): for scripted captures in tests.
    OpenCVCamera(std::unique_ptr<cv::VideoCapture> capture, double fps, std::function<double()> nowMilliseconds);

    // The next usable frame, passing over those the freshness rule finds stale (at most
    // kBufferCount of them, all that can be waiting) without decoding them. A frame the imaging
    // library cannot use (an MJPEG frame that does not decode) is skipped, and the one after it
    // taken, never shown as the frame before it; false once the camera delivers nothing, or only
    // unusable frames for kUnusableLimit.
    bool read(cv::Mat& frame) override;

    // Whether the camera streams: it opened, and its first frame came (a device that is missing or
    // busy, lists only raw sensor formats, or refuses to stream, gives none). That frame is the
    // next read's.
    bool serves();

private:
    std::unique_ptr<cv::VideoCapture> capture_;
    std::function<double()> now_;
    FrameFreshness freshness_;
    bool jpegBytes_; // the capture hands over MJPEG frames' bytes, decoded here
    cv::Mat frameBytes_;
    cv::Mat firstFrame_;
};

} // namespace quodline
