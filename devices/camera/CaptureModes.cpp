/*
 * Picks one camera mode from a list by giving each usable mode a tuple key and keeping the
 * greatest; keys compare from the left, so a later field counts only where all earlier ones tie.
 */
#include "devices/camera/CaptureModes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace quodline {

namespace {

bool compressed(std::uint32_t fourcc) { return fourcc == fourccOf('M', 'J', 'P', 'G') || fourcc == fourccOf('J', 'P', 'E', 'G'); }

// How a mode ranks; the greater key is the better mode.
auto rank(const CaptureMode& mode, const ScreenSize& screen)
{
    // On a 1366x768 screen 1280x720 fits (1024x576), while 1920x1080 does not (1536x864).
    const bool fits = mode.width * 4 / 5 <= screen.width && mode.height * 4 / 5 <= screen.height;
    const bool fast = mode.fps >= kMinimumFps;
    const long long pixels = static_cast<long long>(mode.width) * mode.height;
    // Fast modes all put 0.0 here, so that pixels decide between them; slower ones go by rate
    // first. The pixel count is negated where nothing fits, making the smallest win.
    return std::make_tuple(fits, fast, fast ? 0.0 : mode.fps, fits ? pixels : -pixels, !compressed(mode.fourcc),
                           -std::abs(mode.fps - kWantedFps));
}

} // namespace

std::string describe(const CaptureMode& mode)
{
    char text[64];
    std::snprintf(text, sizeof text, "%c%c%c%c %dx%d @ %g fps", static_cast<char>(mode.fourcc & 0xFF),
                  static_cast<char>((mode.fourcc >> 8) & 0xFF), static_cast<char>((mode.fourcc >> 16) & 0xFF),
                  static_cast<char>((mode.fourcc >> 24) & 0xFF), mode.width, mode.height, mode.fps);
    // A zero byte in the code ends the text early.
    return text;
}

std::optional<CaptureMode> chooseCaptureMode(const std::vector<CaptureMode>& offered, bool (*deliverable)(std::uint32_t fourcc),
                                             std::optional<ScreenSize> screen)
{
    const ScreenSize fitTo = screen.value_or(kSmallScreen);
    std::optional<CaptureMode> best;
    for (const CaptureMode& mode : offered) {
        if (!deliverable(mode.fourcc) || mode.width <= 0 || mode.height <= 0)
            continue;
        // Strictly greater: of equal keys, the first offered stays.
        if (!best || rank(mode, fitTo) > rank(*best, fitTo))
            best = mode;
    }
    return best;
}

} // namespace quodline
