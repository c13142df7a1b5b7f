#pragma once

#include "devices/camera/Camera.h"
#include "devices/camera/CaptureModes.h"

#include <opencv2/videoio.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace quodline {

// One entry of the list a DirectShow camera gives through IAMStreamConfig, as a mode: `subtype` is
// the first field of the media subtype's GUID (the FourCC, for the formats named by one), the
// height may be negative (a top-down picture), and the frame intervals are in 100 ns units, the
// shortest interval being the fastest rate the entry streams at. A rate the camera does not give
// (both intervals 0) is 0.
CaptureMode directShowMode(std::uint32_t subtype, long width, long height, long long averageInterval,
                           long long shortestInterval);

// Whether OpenCV's DirectShow capture turns frames of this subtype into pictures: the formats it
// knows, less raw Bayer (which it would hand over undemosaicked).
bool directShowDeliverable(std::uint32_t subtype);

// Every mode DirectShow's video input device `index` lists on its capture pin, in the order of the
// system's device enumerator, which OpenCV's capture counts cameras in. Empty when there is no such
// camera or it does not list its modes: the capture then keeps its own default mode.
std::vector<CaptureMode> listDirectShowModes(int index);

// A camera through OpenCV's DirectShow capture, in the mode chooseCaptureMode picks from those it
// lists, for a preview window on `screen` (or the mode it gives instead). The capture keeps one
// frame for the next read, the first the camera sent after the last read, and drops those that
// come while it waits: a read after a beep shows a frame from the beep's start, at most its 100 ms
// old. A read waits up to a second for a frame, after which the camera counts as stopped.
class DirectShowCamera final : public Camera {
public:
    DirectShowCamera(int index, std::optional<ScreenSize> screen);
    bool read(cv::Mat& frame) override;

private:
    cv::VideoCapture capture_;
};

} // namespace quodline
