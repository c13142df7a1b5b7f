#pragma once

#include "devices/camera/CaptureModes.h"
#include "devices/camera/Camera.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct spa_buffer;
struct spa_data;
struct spa_pod;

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

// Every mode one EnumFormat parameter of a video node offers, with the frame formats named by their
// V4L2 FourCC; formats the camera cannot turn into a picture (raw Bayer, compressed video other
// than MJPEG) are left out.
std::vector<CaptureMode> modesOfFormat(const spa_pod* format);

// Whether frames of this format (a FourCC modesOfFormat gives) become pictures here.
bool deliverable(std::uint32_t fourcc);

// One mapped frame of `mode`'s format and size as a picture: three channels in blue-first order as
// the V4L2 capture gives them, or one for a grey camera. `stride` is the bytes per line of the first
// plane (0: packed). False when the bytes cannot be a whole frame (short, or a broken MJPEG frame).
bool toPicture(const CaptureMode& mode, const unsigned char* data, std::size_t size, int stride, cv::Mat& picture);

// One plane of a frame as a node hands it over: its bytes and bytes per line (0: packed).
struct FramePlane {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int stride = 0;
};
// The same for a frame in one or more planes: a 4:2:0 frame whose planes come one to a buffer (as
// an ISP's often do) is gathered line by line at each plane's stride; any other frame is its first
// plane.
bool toPicture(const CaptureMode& mode, const std::vector<FramePlane>& planes, cv::Mat& picture);

// One plane that a node hands over as a descriptor (MemFd, DmaBuf) which libpipewire has not
// mapped (it maps MemFd only, on some versions), mapped read-only here from its mapoffset for its
// maxsize, for as long as its buffer lives. Empty for a plane libpipewire mapped, one of another
// type, or one that cannot be mapped.
class PlaneMapping {
public:
    explicit PlaneMapping(const spa_data& plane);
    ~PlaneMapping();
    PlaneMapping(PlaneMapping&& other) noexcept;
    PlaneMapping& operator=(PlaneMapping&&) = delete;
    PlaneMapping(const PlaneMapping&) = delete;
    PlaneMapping& operator=(const PlaneMapping&) = delete;

    // The plane's bytes from its mapoffset on; null when it is not mapped here.
    const unsigned char* data() const { return data_; }

private:
    void* address_ = nullptr; // from the page the mapoffset lies in
    std::size_t length_ = 0;
    const unsigned char* data_ = nullptr;
};

// The mappings a buffer's planes need, one a plane, made when the buffer is added.
std::vector<PlaneMapping> mapPlanes(const spa_buffer& buffer);

// A buffer's frame as a picture (toPicture): each plane read where libpipewire mapped it or from
// its mapping here, a DmaBuf plane between the start and the end of a CPU read
// (DMA_BUF_IOCTL_SYNC), as a CPU reader of a dma-buf must. False for a plane with no bytes (not
// mapped, flagged corrupted), a sync that fails, or bytes that are no whole frame.
bool bufferToPicture(const CaptureMode& mode, const spa_buffer& buffer, const std::vector<PlaneMapping>& mappings,
                     cv::Mat& picture);

// The computer's first camera as PipeWire shares it: the server of the session (as the desktop's
// own apps reach it), its first camera in firstCameraOrder's order, in the mode chooseCaptureMode
// picks from those the node offers for a preview window on the screen it is given (or the mode the node gives instead). Every wait has a deadline:
// a server that is missing, stopped or slow, or a camera that is not there, makes a camera that
// delivers nothing. PipeWire's own log is silenced: standard error holds the program's lines only.
//
// The loop that carries the server's messages is iterated on the caller's thread, within each call;
// the buffers themselves arrive on libpipewire's own data thread.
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
