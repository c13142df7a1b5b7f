#pragma once

// A PipeWire camera's formats and frames, apart from the server: the modes a node's formats offer,
// the formats a stream asks for, and the buffers a node hands over made pictures. Plain values in,
// plain values out, so that they can be tested without a server.

#include "devices/camera/CaptureModes.h"

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct spa_buffer;
struct spa_data;
struct spa_pod;
struct spa_pod_builder;

namespace quodline {

// Every mode one EnumFormat parameter of a video node offers, with the frame formats named by their
// V4L2 FourCC; formats the camera cannot turn into a picture (raw Bayer, compressed video other
// than MJPEG) are left out.
std::vector<CaptureMode> modesOfFormat(const spa_pod* format);

// Whether frames of this format (a FourCC modesOfFormat gives) become pictures here.
bool deliverable(std::uint32_t fourcc);

// One mapped frame of `mode`'s format and size as a picture: three channels in blue-first order as
// the V4L2 capture gives them, or one for a grey camera. `stride` is the bytes per line of the first
// plane, as the node names it in the buffer's chunk; 0 where it names none, and the lines are then
// as the frame's `size` says: its size over the rows where that makes whole rows (as PipeWire's own
// clients read a frame; GStreamer pads each row to 4 bytes), else packed. A 4:2:0 frame in one
// buffer has its planes one after the other, laid out as V4L2 lays them (chroma lines at half the
// luma's), as GStreamer does (each plane's lines rounded up to 4 bytes) or packed: whichever the
// size is exactly, else the first it holds. False when the bytes cannot be a whole frame (shorter
// than its lines, a stride shorter than a line, or a broken MJPEG frame).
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
// (DMA_BUF_IOCTL_SYNC), as a CPU reader of a dma-buf must (where the sync cannot be made at all,
// as under an emulator that does not pass it on, the plane is read as it is mapped). False for a
// plane with no bytes (not mapped, flagged corrupted), a sync that fails, or bytes that are no
// whole frame.
bool bufferToPicture(const CaptureMode& mode, const spa_buffer& buffer, const std::vector<PlaneMapping>& mappings,
                     cv::Mat& picture);

// The format a stream asks a node for first: the chosen mode exactly (its rate within half a frame
// a second, as rates are fractions).
const spa_pod* buildMode(spa_pod_builder& builder, const CaptureMode& mode);
// The formats a stream takes when the node will not stream the chosen mode: any that becomes a
// picture (MJPEG too where `mjpeg`), at any size and rate.
const spa_pod* buildAnyMode(spa_pod_builder& builder, bool mjpeg);
// The mode of the format the node and the stream agreed on; nothing for one that is no picture here.
std::optional<CaptureMode> negotiatedMode(const spa_pod* format);

} // namespace quodline
