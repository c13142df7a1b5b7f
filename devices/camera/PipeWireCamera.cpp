#include "devices/camera/PipeWireCamera.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/json.h>

#include <linux/dma-buf.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// libpipewire's calls on its objects (pw_core_sync, pw_loop_iterate and the like) are macros that
// expand to GNU statement expressions, which clang names under -Wpedantic in the caller's code.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace quodline {

namespace {

using Clock = std::chrono::steady_clock;

// The raw formats that become pictures here, by the FourCC that names them in a capture mode.
struct RawFormat {
    spa_video_format spa;
    std::uint32_t fourcc;
};
constexpr RawFormat kRawFormats[] = {
    {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV},   {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY},
    {SPA_VIDEO_FORMAT_GRAY8, V4L2_PIX_FMT_GREY},  {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24},
    {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24},   {SPA_VIDEO_FORMAT_BGRx, V4L2_PIX_FMT_XBGR32},
    {SPA_VIDEO_FORMAT_BGRA, V4L2_PIX_FMT_ABGR32}, {SPA_VIDEO_FORMAT_RGBx, V4L2_PIX_FMT_RGBX32},
    {SPA_VIDEO_FORMAT_RGBA, V4L2_PIX_FMT_RGBA32}, {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420},
    {SPA_VIDEO_FORMAT_YV12, V4L2_PIX_FMT_YVU420}, {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_NV21, V4L2_PIX_FMT_NV21},
};

// The largest side of a frame taken here: the largest any format here is asked for in.
constexpr int kLargestSide = 16384;

std::optional<std::uint32_t> fourccOf(std::uint32_t spaFormat)
{
    for (const RawFormat& format : kRawFormats)
        if (format.spa == spaFormat)
            return format.fourcc;
    return std::nullopt;
}

std::optional<spa_video_format> spaFormatOf(std::uint32_t fourcc)
{
    for (const RawFormat& format : kRawFormats)
        if (format.fourcc == fourcc)
            return format.spa;
    return std::nullopt;
}

// The values of one property of a format: every alternative of an enumeration, the ends and default
// of a range, or the one value. `T` is the property's value type.
template <typename T>
std::vector<T> valuesOf(const spa_pod* format, std::uint32_t key, std::uint32_t podType, std::uint32_t& choice)
{
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, key);
    if (!prop)
        return {};
    std::uint32_t count = 0;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    if (SPA_POD_TYPE(values) != podType || SPA_POD_BODY_SIZE(values) < sizeof(T))
        return {};
    const auto* first = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    std::vector<T> all(first, first + count);
    // An enumeration's first value is its default, which it lists again among the alternatives.
    if (choice == SPA_CHOICE_Enum && all.size() > 1)
        all.erase(all.begin());
    return all;
}

double toFps(const spa_fraction& rate) { return rate.denom == 0 ? 0 : static_cast<double>(rate.num) / rate.denom; }

std::vector<std::pair<int, int>> sizesOf(const spa_pod* format)
{
    std::uint32_t choice = SPA_CHOICE_None;
    const std::vector<spa_rectangle> listed = valuesOf<spa_rectangle>(format, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, choice);
    std::vector<std::pair<int, int>> sizes;
    if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && listed.size() >= 3) {
        // A range of sizes: its ends, and the common webcam sizes that lie in it. A common size may
        // share one side with an end (1600x900 in a range up to 1600x1200). A step choice's sizes
        // are those whose sides are multiples of its step, as the server's negotiation takes them.
        const spa_rectangle low = listed[1], high = listed[2];
        const spa_rectangle step = choice == SPA_CHOICE_Step && listed.size() >= 4 ? listed[3] : spa_rectangle{1, 1};
        const std::pair<int, int> least{low.width, low.height}, largest{high.width, high.height};
        sizes.push_back(least);
        sizes.push_back(largest);
        for (const auto& common : {std::pair{640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1600, 900}, {1920, 1080}}) {
            const auto [width, height] = common;
            const bool inRange = width >= least.first && width <= largest.first && height >= least.second
                && height <= largest.second;
            const bool onStep = step.width != 0 && step.height != 0 && static_cast<std::uint32_t>(width) % step.width == 0
                && static_cast<std::uint32_t>(height) % step.height == 0;
            if (inRange && onStep && common != least && common != largest)
                sizes.push_back(common);
        }
        return sizes;
    }
    for (const spa_rectangle& size : listed)
        sizes.emplace_back(size.width, size.height);
    return sizes;
}

