#pragma once

#include "devices/camera/Camera.h"
#include "devices/camera/CaptureModes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quodline {

// A camera node as the PipeWire server lists it.
struct VideoSource {
    std::uint32_t id = 0;
    std::uint64_t serial = 0; // grows with each new object, where ids are reused
    std::string name;         // node.name
    std::string role;         // media.role
    int priority = 0;         // priority.session
};

// The order in which the sources are tried as the first camera: the one the session manager names
// the default video source (by its node.name) first; then the cameras (media.role Camera) by
// priority.session, highest first, and among equals the one that appeared first.
std::vector<VideoSource> firstCameraOrder(const std::vector<VideoSource>& sources, const std::string& defaultName);

// The node.name in the value of the default.video.source setting, {"name": "..."}; empty when there
// is none.
std::string defaultSourceName(const char* value);

// The computer's first camera as PipeWire shares it: the server of the session (as the desktop's
// own apps reach it), its first camera in firstCameraOrder's order, in the mode chooseCaptureMode
// picks from those the node offers for a preview window on the screen it is given (or the mode the
// node gives instead), its frames made pictures as PipeWireFrames.h says. Every wait has a deadline:
// a server that is missing, stopped or slow, or a camera that is not there, makes a camera that
// delivers nothing. PipeWire's own log is silenced: standard error holds the program's lines only.
//
// The loop that carries the server's messages is iterated on the caller's thread, within each call;
// the buffers themselves arrive on libpipewire's own data thread, which keeps the newest and gives
// the others back to the node at once, so that a node is never left without a free buffer however
// long a read takes.
class PipeWireCamera final : public Camera {
public:
    // How long the server has, in all, to answer the questions of the start (which cameras there
    // are, which is the default, what modes it offers): a stopped or slow server is no camera.
    static constexpr std::chrono::milliseconds kStartLimit{1500};
    // How long a frame may take before the camera counts as stalled: as long as the V4L2 capture waits.
    static constexpr std::chrono::seconds kStallLimit{2};
    // A camera whose frames cannot be used for this long in a row counts as stopped.
    static constexpr std::chrono::seconds kUnusableLimit{1};
    // Enough buffers to hold every frame that arrives while a read's beep holds the loop, so that
    // the newest is among them.
    static constexpr int kBufferCount = 8;

    explicit PipeWireCamera(std::optional<ScreenSize> screen);
    ~PipeWireCamera() override;
    PipeWireCamera(const PipeWireCamera&) = delete;
    PipeWireCamera& operator=(const PipeWireCamera&) = delete;

    // The newest frame the node has sent; the older ones waiting go back to it unread. False once
    // there is no camera, it went away, the server went away, no frame came for kStallLimit, or only
    // unusable ones for kUnusableLimit.
    bool read(cv::Mat& frame) override;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

} // namespace quodline
