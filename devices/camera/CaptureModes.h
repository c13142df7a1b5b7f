#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quodline {

// The FourCC code of four characters, as V4L2 and DirectShow both name their pixel formats.
constexpr std::uint32_t fourccOf(char a, char b, char c, char d)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) | static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8
        | static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// One way a camera can stream: a pixel format (its FourCC), a frame size and a frame rate.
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

// The size of the screen the preview window appears on, in the units the window is sized in.
struct ScreenSize {
    int width = 0;
    int height = 0;
};

// The screen assumed where the window's own cannot be known: a small laptop's.
constexpr ScreenSize kSmallScreen{1366, 768};

// The mode to ask for, among those in a format `deliverable` accepts (one the capture can turn
// into pictures): the one that reads farthest (the most pixels) among those that stream at
// kMinimumFps or more and whose preview window, four fifths of the frame, fits `screen` (kSmallScreen
// when it is not known); of two alike, the uncompressed one (no decode, no compression artefacts),
// at the rate nearest kWantedFps. Without such a mode, the fastest of those that fit (a mode whose
// rate is not known counts as the slowest), and failing that the smallest mode. Nothing when no
// mode is deliverable.
std::optional<CaptureMode> chooseCaptureMode(const std::vector<CaptureMode>& offered, bool (*deliverable)(std::uint32_t fourcc),
                                             std::optional<ScreenSize> screen = std::nullopt);

constexpr double kMinimumFps = 25;
constexpr double kWantedFps = 30;

} // namespace quodline
