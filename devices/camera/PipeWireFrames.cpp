#include "devices/camera/PipeWireFrames.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <linux/dma-buf.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

namespace quodline {

namespace {

// The raw formats that become pictures here, by the FourCC that names them in a capture mode.
struct RawFormat {
    spa_video_format spa;
    std::uint32_t fourcc;
};
// The SPA names list the bytes in memory order, while the 32-bit V4L2 names do not: BGRx and
// XBGR32 are both B, G, R, padding in memory. Each value stands here once, so fourccOf and
// spaFormatOf undo each other. A format added here also needs a case in toPicture, as deliverable
// answers from this table.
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

// Nothing for a format outside the table: modesOfFormat then leaves that format out, and
// negotiatedMode refuses the whole agreement.
std::optional<std::uint32_t> fourccOf(std::uint32_t spaFormat)
{
    for (const RawFormat& format : kRawFormats)
        if (format.spa == spaFormat)
            return format.fourcc;
    return std::nullopt;
}

// MJPEG gives nothing here, since it is a media subtype in SPA and not a raw format. Callers have
// to test for it first, as buildMode and deliverable do.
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
    // Without the property `choice` is left as it was, so callers set it to SPA_CHOICE_None
    // beforehand.
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, key);
    if (!prop)
        return {};
    std::uint32_t count = 0;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    // In a choice the type and size describe a single value, and the values follow it without
    // headers of their own. Checking both against T is what allows the body to be read as an array
    // of T below.
    if (SPA_POD_TYPE(values) != podType || SPA_POD_BODY_SIZE(values) < sizeof(T))
        return {};
    const auto* first = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    std::vector<T> all(first, first + count);
    // An enumeration's first value is its default, which it lists again among the alternatives.
    if (choice == SPA_CHOICE_Enum && all.size() > 1)
        all.erase(all.begin());
    return all;
}

// 30000/1001 gives about 29.97. A zero denominator gives 0, which buildMode takes as no rate to
// ask for.
double toFps(const spa_fraction& rate) { return rate.denom == 0 ? 0 : static_cast<double>(rate.num) / rate.denom; }

std::vector<std::pair<int, int>> sizesOf(const spa_pod* format)
{
    std::uint32_t choice = SPA_CHOICE_None;
    const std::vector<spa_rectangle> listed = valuesOf<spa_rectangle>(format, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, choice);
    std::vector<std::pair<int, int>> sizes;
    // A range lists default, least, largest, and a step choice adds the step as a fourth value.
    // The default at index 0 is not used. With fewer than three values the list is taken as plain
    // sizes below.
    if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && listed.size() >= 3) {
        // A range of sizes: its ends, and the common webcam sizes that lie in it. A common size may
        // share one side with an end (1600x900 in a range up to 1600x1200). A step choice's sizes
        // are those whose sides are multiples of its step, as the server's negotiation takes them.
        const spa_rectangle low = listed[1], high = listed[2];
        // A step of 1x1 lets every size through, so a plain range and a step choice share the test
        // below.
        const spa_rectangle step = choice == SPA_CHOICE_Step && listed.size() >= 4 ? listed[3] : spa_rectangle{1, 1};
        const std::pair<int, int> least{low.width, low.height}, largest{high.width, high.height};
        sizes.push_back(least);
        sizes.push_back(largest);
        for (const auto& common : {std::pair{640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1600, 900}, {1920, 1080}}) {
            const auto [width, height] = common;
            const bool inRange = width >= least.first && width <= largest.first && height >= least.second
                && height <= largest.second;
            // Zero steps are ruled out before the remainders, which would divide by zero. From
            // 320x240 to 1600x1200 in steps of 16x16, 640x480, 1024x768 and 1280x720 are added;
            // 800x600 and 1600x900 are not, as 600 and 900 are no multiples of 16.
            const bool onStep = step.width != 0 && step.height != 0 && static_cast<std::uint32_t>(width) % step.width == 0
                && static_cast<std::uint32_t>(height) % step.height == 0;
            // The ends are in the list already, so a common size equal to one of them is not added
            // twice.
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
        // As with sizes, index 0 is the default, and the ends follow it.
        const double slowest = toFps(listed[1]), fastest = toFps(listed[2]);
        rates = {fastest, slowest};
        // The comparison is strict so that a wanted rate equal to an end is not listed twice.
        if (kWantedFps > slowest && kWantedFps < fastest)
            rates.push_back(kWantedFps);
        return rates;
    }
    for (const spa_fraction& rate : listed)
        rates.push_back(toFps(rate));
    // modesOfFormat combines every size with every rate, so an empty list would lose all the
    // node's modes. The single 0 keeps them, and buildMode then leaves the rate out of its
    // request.
    if (rates.empty())
        rates.push_back(0); // the node names no rate
    return rates;
}

} // namespace