std::vector<double> ratesOf(const spa_pod* format)
{
    std::uint32_t choice = SPA_CHOICE_None;
    const std::vector<spa_fraction> listed = valuesOf<spa_fraction>(format, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, choice);
    std::vector<double> rates;
    if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && listed.size() >= 3) {
        const double slowest = toFps(listed[1]), fastest = toFps(listed[2]);
        rates = {fastest, slowest};
        if (kWantedFps > slowest && kWantedFps < fastest)
            rates.push_back(kWantedFps);
        return rates;
    }
    for (const spa_fraction& rate : listed)
        rates.push_back(toFps(rate));
    if (rates.empty())
        rates.push_back(0); // the node names no rate
    return rates;
}

// PipeWire logs through the program's own log, which says nothing: standard error holds only the
// program's lines, whatever PIPEWIRE_DEBUG says.
void discard(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void discardList(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void discardTopic(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, ...) {}
void discardTopicList(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, va_list) {}
void silenceTopic(void*, spa_log_topic* topic)
{
    topic->level = SPA_LOG_LEVEL_NONE;
    topic->has_custom_level = true;
}

void silencePipeWire()
{
    static spa_log_methods methods = [] {
        spa_log_methods all{};
        all.version = SPA_VERSION_LOG_METHODS;
        all.log = discard;
        all.logv = discardList;
        all.logt = discardTopic;
        all.logtv = discardTopicList;
        all.topic_init = silenceTopic;
        return all;
    }();
    static spa_log silent = [] {
        spa_log log{};
        log.iface.type = SPA_TYPE_INTERFACE_Log;
        log.iface.version = SPA_VERSION_LOG;
        log.iface.cb.funcs = &methods;
        log.level = SPA_LOG_LEVEL_NONE;
        return log;
    }();
    pw_log_set(&silent);
    pw_log_set_level(SPA_LOG_LEVEL_NONE);
}

// The format the stream asks for first: the chosen mode exactly (its rate within half a frame a
// second, as rates are fractions).
const spa_pod* buildMode(spa_pod_builder& builder, const CaptureMode& mode)
{
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    if (mode.fourcc == V4L2_PIX_FMT_MJPEG) {
        spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_mjpg);
    } else {
        spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&builder, spaFormatOf(mode.fourcc).value_or(SPA_VIDEO_FORMAT_UNKNOWN));
    }
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&builder, static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height));
    if (mode.fps > 0) {
        const auto milli = [](double fps) { return static_cast<std::uint32_t>(std::lround(std::max(0.0, fps) * 1000)); };
        spa_pod_frame range{};
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_push_choice(&builder, &range, SPA_CHOICE_Range, 0);
        spa_pod_builder_fraction(&builder, milli(mode.fps), 1000);
        spa_pod_builder_fraction(&builder, milli(mode.fps - 0.5), 1000);
        spa_pod_builder_fraction(&builder, milli(mode.fps + 0.5), 1000);
        spa_pod_builder_pop(&builder, &range);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

// The formats the stream takes when the node will not stream the chosen mode: any that becomes a
// picture, at any size and rate.
const spa_pod* buildAnyMode(spa_pod_builder& builder, bool mjpeg)
{
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&builder, mjpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw);
    if (!mjpeg) {
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_id(&builder, kRawFormats[0].spa);
        for (const RawFormat& format : kRawFormats)
            spa_pod_builder_id(&builder, format.spa);
        spa_pod_builder_pop(&builder, &choice);
    }
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&builder, 640, 480);
    spa_pod_builder_rectangle(&builder, 1, 1);
    spa_pod_builder_rectangle(&builder, kLargestSide, kLargestSide);
    spa_pod_builder_pop(&builder, &choice);
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&builder, 30, 1);
    spa_pod_builder_fraction(&builder, 0, 1);
    spa_pod_builder_fraction(&builder, 1000, 1);
    spa_pod_builder_pop(&builder, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

// The mode of the format the node and the stream agreed on.
std::optional<CaptureMode> negotiatedMode(const spa_pod* format)
{
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (!format || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return std::nullopt;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        spa_video_info_mjpg info{};
        if (spa_format_video_mjpg_parse(format, &info) < 0)
            return std::nullopt;
        return CaptureMode{V4L2_PIX_FMT_MJPEG, static_cast<int>(info.size.width), static_cast<int>(info.size.height),
                           toFps(info.framerate)};
    }
    spa_video_info_raw info{};
    if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(format, &info) < 0)
        return std::nullopt;
    const std::optional<std::uint32_t> fourcc = fourccOf(info.format);
    if (!fourcc)
        return std::nullopt;
    return CaptureMode{*fourcc, static_cast<int>(info.size.width), static_cast<int>(info.size.height), toFps(info.framerate)};
}

