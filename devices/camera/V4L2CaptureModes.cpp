#include "devices/camera/V4L2CaptureModes.h"

#include <linux/videodev2.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace quodline {

namespace {

// A buggy driver that never ends a list must not hold the start-up: no camera lists this many.
constexpr std::uint32_t kMaxListLength = 256;

// The formats OpenCV's V4L2 capture turns into colour frames.
bool convertible(std::uint32_t fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_Y16:
    case V4L2_PIX_FMT_Y10:
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV411P:
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
        return true;
    default:
        return false;
    }
}

class Device {
public:
    explicit Device(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Device()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    enum class Answer { ok, endOfList, failed };
    // One ioctl, repeated when a signal interrupted it. EINVAL is how V4L2 ends a list.
    template <typename Argument>
    Answer ask(unsigned long request, Argument& argument) const
    {
        int result;
        do {
            result = ::ioctl(fd_, request, &argument);
        } while (result == -1 && errno == EINTR);
        if (result != -1)
            return Answer::ok;
        return errno == EINVAL ? Answer::endOfList : Answer::failed;
    }

private:
    int fd_;
};

double toFps(const v4l2_fract& interval)
{
    return interval.numerator == 0 ? 0 : static_cast<double>(interval.denominator) / interval.numerator;
}

// The rates one size streams at; false when the device failed.
bool listRates(const Device& device, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
               std::vector<double>& rates)
{
    for (std::uint32_t index = 0; index < kMaxListLength; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = fourcc;
        interval.width = width;
        interval.height = height;
        switch (device.ask(VIDIOC_ENUM_FRAMEINTERVALS, interval)) {
        case Device::Answer::ok:
            break;
        case Device::Answer::endOfList:
            return true;
        case Device::Answer::failed:
            return false;
        }
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            rates.push_back(toFps(interval.discrete));
            continue;
        }
        // A range: its fastest and slowest rates, and the wanted one where the range holds it.
        const double fastest = toFps(interval.stepwise.min);
        const double slowest = toFps(interval.stepwise.max);
        rates.push_back(fastest);
        rates.push_back(slowest);
        if (kWantedFps < fastest && kWantedFps > slowest)
            rates.push_back(kWantedFps);
        return true;
    }
    return true;
}

// The sizes one format streams at; false when the device failed.
bool listSizes(const Device& device, std::uint32_t fourcc, std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes)
{
    for (std::uint32_t index = 0; index < kMaxListLength; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = fourcc;
        switch (device.ask(VIDIOC_ENUM_FRAMESIZES, size)) {
        case Device::Answer::ok:
            break;
        case Device::Answer::endOfList:
            return true;
        case Device::Answer::failed:
            return false;
        }
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.emplace_back(size.discrete.width, size.discrete.height);
            continue;
        }
        // A range of sizes: its ends, and the common webcam sizes that lie on its steps. A common
        // size may share one side with an end (1600x900 in a range up to 1600x1200).
        const v4l2_frmsize_stepwise& range = size.stepwise;
        const std::pair<std::uint32_t, std::uint32_t> least{range.min_width, range.min_height};
        const std::pair<std::uint32_t, std::uint32_t> largest{range.max_width, range.max_height};
        sizes.push_back(least);
        sizes.push_back(largest);
        const std::pair<std::uint32_t, std::uint32_t> common[] = {{640, 480}, {800, 600}, {1024, 768},
                                                                 {1280, 720}, {1600, 900}, {1920, 1080}};
        for (const auto& commonSize : common) {
            const auto [width, height] = commonSize;
            const bool inRange = width >= range.min_width && width <= range.max_width && height >= range.min_height
                && height <= range.max_height;
            const bool onStep = range.step_width != 0 && range.step_height != 0
                && (width - range.min_width) % range.step_width == 0 && (height - range.min_height) % range.step_height == 0;
            if (inRange && onStep && commonSize != least && commonSize != largest)
                sizes.push_back(commonSize);
        }
        return true;
    }
    return true;
}

} // namespace

std::vector<CaptureMode> probeCaptureModes(const std::string& path)
{
    const Device device(path);
    if (!device.isOpen())
        return {};
    std::vector<CaptureMode> modes;
    for (std::uint32_t index = 0; index < kMaxListLength; ++index) {
        v4l2_fmtdesc format{};
        format.index = index;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const Device::Answer answer = device.ask(VIDIOC_ENUM_FMT, format);
        if (answer == Device::Answer::endOfList)
            break;
        if (answer == Device::Answer::failed)
            return {}; // a device that fails half-way (unplugged) is left to the capture to find out
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        if (!listSizes(device, format.pixelformat, sizes))
            return {};
        for (const auto& [width, height] : sizes) {
            std::vector<double> rates;
            if (!listRates(device, format.pixelformat, width, height, rates))
                return {};
            if (rates.empty())
                rates.push_back(0); // the camera names no rate for this size
            for (const double fps : rates)
                modes.push_back({format.pixelformat, static_cast<int>(width), static_cast<int>(height), fps});
        }
    }
    return modes;
}

std::optional<CaptureMode> chooseCaptureMode(const std::vector<CaptureMode>& offered, std::optional<ScreenSize> screen)
{
    return chooseCaptureMode(offered, convertible, screen);
}

} // namespace quodline