// The format the stream asks for first: the chosen mode exactly (its rate within half a frame a
// second, as rates are fractions).
const spa_pod* buildMode(spa_pod_builder& builder, const CaptureMode& mode)
{
    // The finished pod lies in the builder's memory, so the returned pointer is good only as long
    // as that memory is neither freed nor reused.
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
        // Rates are written in thousandths: 29.97 becomes 29970/1000. Negative values are raised
        // to 0 before the conversion to unsigned, which matters for the lower end when the rate is
        // below 0.5.
        const auto milli = [](double fps) { return static_cast<std::uint32_t>(std::lround(std::max(0.0, fps) * 1000)); };
        spa_pod_frame range{};
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_push_choice(&builder, &range, SPA_CHOICE_Range, 0);
        // The order in a range is default, least, largest. For 30 this is 30000, 29500 and 30500
        // over 1000, so a node that offers 30000/1001 still matches.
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
    // One format object holds one media subtype, so accepting both raw video and MJPEG takes two
    // calls, one for each value of `mjpeg`. The `choice` frame can serve three times because each
    // choice is popped before the next is pushed.
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&builder, mjpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw);
    if (!mjpeg) {
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
        // The first value of an enumeration is its default and not an alternative, so the first
        // format is written here and again by the loop.
        spa_pod_builder_id(&builder, kRawFormats[0].spa);
        for (const RawFormat& format : kRawFormats)
            spa_pod_builder_id(&builder, format.spa);
        spa_pod_builder_pop(&builder, &choice);
    }
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    // 640x480 and, below, 30 frames a second are only the defaults, the preference inside the
    // range. The least rate of 0/1 also admits nodes that give their rate as 0.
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
    // Parsing the media type comes first because it decides which of the two structures below can
    // be filled from the pod.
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
    // An agreed format that is not in the table has no FourCC to carry in a CaptureMode, so it
    // counts as no mode at all.
    const std::optional<std::uint32_t> fourcc = fourccOf(info.format);
    if (!fourcc)
        return std::nullopt;
    return CaptureMode{*fourcc, static_cast<int>(info.size.width), static_cast<int>(info.size.height), toFps(info.framerate)};
}

// Expands one offered format into each combination of its pixel formats, sizes and rates: two
// formats, three sizes and two rates make twelve modes. A pod that is null, no format object or
// not video gives none, and so does a subtype other than raw or MJPEG.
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
        // Formats that cannot become pictures are dropped here, and repeated ones are taken once,
        // so that no mode is listed twice on their account.
        for (const std::uint32_t spaFormat : valuesOf<std::uint32_t>(format, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id, choice))
            if (const std::optional<std::uint32_t> fourcc = fourccOf(spaFormat))
                if (std::find(fourccs.begin(), fourccs.end(), *fourcc) == fourccs.end())
                    fourccs.push_back(*fourcc);
    }
    std::vector<CaptureMode> modes;
    // Sizes are only worked out when a usable format was found; otherwise the loops below have
    // nothing to combine.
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

// Must agree with the switch in toPicture: a FourCC accepted here without a case there would give
// a mode whose frames all fail.
bool deliverable(std::uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_MJPEG || spaFormatOf(fourcc).has_value(); }