// One turn of the loop: what has come in within `timeoutMilliseconds` is handled. (pw_loop_iterate
// is a macro whose expansion compares a signed with an unsigned version number.)
int iterate(pw_loop* loop, int timeoutMilliseconds)
{
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
    return pw_loop_iterate(loop, timeoutMilliseconds);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

const char* lookup(const spa_dict* props, const char* key)
{
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? value : "";
}

} // namespace

std::vector<VideoSource> firstCameraOrder(const std::vector<VideoSource>& sources, const std::string& defaultName)
{
    std::vector<VideoSource> order;
    for (const VideoSource& source : sources)
        if (!defaultName.empty() && source.name == defaultName)
            order.push_back(source);
    std::vector<VideoSource> cameras;
    for (const VideoSource& source : sources)
        if (source.role == "Camera" && (defaultName.empty() || source.name != defaultName))
            cameras.push_back(source);
    std::stable_sort(cameras.begin(), cameras.end(), [](const VideoSource& a, const VideoSource& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.serial < b.serial;
    });
    order.insert(order.end(), cameras.begin(), cameras.end());
    return order;
}

std::string defaultSourceName(const char* value)
{
    if (!value)
        return {};
    spa_json whole{}, object{};
    spa_json_init(&whole, value, std::strlen(value));
    if (spa_json_enter_object(&whole, &object) <= 0)
        return {};
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        }
        const char* skipped = nullptr;
        if (spa_json_next(&object, &skipped) <= 0)
            break;
    }
    return {};
}

std::vector<CaptureMode> modesOfFormat(const spa_pod* format)
{
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (!format || !spa_pod_is_object_type(format, SPA_TYPE_OBJECT_Format)
        || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return {};
    std::vector<std::uint32_t> fourccs;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        fourccs.push_back(V4L2_PIX_FMT_MJPEG);
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        std::uint32_t choice = SPA_CHOICE_None;
        for (const std::uint32_t spaFormat : valuesOf<std::uint32_t>(format, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id, choice))
            if (const std::optional<std::uint32_t> fourcc = fourccOf(spaFormat))
                if (std::find(fourccs.begin(), fourccs.end(), *fourcc) == fourccs.end())
                    fourccs.push_back(*fourcc);
    }
    std::vector<CaptureMode> modes;
    const std::vector<std::pair<int, int>> sizes = fourccs.empty() ? std::vector<std::pair<int, int>>{} : sizesOf(format);
    const std::vector<double> rates = ratesOf(format);
    for (const std::uint32_t fourcc : fourccs)
        for (const auto& [width, height] : sizes)
            for (const double fps : rates)
                // A range open to any size (PipeWire's test source offers up to INT_MAX) ends in
                // sizes no camera has, whose sums overflow.
                if (width <= kLargestSide && height <= kLargestSide)
                    modes.push_back({fourcc, width, height, fps});
    return modes;
}

bool deliverable(std::uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_MJPEG || spaFormatOf(fourcc).has_value(); }

