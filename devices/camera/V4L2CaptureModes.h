#pragma once

#include "devices/camera/CaptureModes.h"

#include <optional>
#include <string>
#include <vector>

namespace quodline {

// Every mode the V4L2 device at `path` lists (VIDIOC_ENUM_FMT, ENUM_FRAMESIZES and
// ENUM_FRAMEINTERVALS), one entry for each format, size and rate. Empty when the device cannot be
// opened or does not enumerate: the capture then keeps its own default mode.
std::vector<CaptureMode> probeCaptureModes(const std::string& path);

// chooseCaptureMode among the modes in a format OpenCV's V4L2 capture turns into pictures.
std::optional<CaptureMode> chooseCaptureMode(const std::vector<CaptureMode>& offered,
                                             std::optional<ScreenSize> screen = std::nullopt);

} // namespace quodline