namespace {

bool isPlanar420(std::uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_YUV420 || fourcc == V4L2_PIX_FMT_YVU420 || fourcc == V4L2_PIX_FMT_NV12
        || fourcc == V4L2_PIX_FMT_NV21;
}

// Whether a 4:2:0 format's chroma is one plane of U and V interleaved (NV12, NV21), not two (I420, YV12).
bool interleavedChroma(std::uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_NV21; }

std::size_t roundUpTo4(std::size_t bytes) { return (bytes + 3) / 4 * 4; }

// One plane of a 4:2:0 frame where it lies: its first byte and its bytes per line.
struct PlaneAt {
    const unsigned char* data;
    std::size_t stride;
};

// A 4:2:0 frame (even sides) from its planes, luma first: read where they lie when they are one
// packed frame, else gathered line by line into one.
void planar420ToPicture(const CaptureMode& mode, const std::vector<PlaneAt>& planes, cv::Mat& picture)
{
    const auto width = static_cast<std::size_t>(mode.width), height = static_cast<std::size_t>(mode.height);
    const bool interleaved = interleavedChroma(mode.fourcc);
    const auto rowsOf = [&](std::size_t index) { return index == 0 ? height : height / 2; };
    const auto lineOf = [&](std::size_t index) { return index == 0 || interleaved ? width : width / 2; };
    bool packed = true;
    for (std::size_t index = 0; index < planes.size(); ++index)
        packed = packed && planes[index].stride == lineOf(index)
            && (index == 0 || planes[index].data == planes[index - 1].data + rowsOf(index - 1) * lineOf(index - 1));
    std::vector<unsigned char> whole;
    const unsigned char* frame = planes[0].data;
    if (!packed) {
        whole.reserve(width * height * 3 / 2);
        for (std::size_t index = 0; index < planes.size(); ++index)
            for (std::size_t row = 0; row < rowsOf(index); ++row) {
                const unsigned char* line = planes[index].data + row * planes[index].stride;
                whole.insert(whole.end(), line, line + lineOf(index));
            }
        frame = whole.data();
    }
    int conversion = cv::COLOR_YUV2BGR_I420;
    switch (mode.fourcc) {
    case V4L2_PIX_FMT_YVU420: conversion = cv::COLOR_YUV2BGR_YV12; break;
    case V4L2_PIX_FMT_NV12: conversion = cv::COLOR_YUV2BGR_NV12; break;
    case V4L2_PIX_FMT_NV21: conversion = cv::COLOR_YUV2BGR_NV21; break;
    default: break;
    }
    cv::cvtColor(cv::Mat(mode.height * 3 / 2, mode.width, CV_8UC1, const_cast<unsigned char*>(frame)), picture, conversion);
}

// A 4:2:0 frame whose planes come one after the other in one buffer, each at its own stride: luma
// at `luma` bytes a line, then the chroma plane (NV12) or planes (I420) at `chroma`.
struct OnePlaneLayout {
    std::size_t luma;
    std::size_t chroma;
};

// The layout of a 4:2:0 frame in one buffer of `size` bytes, as its producer lays it out: of the
// layouts it may have, the one whose size the chunk is exactly, else the first the chunk holds.
// With a stride named, the chroma lines at half of it (one plane of U and V: at all of it), as V4L2
// lays out a frame in one plane and PipeWire's V4L2 source hands it over; or at GStreamer's, each
// plane's lines rounded up to 4 bytes, as PipeWire 1.4's pipewiresink names its luma stride (a
// 1364-wide I420 frame: luma lines of 1364 bytes, chroma lines of 684, not 682). Without one (as
// PipeWire 0.3's pipewiresink hands a frame over): the chunk's size over the frame's lines, where
// it makes whole lines with the chroma lines at half (a packed frame, or one whose lines are padded
// alike); GStreamer's; lines of exactly the width. Nothing when the frame fits none.
std::optional<OnePlaneLayout> onePlaneLayout(const CaptureMode& mode, std::size_t size, int stride)
{
    const auto width = static_cast<std::size_t>(mode.width), height = static_cast<std::size_t>(mode.height);
    const bool interleaved = interleavedChroma(mode.fourcc);
    const std::size_t chromaPlanes = interleaved ? 1 : 2;
    const std::size_t chromaLine = interleaved ? width : width / 2;
    const auto wholeSize = [&](const OnePlaneLayout& layout) {
        return layout.luma * height + layout.chroma * (height / 2) * chromaPlanes;
    };
    // Whether the layout's lines are as long as the frame's, and the chunk holds every plane (the
    // last line of the last only as far as its pixels go).
    const auto fits = [&](const OnePlaneLayout& layout) {
        return layout.luma >= width && layout.chroma >= chromaLine && size >= wholeSize(layout) - layout.chroma + chromaLine;
    };
    const auto atHalf = [&](std::size_t luma) { return OnePlaneLayout{luma, interleaved ? luma : luma / 2}; };
    std::vector<OnePlaneLayout> layouts;
    if (stride > 0) {
        const auto named = static_cast<std::size_t>(stride);
        layouts = {atHalf(named), {named, interleaved ? named : roundUpTo4(named / 2)}};
    } else {
        const std::size_t lumaLines = height * 3 / 2; // a chroma line counts as half a luma line (I420), or whole
        if (size % lumaLines == 0 && (interleaved || (size / lumaLines) % 2 == 0))
            layouts.push_back(atHalf(size / lumaLines));
        layouts.push_back({roundUpTo4(width), roundUpTo4(chromaLine)});
        layouts.push_back({width, chromaLine});
    }
    for (const OnePlaneLayout& layout : layouts)
        if (fits(layout) && size == wholeSize(layout))
            return layout;
    for (const OnePlaneLayout& layout : layouts)
        if (fits(layout))
            return layout;
    return std::nullopt;
}

} // namespace