bool toPicture(const CaptureMode& mode, const unsigned char* data, std::size_t size, int stride, cv::Mat& picture)
{
    const int width = mode.width, height = mode.height;
    if (!data || width <= 0 || height <= 0 || size == 0)
        return false;
    void* bytes = const_cast<unsigned char*>(data); // OpenCV's header over the frame; only read
    // A packed format: one plane of `pixelBytes` bytes a pixel.
    const auto packed = [&](int type, int pixelBytes) -> std::optional<cv::Mat> {
        const auto line = static_cast<std::size_t>(width) * static_cast<std::size_t>(pixelBytes);
        const std::size_t step = stride > 0 ? static_cast<std::size_t>(stride) : line;
        if (step < line || size < step * static_cast<std::size_t>(height - 1) + line)
            return std::nullopt;
        return cv::Mat(height, width, type, bytes, step);
    };
    // A planar 4:2:0 format, its planes one after the other with no padding.
    const auto planar = [&]() -> std::optional<cv::Mat> {
        const auto whole = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
        if ((stride > 0 && stride != width) || width % 2 != 0 || height % 2 != 0 || size < whole)
            return std::nullopt;
        return cv::Mat(height * 3 / 2, width, CV_8UC1, bytes);
    };
    std::optional<cv::Mat> source;
    int conversion = -1; // none: copied as it is
    switch (mode.fourcc) {
    case V4L2_PIX_FMT_MJPEG:
        // Into a picture of its own: decoding into `picture` would leave the last frame there, and
        // return it, when this one does not decode.
        try {
            cv::Mat decoded = cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8UC1, bytes), cv::IMREAD_COLOR);
            if (decoded.empty())
                return false;
            picture = decoded;
            return true;
        } catch (const cv::Exception&) {
            return false;
        }
    case V4L2_PIX_FMT_YUYV:
        source = packed(CV_8UC2, 2), conversion = cv::COLOR_YUV2BGR_YUYV;
        break;
    case V4L2_PIX_FMT_UYVY:
        source = packed(CV_8UC2, 2), conversion = cv::COLOR_YUV2BGR_UYVY;
        break;
    case V4L2_PIX_FMT_GREY:
        source = packed(CV_8UC1, 1);
        break;
    case V4L2_PIX_FMT_BGR24:
        source = packed(CV_8UC3, 3);
        break;
    case V4L2_PIX_FMT_RGB24:
        source = packed(CV_8UC3, 3), conversion = cv::COLOR_RGB2BGR;
        break;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
        source = packed(CV_8UC4, 4), conversion = cv::COLOR_BGRA2BGR;
        break;
    case V4L2_PIX_FMT_RGBX32:
    case V4L2_PIX_FMT_RGBA32:
        source = packed(CV_8UC4, 4), conversion = cv::COLOR_RGBA2BGR;
        break;
    case V4L2_PIX_FMT_YUV420:
        source = planar(), conversion = cv::COLOR_YUV2BGR_I420;
        break;
    case V4L2_PIX_FMT_YVU420:
        source = planar(), conversion = cv::COLOR_YUV2BGR_YV12;
        break;
    case V4L2_PIX_FMT_NV12:
        source = planar(), conversion = cv::COLOR_YUV2BGR_NV12;
        break;
    case V4L2_PIX_FMT_NV21:
        source = planar(), conversion = cv::COLOR_YUV2BGR_NV21;
        break;
    default:
        return false;
    }
    if (!source)
        return false;
    if (conversion < 0)
        source->copyTo(picture);
    else
        cv::cvtColor(*source, picture, conversion);
    return true;
}

bool toPicture(const CaptureMode& mode, const std::vector<FramePlane>& planes, cv::Mat& picture)
{
    const bool interleavedChroma = mode.fourcc == V4L2_PIX_FMT_NV12 || mode.fourcc == V4L2_PIX_FMT_NV21;
    const bool planar = interleavedChroma || mode.fourcc == V4L2_PIX_FMT_YUV420 || mode.fourcc == V4L2_PIX_FMT_YVU420;
    if (planes.empty())
        return false;
    if (planes.size() == 1 || !planar)
        return toPicture(mode, planes[0].data, planes[0].size, planes[0].stride, picture);
    const std::size_t count = interleavedChroma ? 2 : 3;
    const auto width = static_cast<std::size_t>(mode.width), height = static_cast<std::size_t>(mode.height);
    if (planes.size() < count || width % 2 != 0 || height % 2 != 0)
        return false;
    std::vector<unsigned char> whole;
    whole.reserve(width * height * 3 / 2);
    for (std::size_t index = 0; index < count; ++index) {
        const FramePlane& plane = planes[index];
        const std::size_t rows = index == 0 ? height : height / 2;
        const std::size_t line = index == 0 || interleavedChroma ? width : width / 2;
        const std::size_t step = plane.stride > 0 ? static_cast<std::size_t>(plane.stride) : line;
        if (!plane.data || step < line || plane.size < step * (rows - 1) + line)
            return false;
        for (std::size_t row = 0; row < rows; ++row)
            whole.insert(whole.end(), plane.data + row * step, plane.data + row * step + line);
    }
    return toPicture(mode, whole.data(), whole.size(), 0, picture);
}

