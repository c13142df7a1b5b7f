#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quodline {

// One way a camera can stream: a V4L2 pixel format (its FourCC), a frame size and a frame rate.
struct CaptureMode {
    std::uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    double fps = 0; // 0 when the camera does not say
    bool operator==(const CaptureMode& other) const
    {
        return fourcc == other.fourcc && width == other.width && height == other.height && fps == other.fps;
    }
};

// "MJPG 1280x720 @ 30 fps", for messages and tests.
std::string describe(const CaptureMode& mode);

// Every mode the V4L2 device at `path` lists (VIDIOC_ENUM_FMT, ENUM_FRAMESIZES and
// ENUM_FRAMEINTERVALS), one entry for each format, size and rate. Empty when the device cannot be
// opened or does not enumerate: the capture then keeps its own default mode.
std::vector<CaptureMode> probeCaptureModes(const std::string& path);

// The size of the screen the preview window appears on, in the units the window is sized in.
struct ScreenSize {
    int width = 0;
    int height = 0;
};

// The screen assumed where the window's own cannot be known: a small laptop's.
constexpr ScreenSize kSmallScreen{1366, 768};

// The mode to ask for: the one that reads farthest (the most pixels) among those that stream at
// kMinimumFps or more and whose preview window, four fifths of the frame, fits `screen` (kSmallScreen
// when it is not known); of two alike, the uncompressed one (no decode, no compression artefacts),
// at the rate nearest kWantedFps. Without such a mode, the fastest of those that fit, and failing
// that the smallest mode. Nothing when no mode is in a format the capture can convert.
std::optional<CaptureMode> chooseCaptureMode(const std::vector<CaptureMode>& offered,
                                             std::optional<ScreenSize> screen = std::nullopt);
// The same among the modes in a format `deliverable` accepts, for a capture that converts others.
std::optional<CaptureMode> chooseCaptureMode(const std::vector<CaptureMode>& offered, bool (*deliverable)(std::uint32_t fourcc),
                                             std::optional<ScreenSize> screen = std::nullopt);

constexpr double kMinimumFps = 25;
constexpr double kWantedFps = 30;

} // namespace quodline