bool toPicture(const CaptureMode& mode, const unsigned char* data, std::size_t size, int stride, cv::Mat& picture)
{
    const int width = mode.width, height = mode.height;
    if (!data || width <= 0 || height <= 0 || size == 0)
        return false;
    if (isPlanar420(mode.fourcc)) {
        if (width % 2 != 0 || height % 2 != 0)
            return false;
        const std::optional<OnePlaneLayout> layout = onePlaneLayout(mode, size, stride);
        if (!layout)
            return false;
        const std::size_t rows = static_cast<std::size_t>(height);
        std::vector<PlaneAt> planes = {{data, layout->luma}, {data + layout->luma * rows, layout->chroma}};
        if (!interleavedChroma(mode.fourcc))
            planes.push_back({planes[1].data + layout->chroma * (rows / 2), layout->chroma});
        planar420ToPicture(mode, planes, picture);
        return true;
    }
    void* bytes = const_cast<unsigned char*>(data); // OpenCV's header over the frame; only read
    // A packed format: one plane of `pixelBytes` bytes a pixel, at the stride the node names, else
    // at the chunk's size over the rows where it makes whole rows (as PipeWire's own clients read a
    // frame: GStreamer pads each row to 4 bytes, 4100 bytes for 1366 RGB pixels), else packed.
    const auto packed = [&](int type, int pixelBytes) -> std::optional<cv::Mat> {
        const auto line = static_cast<std::size_t>(width) * static_cast<std::size_t>(pixelBytes);
        const auto rows = static_cast<std::size_t>(height);
        const std::size_t step = stride > 0 ? static_cast<std::size_t>(stride) : size % rows == 0 ? size / rows : line;
        if (step < line || size < step * (rows - 1) + line)
            return std::nullopt;
        return cv::Mat(height, width, type, bytes, step);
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
    if (planes.empty())
        return false;
    if (planes.size() == 1 || !isPlanar420(mode.fourcc))
        return toPicture(mode, planes[0].data, planes[0].size, planes[0].stride, picture);
    const bool interleaved = interleavedChroma(mode.fourcc);
    const std::size_t count = interleaved ? 2 : 3;
    if (planes.size() < count || mode.width <= 0 || mode.height <= 0 || mode.width % 2 != 0 || mode.height % 2 != 0)
        return false;
    const auto width = static_cast<std::size_t>(mode.width), height = static_cast<std::size_t>(mode.height);
    std::vector<PlaneAt> at;
    for (std::size_t index = 0; index < count; ++index) {
        const FramePlane& plane = planes[index];
        const std::size_t rows = index == 0 ? height : height / 2;
        const std::size_t line = index == 0 || interleaved ? width : width / 2;
        const std::size_t step = plane.stride > 0 ? static_cast<std::size_t>(plane.stride) : line;
        if (!plane.data || step < line || plane.size < step * (rows - 1) + line)
            return false;
        at.push_back({plane.data, step});
    }
    planar420ToPicture(mode, at, picture);
    return true;
}

PlaneMapping::PlaneMapping(const spa_data& plane)
{
    // A plane that already has a pointer needs no mapping, and other kinds of memory are not
    // mapped here. Such an object holds no address, so its destructor does nothing.
    if (plane.data || plane.fd < 0 || (plane.type != SPA_DATA_MemFd && plane.type != SPA_DATA_DmaBuf) || plane.maxsize == 0)
        return;
    // mmap maps from a page boundary: from the page the plane starts in.
    const long page = sysconf(_SC_PAGESIZE);
    const std::uint32_t pageSize = page > 0 ? static_cast<std::uint32_t>(page) : 4096;
    // With pages of 4096 bytes and a plane at offset 5000, the mapping starts at 4096, is 904
    // bytes longer than the plane, and the plane's bytes begin 904 bytes into it.
    const std::uint32_t intoPage = plane.mapoffset % pageSize;
    const std::size_t length = static_cast<std::size_t>(plane.maxsize) + intoPage;
    // A shared mapping shows what the node writes into the buffer later, so one mapping can serve
    // many frames.
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd),
                        static_cast<off_t>(plane.mapoffset - intoPage));
    if (mapped == MAP_FAILED)
        return; // the plane has no bytes: its frames are unusable
    // munmap needs the page-aligned address and the full length, so these are kept apart from
    // `data_`, where the plane itself starts.
    address_ = mapped;
    length_ = length;
    data_ = static_cast<const unsigned char*>(mapped) + intoPage;
}

