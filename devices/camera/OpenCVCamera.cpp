#include "devices/camera/OpenCVCamera.h"

#include "devices/camera/V4L2CaptureModes.h"

#include <opencv2/imgcodecs.hpp>

#include <linux/videodev2.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace quodline {

namespace {

// The clock V4L2 stamps its buffers with.
double monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Whether the camera opened is not checked here: one that did not shows up as a missing frame.
std::unique_ptr<cv::VideoCapture> openInBestMode(int index, std::optional<ScreenSize> screen)
{
    // The camera's modes are listed before the capture opens it: a camera may be opened by one
    // program at a time.
    const std::optional<CaptureMode> mode = chooseCaptureMode(probeCaptureModes("/dev/video" + std::to_string(index)), screen);
    auto capture = std::make_unique<cv::VideoCapture>(index, cv::CAP_V4L2);
    if (!capture->isOpened())
        return capture;
    // A camera that refuses a setting stays in the mode it gives instead, and the run takes the
    // size of its first frame as it comes: what each set answers changes nothing.
    if (mode) {
        capture->set(cv::CAP_PROP_FOURCC, static_cast<double>(mode->fourcc));
        capture->set(cv::CAP_PROP_FRAME_WIDTH, mode->width);
        capture->set(cv::CAP_PROP_FRAME_HEIGHT, mode->height);
        if (mode->fps > 0)
            capture->set(cv::CAP_PROP_FPS, mode->fps);
    }
    capture->set(cv::CAP_PROP_BUFFERSIZE, OpenCVCamera::kBufferCount);
    return capture;
}

// Whether the capture hands over each MJPEG frame as the camera sent it, for the camera to decode:
// OpenCV's V4L2 capture (4.6 as 4.10) decodes each one into the picture it returned last and ignores
// a decode that fails, so a frame that does not decode would come back as the one before it. With
// its conversion off it gives the frame's bytes instead, one row of them. Other formats stay
// converted by the capture.
bool handsOverJpegBytes(cv::VideoCapture& capture)
{
    if (!capture.isOpened())
        return false;
    const auto fourcc = static_cast<std::uint32_t>(capture.get(cv::CAP_PROP_FOURCC));
    if (fourcc != V4L2_PIX_FMT_MJPEG && fourcc != V4L2_PIX_FMT_JPEG)
        return false;
    return capture.set(cv::CAP_PROP_CONVERT_RGB, 0) && capture.get(cv::CAP_PROP_CONVERT_RGB) == 0;
}

double rateOf(const cv::VideoCapture& capture)
{
    const double fps = capture.isOpened() ? capture.get(cv::CAP_PROP_FPS) : 0;
    return fps >= 1 && fps <= 1000 ? fps : OpenCVCamera::kFallbackFps;
}

} // namespace

OpenCVCamera::OpenCVCamera(int index, std::optional<ScreenSize> screen)
    : OpenCVCamera(openInBestMode(index, screen), 0, monotonicMilliseconds)
{
}

OpenCVCamera::OpenCVCamera(std::unique_ptr<cv::VideoCapture> capture, double fps, std::function<double()> nowMilliseconds)
    : capture_(std::move(capture)), now_(std::move(nowMilliseconds)),
      freshness_(1000.0 / (fps > 0 ? fps : rateOf(*capture_))), jpegBytes_(handsOverJpegBytes(*capture_))
{
}

bool decodeJpegFrame(const cv::Mat& bytes, cv::Mat& picture)
{
    // Into a picture of its own: decoding into `picture` would leave the last frame there when this
    // one does not decode.
    cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (decoded.empty())
        return false;
    picture = decoded;
    return true;
}

bool OpenCVCamera::serves()
{
    return firstFrame_.empty() ? read(firstFrame_) : true;
}

bool OpenCVCamera::read(cv::Mat& frame)
{
    if (!firstFrame_.empty()) {
        frame = firstFrame_;
        firstFrame_.release();
        return true;
    }
    const double giveUp = now_() + std::chrono::duration<double, std::milli>(kUnusableLimit).count();
    int passedOver = 0;
    do {
        // A failed grab is the camera's own word that no frame came: unplugged, stalled or closed.
        if (!capture_->grab())
            return false;
        // A stale frame goes back to the driver undecoded, with the next grab.
        if (passedOver < kBufferCount && freshness_.passOver(capture_->get(cv::CAP_PROP_POS_MSEC), now_())) {
            ++passedOver;
            continue;
        }
        try {
            if (jpegBytes_ ? capture_->retrieve(frameBytes_) && !frameBytes_.empty() && decodeJpegFrame(frameBytes_, frame)
                           : capture_->retrieve(frame) && !frame.empty())
                return true;
        } catch (const cv::Exception&) {
            // The frame could not be decoded (an empty or corrupt MJPEG frame after a USB transfer
            // error): it is lost, and the capture stays usable for the next one.
        }
    } while (now_() < giveUp);
    return false;
}

} // namespace quodline