PlaneMapping::PlaneMapping(const spa_data& plane)
{
    if (plane.data || plane.fd < 0 || (plane.type != SPA_DATA_MemFd && plane.type != SPA_DATA_DmaBuf) || plane.maxsize == 0)
        return;
    // mmap maps from a page boundary: from the page the plane starts in.
    const long page = sysconf(_SC_PAGESIZE);
    const std::uint32_t pageSize = page > 0 ? static_cast<std::uint32_t>(page) : 4096;
    const std::uint32_t intoPage = plane.mapoffset % pageSize;
    const std::size_t length = static_cast<std::size_t>(plane.maxsize) + intoPage;
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd),
                        static_cast<off_t>(plane.mapoffset - intoPage));
    if (mapped == MAP_FAILED)
        return; // the plane has no bytes: its frames are unusable
    address_ = mapped;
    length_ = length;
    data_ = static_cast<const unsigned char*>(mapped) + intoPage;
}

PlaneMapping::~PlaneMapping()
{
    if (address_)
        munmap(address_, length_);
}

PlaneMapping::PlaneMapping(PlaneMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)),
      data_(std::exchange(other.data_, nullptr))
{
}

std::vector<PlaneMapping> mapPlanes(const spa_buffer& buffer)
{
    std::vector<PlaneMapping> mappings;
    mappings.reserve(buffer.n_datas);
    for (std::uint32_t index = 0; index < buffer.n_datas; ++index)
        mappings.emplace_back(buffer.datas[index]);
    return mappings;
}

namespace {

// One step of a CPU read of a dma-buf; a descriptor that is no dma-buf (a memfd handed over as
// one) has nothing to make coherent.
bool syncDmaBuf(const spa_data& plane, std::uint64_t flags)
{
    dma_buf_sync sync{};
    sync.flags = flags;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ioctl(static_cast<int>(plane.fd), DMA_BUF_IOCTL_SYNC, &sync) == 0)
            return true;
        if (errno == ENOTTY)
            return true;
        if (errno != EINTR && errno != EAGAIN)
            return false;
    }
    return false;
}

// The DmaBuf planes of a buffer, each in a CPU read from the construction to the destruction.
class DmaBufRead {
public:
    explicit DmaBufRead(const spa_buffer& buffer)
    {
        for (std::uint32_t index = 0; index < buffer.n_datas; ++index) {
            const spa_data& plane = buffer.datas[index];
            if (plane.type != SPA_DATA_DmaBuf || plane.fd < 0)
                continue;
            if (!syncDmaBuf(plane, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ)) {
                ok_ = false;
                return;
            }
            started_.push_back(&plane);
        }
    }
    ~DmaBufRead()
    {
        for (const spa_data* plane : started_)
            syncDmaBuf(*plane, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ); // the bytes are read: nothing is left to undo
    }
    DmaBufRead(const DmaBufRead&) = delete;
    DmaBufRead& operator=(const DmaBufRead&) = delete;

    bool ok() const { return ok_; }

private:
    std::vector<const spa_data*> started_;
    bool ok_ = true;
};

} // namespace

bool bufferToPicture(const CaptureMode& mode, const spa_buffer& buffer, const std::vector<PlaneMapping>& mappings,
                     cv::Mat& picture)
{
    if (buffer.n_datas < 1)
        return false;
    std::vector<FramePlane> planes;
    for (std::uint32_t index = 0; index < buffer.n_datas; ++index) {
        const spa_data& plane = buffer.datas[index];
        const unsigned char* bytes = plane.data ? static_cast<const unsigned char*>(plane.data)
                                   : index < mappings.size() ? mappings[index].data()
                                                             : nullptr;
        if (!bytes || !plane.chunk || (static_cast<std::uint32_t>(plane.chunk->flags) & SPA_CHUNK_FLAG_CORRUPTED) != 0)
            return false;
        const std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
        const std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
        planes.push_back({bytes + offset, size, plane.chunk->stride});
    }
    const DmaBufRead read(buffer);
    return read.ok() && toPicture(mode, planes, picture);
}