PlaneMapping::~PlaneMapping()
{
    if (address_)
        munmap(address_, length_);
}

// Emptying the other object leaves a single owner, so the memory is unmapped once. Being noexcept,
// the move can be used by a vector when it grows.
PlaneMapping::PlaneMapping(PlaneMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)),
      data_(std::exchange(other.data_, nullptr))
{
}

// There is one entry for each plane, even for one that was not mapped, because bufferToPicture
// finds a plane's mapping by its index.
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
// one: ENOTTY) has nothing to make coherent. Where the request never reaches a kernel (ENOSYS,
// which no kernel answers to an ioctl: an emulator that does not pass it on, as qemu-user 7.2
// does not), the read cannot be bracketed at all, and the plane is read as it is mapped: on a
// device without cache coherence that may show bytes of an earlier frame, a lesser fault than a
// camera none of whose frames is ever read.
bool syncDmaBuf(const spa_data& plane, std::uint64_t flags)
{
    dma_buf_sync sync{};
    sync.flags = flags;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ioctl(static_cast<int>(plane.fd), DMA_BUF_IOCTL_SYNC, &sync) == 0)
            return true;
        if (errno == ENOTTY || errno == ENOSYS)
            return true;
        if (errno != EINTR && errno != EAGAIN)
            return false;
    }
    return false;
}

// The DmaBuf planes of a buffer, each in a CPU read from the construction to the destruction.
class DmaBufRead {
public:
    // Stops at the first plane that fails. The planes begun before it are already in `started_`,
    // so the destructor still ends their reads, and the failed one is left out.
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
            // The pointer leads into the buffer's own array, so the buffer has to outlive this
            // object.
            started_.push_back(&plane);
        }
    }
    ~DmaBufRead()
    {
        for (const spa_data* plane : started_)
            syncDmaBuf(*plane, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ); // the bytes are read: nothing is left to undo
    }
    // A copy would end the same reads a second time.
    DmaBufRead(const DmaBufRead&) = delete;
    DmaBufRead& operator=(const DmaBufRead&) = delete;

    bool ok() const { return ok_; }

private:
    std::vector<const spa_data*> started_;
    bool ok_ = true;
};

} // namespace

// One unusable plane rejects the whole frame, even a plane that a packed format would not read. On
// success `picture` has its own pixels, so the buffer can go back to the node.
bool bufferToPicture(const CaptureMode& mode, const spa_buffer& buffer, const std::vector<PlaneMapping>& mappings,
                     cv::Mat& picture)
{
    if (buffer.n_datas < 1)
        return false;
    std::vector<FramePlane> planes;
    for (std::uint32_t index = 0; index < buffer.n_datas; ++index) {
        const spa_data& plane = buffer.datas[index];
        // The plane's own pointer comes first; the mapping is the fallback for planes that came as
        // a descriptor only.
        const unsigned char* bytes = plane.data ? static_cast<const unsigned char*>(plane.data)
                                   : index < mappings.size() ? mappings[index].data()
                                                             : nullptr;
        if (!bytes || !plane.chunk || (static_cast<std::uint32_t>(plane.chunk->flags) & SPA_CHUNK_FLAG_CORRUPTED) != 0)
            return false;
        // The chunk's numbers come from the node, so both are cut to the plane. Limiting the
        // offset first keeps the subtraction below from wrapping: with a maxsize of 1000, offset
        // 200 and size 900 leave 800 bytes, and offset 1200 leaves none.
        const std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
        const std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
        planes.push_back({bytes + offset, size, plane.chunk->stride});
    }
    // It needs a name: a temporary would end the reads before a pixel was touched. As a local it
    // lives until toPicture has finished copying.
    const DmaBufRead read(buffer);
    return read.ok() && toPicture(mode, planes, picture);
}

} // namespace quodline