// The connection to the server, the camera's stream and what the server has said. Everything
// PipeWire calls back lands here, on the thread that iterates the loop.
struct PipeWireCamera::Session {
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_metadata* metadata = nullptr;
    pw_node* node = nullptr; // the node whose modes are being listed
    pw_port* port = nullptr; // or its output port, for a node that lists none itself
    pw_stream* stream = nullptr;
    spa_hook coreListener{}, registryListener{}, metadataListener{}, nodeListener{}, portListener{}, streamListener{};
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
    pw_metadata_events metadataEvents{};
    pw_node_events nodeEvents{};
    pw_port_events portEvents{};
    pw_stream_events streamEvents{};

    bool failed = false; // the server or the camera has gone: nothing more comes
    int awaitedSequence = -1;
    bool answered = false;
    std::vector<VideoSource> sources;
    std::multimap<std::uint32_t, std::uint32_t> outputPorts; // node id to the ids of its output ports
    std::optional<std::uint32_t> defaultMetadataId;
    std::string defaultName;
    std::vector<CaptureMode> offered;
    int formatsListed = 0; // EnumFormat parameters, whether or not they offer a picture
    std::optional<std::uint32_t> cameraId;
    std::optional<CaptureMode> streaming;
    std::map<const pw_buffer*, std::vector<PlaneMapping>> mappings; // the planes mapped here, by buffer

    Session()
    {
        // Before pw_init, which otherwise loads a log of its own that PIPEWIRE_DEBUG opens up.
        silencePipeWire();
        pw_init(nullptr, nullptr);
        silencePipeWire();
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.done = [](void* data, std::uint32_t id, int sequence) {
            auto* self = static_cast<Session*>(data);
            if (id == PW_ID_CORE && sequence == self->awaitedSequence)
                self->answered = true;
        };
        coreEvents.error = [](void* data, std::uint32_t id, int, int, const char*) {
            // An error on the connection itself (the server went away) ends everything; one about
            // another object (a node that went as it was being asked) only that question.
            if (id == PW_ID_CORE)
                static_cast<Session*>(data)->failed = true;
        };
        registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                   const spa_dict* props) {
            auto* self = static_cast<Session*>(data);
            if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0
                && std::strcmp(lookup(props, PW_KEY_MEDIA_CLASS), "Video/Source") == 0) {
                VideoSource source;
                source.id = id;
                source.serial = std::strtoull(lookup(props, PW_KEY_OBJECT_SERIAL), nullptr, 10);
                source.name = lookup(props, PW_KEY_NODE_NAME);
                source.role = lookup(props, PW_KEY_MEDIA_ROLE);
                source.priority = std::atoi(lookup(props, PW_KEY_PRIORITY_SESSION));
                self->sources.push_back(source);
            } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0
                       && std::strcmp(lookup(props, PW_KEY_PORT_DIRECTION), "out") == 0 && *lookup(props, PW_KEY_NODE_ID)) {
                self->outputPorts.emplace(static_cast<std::uint32_t>(std::strtoul(lookup(props, PW_KEY_NODE_ID), nullptr, 10)), id);
            } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0
                       && std::strcmp(lookup(props, "metadata.name"), "default") == 0) {
                self->defaultMetadataId = id;
            }
        };
        registryEvents.global_remove = [](void* data, std::uint32_t id) {
            auto* self = static_cast<Session*>(data);
            if (self->cameraId == id)
                self->failed = true; // the camera went away (unplugged, or its program ended)
            self->sources.erase(std::remove_if(self->sources.begin(), self->sources.end(),
                                               [id](const VideoSource& source) { return source.id == id; }),
                                self->sources.end());
            for (auto listed = self->outputPorts.begin(); listed != self->outputPorts.end();)
                listed = listed->second == id ? self->outputPorts.erase(listed) : std::next(listed);
        };
        metadataEvents.version = PW_VERSION_METADATA_EVENTS;
        metadataEvents.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
            auto* self = static_cast<Session*>(data);
            if (subject == PW_ID_CORE && key && std::strcmp(key, "default.video.source") == 0)
                self->defaultName = defaultSourceName(value);
            return 0;
        };
        nodeEvents.version = PW_VERSION_NODE_EVENTS;
        nodeEvents.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            static_cast<Session*>(data)->listFormat(id, param);
        };
        portEvents.version = PW_VERSION_PORT_EVENTS;
        portEvents.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            static_cast<Session*>(data)->listFormat(id, param);
        };
        streamEvents.version = PW_VERSION_STREAM_EVENTS;
        streamEvents.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
                static_cast<Session*>(data)->failed = true;
        };
        streamEvents.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            auto* self = static_cast<Session*>(data);
            if (id == SPA_PARAM_Format)
                self->agreeOn(param);
        };
        // Each buffer's planes are mapped once, as it comes, where libpipewire has not.
        streamEvents.add_buffer = [](void* data, pw_buffer* buffer) {
            if (buffer->buffer)
                static_cast<Session*>(data)->mappings.insert_or_assign(buffer, mapPlanes(*buffer->buffer));
        };
        streamEvents.remove_buffer = [](void* data, pw_buffer* buffer) { static_cast<Session*>(data)->mappings.erase(buffer); };
    }

    ~Session()
    {
        if (stream)
            pw_stream_destroy(stream);
        forgetNode();
        if (metadata) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context)
            pw_context_destroy(context);
        if (loop) {
            pw_loop_leave(loop);
            pw_loop_destroy(loop);
        }
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs the loop until `done` holds, the connection fails or the deadline passes.
    template <typename Done>
    bool iterateUntil(Done done, Clock::time_point deadline)
    {
        while (!done()) {
            if (failed)
                return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            if (iterate(loop, static_cast<int>(left)) < 0 && errno != EINTR)
                return false;
        }
        return !failed;
    }

    // Waits for the server to have answered everything asked before.
    bool roundTrip(Clock::time_point deadline)
    {
        answered = false;
        awaitedSequence = pw_core_sync(core, PW_ID_CORE, 0);
        return awaitedSequence >= 0 && iterateUntil([this] { return answered; }, deadline);
    }

    void forgetNode()
    {
        if (node) {
            spa_hook_remove(&nodeListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
            node = nullptr;
        }
        if (port) {
            spa_hook_remove(&portListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(port));
            port = nullptr;
        }
    }

    void listFormat(std::uint32_t id, const spa_pod* param)
    {
        if (id != SPA_PARAM_EnumFormat)
            return;
        ++formatsListed;
        const std::vector<CaptureMode> modes = modesOfFormat(param);
        offered.insert(offered.end(), modes.begin(), modes.end());
    }

    bool connect(Clock::time_point deadline)
    {
        loop = pw_loop_new(nullptr);
        if (!loop)
            return false;
        // The loop belongs to this thread: what the data thread hands over runs here, when the
        // loop is iterated.
        pw_loop_enter(loop);
        context = pw_context_new(loop, nullptr, 0);
        if (!context)
            return false;
        core = pw_context_connect(context, nullptr, 0);
        if (!core)
            return false; // no server
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        if (!registry)
            return false;
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        if (!roundTrip(deadline))
            return false;
        if (defaultMetadataId) {
            metadata = static_cast<pw_metadata*>(
                pw_registry_bind(registry, *defaultMetadataId, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (metadata) {
                pw_metadata_add_listener(metadata, &metadataListener, &metadataEvents, this);
                if (!roundTrip(deadline))
                    return false;
            }
        }
        return true;
    }

    // The modes the node offers, of the formats it lists (in `formatsListed`); nullopt when the
    // server did not answer in time.
    std::optional<std::vector<CaptureMode>> modesOf(std::uint32_t id, Clock::time_point deadline)
    {
        forgetNode();
        offered.clear();
        formatsListed = 0;
        node = static_cast<pw_node*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node)
            return std::nullopt;
        pw_node_add_listener(node, &nodeListener, &nodeEvents, this);
        pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        bool answeredInTime = roundTrip(deadline);
        // A node made straight from a SPA plugin (PipeWire's test source) may list its formats on
        // its output port only.
        const auto ports = outputPorts.equal_range(id);
        if (answeredInTime && formatsListed == 0 && ports.first != ports.second) {
            port = static_cast<pw_port*>(
                pw_registry_bind(registry, ports.first->second, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
            if (port) {
                pw_port_add_listener(port, &portListener, &portEvents, this);
                pw_port_enum_params(port, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
                answeredInTime = roundTrip(deadline);
            }
        }
        forgetNode();
        if (!answeredInTime)
            return std::nullopt;
        return offered;
    }

    bool startStream(const VideoSource& camera, const std::optional<CaptureMode>& mode)
    {
        const std::string serial = std::to_string(camera.serial);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial.c_str(), nullptr);
        stream = pw_stream_new(core, "Quodline", props);
        if (!stream)
            return false;
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);
        std::uint8_t space[2048];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        std::vector<const spa_pod*> params;
        if (mode)
            params.push_back(buildMode(builder, *mode));
        params.push_back(buildAnyMode(builder, false));
        params.push_back(buildAnyMode(builder, true));
        cameraId = camera.id;
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                                        | PW_STREAM_FLAG_DONT_RECONNECT);
        return pw_stream_connect(stream, PW_DIRECTION_INPUT, camera.id, flags, params.data(),
                                 static_cast<std::uint32_t>(params.size()))
            >= 0;
    }

    void agreeOn(const spa_pod* format)
    {
        streaming = negotiatedMode(format);
        if (!streaming)
            return;
        std::uint8_t space[256];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        const std::int32_t dataTypes = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf);
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(kBufferCount, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        pw_stream_update_params(stream, &buffers, 1);
    }

    // The newest buffer that has arrived; the older ones go back to the node at once.
    pw_buffer* takeNewest()
    {
        pw_buffer* newest = nullptr;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
            if (newest)
                pw_stream_queue_buffer(stream, newest);
            newest = buffer;
        }
        return newest;
    }

    bool pictureOf(const pw_buffer& buffer, cv::Mat& frame) const
    {
        if (!streaming || !buffer.buffer)
            return false;
        const auto mapped = mappings.find(&buffer);
        static const std::vector<PlaneMapping> none;
        return bufferToPicture(*streaming, *buffer.buffer, mapped == mappings.end() ? none : mapped->second, frame);
    }
};

PipeWireCamera::PipeWireCamera(std::optional<ScreenSize> screen) : session_(std::make_unique<Session>())
{
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    if (!session_->connect(deadline)) {
        session_->failed = true;
        return;
    }
    for (const VideoSource& source : firstCameraOrder(session_->sources, session_->defaultName)) {
        const std::optional<std::vector<CaptureMode>> modes = session_->modesOf(source.id, deadline);
        if (!modes) {
            if (session_->failed || Clock::now() >= deadline)
                break;
            continue; // the node went while it was asked
        }
        // A node that lists formats, none of which becomes a picture, is no camera here; one that
        // lists none is asked for any that does.
        const std::optional<CaptureMode> mode = chooseCaptureMode(*modes, deliverable, screen);
        if (session_->formatsListed > 0 && !mode)
            continue;
        if (session_->startStream(source, mode))
            return;
        break;
    }
    session_->failed = true;
}

PipeWireCamera::~PipeWireCamera() = default;

bool PipeWireCamera::read(cv::Mat& frame)
{
    Session& session = *session_;
    const Clock::time_point start = Clock::now();
    const Clock::time_point stalled = start + kStallLimit;
    const Clock::time_point unusable = start + kUnusableLimit;
    for (;;) {
        if (session.failed)
            return false;
        // What the server has said since the last read: a camera or a server that went away.
        if (iterate(session.loop, 0) < 0 && errno != EINTR)
            return false;
        if (session.failed)
            return false;
        if (pw_buffer* newest = session.takeNewest()) {
            const bool usable = session.pictureOf(*newest, frame);
            pw_stream_queue_buffer(session.stream, newest);
            if (usable)
                return true;
            if (Clock::now() >= unusable)
                return false;
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalled - Clock::now()).count();
        if (left <= 0)
            return false;
        if (iterate(session.loop, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
}

} // namespace quodline
