// The PipeWire camera's choices with plain values: which node is the first camera, what modes a
// node's formats offer (as the server sends them, built here as it builds them), and how a frame of
// each format becomes a picture, from the buffers a node hands over. The live path is the e2e cases' (e2e/pipewireCamera.sh).
#include "devices/camera/PipeWireCamera.h"
#include "devices/camera/PipeWireFrames.h"
#include "devices/camera/V4L2CaptureModes.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace quodline {
namespace {

// Reduces an order to its names, so that one comparison checks both the order and the number of
// sources, and a failure prints readable text.
std::vector<std::string> namesOf(const std::vector<VideoSource>& sources)
{
    std::vector<std::string> names;
    for (const VideoSource& source : sources)
        names.push_back(source.name);
    return names;
}

TEST(PipeWireCamera, TheFirstCameraIsTheDefaultThenTheHighestPriorityThenTheFirstToAppear)
{
    // Ids are reused by the server; only the serial says which node came first.
    const VideoSource usb{40, 90, "v4l2_input.usb", "Camera", 1000};
    const VideoSource mipi{31, 95, "libcamera_input.mipi", "Camera", 800};
    // Ties with usb on priority and has the lower id (30 against 40) but the higher serial (120
    // against 90), so an order that broke ties by id would put it first.
    const VideoSource laterUsb{30, 120, "v4l2_input.usb2", "Camera", 1000};
    // The highest priority of the four, so it would lead each list it is in if its class were not
    // looked at.
    const VideoSource screencast{50, 60, "screen", "Screen", 2000};
    struct Case {
        const char* what;
        std::vector<VideoSource> sources;
        std::string defaultName;
        std::vector<std::string> order;
    };
    // Where two cameras are given, the list starts with the one expected last, except in the case
    // where the default overrules priority. An order that just kept its input would fail.
    const Case cases[] = {
        {"no default: by priority", {mipi, usb}, "", {"v4l2_input.usb", "libcamera_input.mipi"}},
        {"the default first, whatever its priority", {mipi, usb}, "libcamera_input.mipi",
         {"libcamera_input.mipi", "v4l2_input.usb"}},
        {"equal priorities: the one that appeared first, not the lowest id", {laterUsb, usb}, "",
         {"v4l2_input.usb", "v4l2_input.usb2"}},
        {"a source that is no camera is taken only as the default", {screencast, usb}, "", {"v4l2_input.usb"}},
        {"...and then first", {screencast, usb}, "screen", {"screen", "v4l2_input.usb"}},
        {"a default that is gone: by priority", {mipi, usb}, "gone", {"v4l2_input.usb", "libcamera_input.mipi"}},
        {"no sources", {}, "v4l2_input.usb", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(namesOf(firstCameraOrder(c.sources, c.defaultName)), c.order) << c.what;
}

// The value is a JSON object whose top-level "name" is wanted. Whatever gives no such name, null
// included, comes back as an empty string, which firstCameraOrder takes as "no default" in the
// test above.
TEST(PipeWireCamera, TheDefaultSourceIsNamedInTheSettingsValue)
{
    EXPECT_EQ(defaultSourceName(R"({"name": "libcamera_input.mipi"})"), "libcamera_input.mipi");
    EXPECT_EQ(defaultSourceName(R"({ "other": 3, "name": "v4l2" })"), "v4l2");
    // A name inside a nested object is not the default's name, so a plain text search for the key
    // would not do.
    EXPECT_EQ(defaultSourceName(R"({"other": {"name": "inner"}})"), "");
    EXPECT_EQ(defaultSourceName("not json"), "");
    EXPECT_EQ(defaultSourceName(""), "");
    EXPECT_EQ(defaultSourceName(nullptr), "");
}

// One EnumFormat parameter as a node sends it: the given subtype, formats, sizes and rates, each a
// single value or a choice of the given kind (values as SPA lists them: an enumeration's default
// first, a range's default, minimum and maximum).
struct OfferedFormat {
    // The test tables fill this struct by position, so a field added or moved here shifts the
    // meaning of their rows.
    std::uint32_t subtype = SPA_MEDIA_SUBTYPE_raw;
    std::uint32_t formatChoice = SPA_CHOICE_None;
    // Left empty, the property is left out of the pod altogether, as the MJPEG row needs, whose
    // subtype already names the format.
    std::vector<std::uint32_t> formats;
    std::uint32_t sizeChoice = SPA_CHOICE_None;
    // One entry goes with SPA_CHOICE_None. A range has three, and a step choice has a fourth, the
    // step itself.
    std::vector<spa_rectangle> sizes;
    std::uint32_t rateChoice = SPA_CHOICE_None;
    std::vector<spa_fraction> rates;
};

// Builds the pod in a buffer of its own. The builder and the pod point into that buffer, so the
// pointer from pod() is good only while this object lives, and the object should stay where it was
// built.
class FormatPod {
public:
    // Writes the properties in order between the push and the pop of the object. The values are
    // copied into the buffer, so the offer may be a temporary that is gone once the constructor
    // returns.
    explicit FormatPod(const OfferedFormat& offer)
    {
        spa_pod_builder_init(&builder_, space_, sizeof space_);
        spa_pod_frame object{};
        // The frame remembers where the object began. The size in its header is settled as the
        // content grows, and the matching pop needs the same frame to close it.
        spa_pod_builder_push_object(&builder_, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&builder_, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&builder_, offer.subtype);
        add(SPA_FORMAT_VIDEO_format, offer.formatChoice, offer.formats.size(),
            [&](std::size_t i) { spa_pod_builder_id(&builder_, offer.formats[i]); });
        add(SPA_FORMAT_VIDEO_size, offer.sizeChoice, offer.sizes.size(),
            [&](std::size_t i) { spa_pod_builder_rectangle(&builder_, offer.sizes[i].width, offer.sizes[i].height); });
        add(SPA_FORMAT_VIDEO_framerate, offer.rateChoice, offer.rates.size(),
            [&](std::size_t i) { spa_pod_builder_fraction(&builder_, offer.rates[i].num, offer.rates[i].denom); });
        // The pop hands back the finished object's address inside space_, or null if the content
        // did not fit.
        pod_ = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder_, &object));
    }
    const spa_pod* pod() const { return pod_; }

private:
    // Writes one property: its key, then either a bare value or a choice holding count values,
    // each written by the callback for its index. Rates {30/1, 30/1, 15/1} with SPA_CHOICE_Enum
    // become one choice with three children, the first being the default.
    void add(std::uint32_t key, std::uint32_t choice, std::size_t count, const std::function<void(std::size_t)>& value)
    {
        // This has to come before the key is written: a key with no value after it would leave the
        // pod malformed, since what follows would be read as its value.
        if (count == 0)
            return;
        spa_pod_builder_prop(&builder_, key, 0);
        spa_pod_frame frame{};
        // With SPA_CHOICE_None nothing is pushed, so the value stands directly after its key and
        // the pop below must be skipped too. Inside a choice the values share one type header, so
        // they must be of one type.
        if (choice != SPA_CHOICE_None)
            spa_pod_builder_push_choice(&builder_, &frame, choice, 0);
        for (std::size_t i = 0; i < count; ++i)
            value(i);
        if (choice != SPA_CHOICE_None)
            spa_pod_builder_pop(&builder_, &frame);
    }

    // A fixed size with no callback to grow it. An offer that outgrows it gives a null pod, and
    // modesOfFormat answers null with no modes, so a much longer list of values needs more room
    // here.
    std::uint8_t space_[2048];
    spa_pod_builder builder_{};
    const spa_pod* pod_ = nullptr;
};

// Modes name their format by V4L2 fourcc even when a PipeWire node offers them; SPA's YUY2 is this
// one.
constexpr std::uint32_t kYuyv = V4L2_PIX_FMT_YUYV;

// Each row's offer is turned into a pod and read back as modes. The lists are compared in order,
// so the order in which sizes and rates are expanded is part of what is checked.
TEST(PipeWireCamera, ANodesFormatsGiveEveryModeTheyOffer)
{
    struct Case {
        const char* what;
        OfferedFormat offer;
        std::vector<CaptureMode> modes;
    };
    // In the row with ranges, sizes come as minimum, maximum, then the common sizes inside, and
    // rates as maximum, minimum, then 30: five sizes by three rates make fifteen modes. 1024x768
    // is missing because 768 is above the maximum height of 736, and the default 1280x720 appears
    // once, as a common size. Where no rate is named the mode carries 0. A format that has no
    // usable fourcc drops out without taking the others with it.
    const Case cases[] = {
        {"one format, size and rate, as a V4L2 node lists each", {SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None,
          {SPA_VIDEO_FORMAT_YUY2}, SPA_CHOICE_None, {{1280, 720}}, SPA_CHOICE_None, {{30, 1}}},
         {{kYuyv, 1280, 720, 30}}},
        {"rates to choose from: the default is not counted twice",
         {SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None, {SPA_VIDEO_FORMAT_YUY2}, SPA_CHOICE_None, {{640, 480}}, SPA_CHOICE_Enum,
          {{30, 1}, {30, 1}, {15, 1}}},
         {{kYuyv, 640, 480, 30}, {kYuyv, 640, 480, 15}}},
        {"formats to choose from, one the program cannot take (raw Bayer through the raw subtype)",
         {SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_Enum, {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_RGB16},
          SPA_CHOICE_None, {{640, 480}}, SPA_CHOICE_None, {{30, 1}}},
         {{V4L2_PIX_FMT_NV12, 640, 480, 30}}},
        {"a range of sizes and rates, as libcamera's node offers them: the ends, the common sizes and 30 fps",
         {SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None, {SPA_VIDEO_FORMAT_BGRx}, SPA_CHOICE_Range,
          {{1280, 720}, {320, 240}, {1296, 736}}, SPA_CHOICE_Range, {{30, 1}, {1, 1}, {60, 1}}},
         {{V4L2_PIX_FMT_XBGR32, 320, 240, 60}, {V4L2_PIX_FMT_XBGR32, 320, 240, 1}, {V4L2_PIX_FMT_XBGR32, 320, 240, 30},
          {V4L2_PIX_FMT_XBGR32, 1296, 736, 60}, {V4L2_PIX_FMT_XBGR32, 1296, 736, 1}, {V4L2_PIX_FMT_XBGR32, 1296, 736, 30},
          {V4L2_PIX_FMT_XBGR32, 640, 480, 60}, {V4L2_PIX_FMT_XBGR32, 640, 480, 1}, {V4L2_PIX_FMT_XBGR32, 640, 480, 30},
          {V4L2_PIX_FMT_XBGR32, 800, 600, 60}, {V4L2_PIX_FMT_XBGR32, 800, 600, 1}, {V4L2_PIX_FMT_XBGR32, 800, 600, 30},
          {V4L2_PIX_FMT_XBGR32, 1280, 720, 60}, {V4L2_PIX_FMT_XBGR32, 1280, 720, 1},
          {V4L2_PIX_FMT_XBGR32, 1280, 720, 30}}},
        {"no rate named", {SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None, {SPA_VIDEO_FORMAT_GRAY8}, SPA_CHOICE_None, {{640, 480}}, SPA_CHOICE_None, {}},
         {{V4L2_PIX_FMT_GREY, 640, 480, 0}}},
        {"MJPEG", {SPA_MEDIA_SUBTYPE_mjpg, SPA_CHOICE_None, {}, SPA_CHOICE_None, {{1280, 720}}, SPA_CHOICE_None, {{30, 1}}},
         {{V4L2_PIX_FMT_MJPEG, 1280, 720, 30}}},
        {"raw Bayer: nothing", {SPA_MEDIA_SUBTYPE_bayer, SPA_CHOICE_None, {}, SPA_CHOICE_None, {{1920, 1080}}, SPA_CHOICE_None, {}}, {}},
        {"H.264: nothing", {SPA_MEDIA_SUBTYPE_h264, SPA_CHOICE_None, {}, SPA_CHOICE_None, {{1920, 1080}}, SPA_CHOICE_None, {}}, {}},
    };
    for (const Case& c : cases) {
        // Named rather than a temporary, so that the buffer behind pod() outlives the call that
        // reads it.
        const FormatPod format(c.offer);
        EXPECT_EQ(modesOfFormat(format.pod()), c.modes) << c.what;
    }
    EXPECT_TRUE(modesOfFormat(nullptr).empty());
}

TEST(PipeWireCamera, ARangeOfSizesOffersTheCommonSizesInItEvenOnItsEdgeAndOnItsStep)
{
    // A common size may share a side with an end of the range: 1600x900 in one up to 1600x1200,
    // 640x480 in one from 640x360. A step choice offers only the sizes whose sides are multiples
    // of its step, as the server's negotiation takes them; its ends always.
    const auto sizesAt30 = [](std::vector<std::pair<int, int>> sizes) {
        std::vector<CaptureMode> modes;
        for (const auto& [width, height] : sizes)
            modes.push_back({kYuyv, width, height, 30});
        return modes;
    };
    struct Case {
        const char* what;
        std::uint32_t choice;
        std::vector<spa_rectangle> sizes;
        std::vector<CaptureMode> modes;
    };
    // The ends come first, minimum then maximum, and a common size equal to an end is not listed
    // again. Both sides must fit: 1024x768 is out of the range up to 1280x720 because of its
    // height. For a step of 16, 600 / 16 = 37.5 and 900 / 16 = 56.25 rule out 800x600 and
    // 1600x900, while 1920x1080 stays as an end although 1080 / 16 = 67.5.
    const Case cases[] = {
        {"a range up to 1600x1200", SPA_CHOICE_Range, {{640, 480}, {32, 32}, {1600, 1200}},
         sizesAt30({{32, 32}, {1600, 1200}, {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1600, 900}})},
        {"a range from 640x360 to 1280x720", SPA_CHOICE_Range, {{640, 360}, {640, 360}, {1280, 720}},
         sizesAt30({{640, 360}, {1280, 720}, {640, 480}, {800, 600}})},
        {"a step of 1x1", SPA_CHOICE_Step, {{640, 480}, {32, 32}, {1600, 1200}, {1, 1}},
         sizesAt30({{32, 32}, {1600, 1200}, {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1600, 900}})},
        {"a step of 16x16: 800x600 and 1600x900 are off it", SPA_CHOICE_Step,
         {{640, 480}, {320, 240}, {1920, 1080}, {16, 16}},
         sizesAt30({{320, 240}, {1920, 1080}, {640, 480}, {1024, 768}, {1280, 720}})},
        {"a step choice that names no step: as a range", SPA_CHOICE_Step, {{640, 480}, {640, 480}, {1600, 900}},
         sizesAt30({{640, 480}, {1600, 900}, {800, 600}, {1024, 768}, {1280, 720}})},
    };
    for (const Case& c : cases) {
        const FormatPod format({SPA_MEDIA_SUBTYPE_raw, SPA_CHOICE_None, {SPA_VIDEO_FORMAT_YUY2}, c.choice, c.sizes,
                                SPA_CHOICE_None, {{30, 1}}});
        EXPECT_EQ(modesOfFormat(format.pod()), c.modes) << c.what;
    }
}

// The same rule picks the mode for both kinds of capture; the predicate passed to it decides which
// formats may be considered.
TEST(PipeWireCamera, TheModeRuleHoldsForTheModesANodeOffers)
{
    // A libcamera node's 32-bit formats are taken here, though the V4L2 capture would not take them.
    const std::vector<CaptureMode> mipi = {{V4L2_PIX_FMT_XBGR32, 640, 480, 30}, {V4L2_PIX_FMT_XBGR32, 1280, 720, 30},
                                           {V4L2_PIX_FMT_XBGR32, 1920, 1080, 30}};
    // Neither the largest nor the first listed mode wins here, so the choice rests on the rule and
    // not on the order of the list.
    EXPECT_EQ(chooseCaptureMode(mipi, deliverable), (CaptureMode{V4L2_PIX_FMT_XBGR32, 1280, 720, 30}));
    // Without the predicate the default set of formats applies, in which XBGR32 has no place, so
    // nothing is left to choose.
    EXPECT_EQ(chooseCaptureMode(mipi), std::nullopt);
    EXPECT_EQ(chooseCaptureMode({{V4L2_PIX_FMT_SGRBG10, 1920, 1080, 30}}, deliverable), std::nullopt);
}

TEST(PipeWireCamera, EachFormatBecomesTheSamePicture)
{
    // A picture with colour in both directions, in every format, comes out as the blue-first frame
    // the V4L2 capture gives (up to the loss of the format's chroma subsampling).
    cv::Mat bgr(48, 64, CV_8UC3);
    // Blue runs to 63 * 4 = 252 and green to 47 * 5 = 235, so neither overflows a byte. The slopes
    // are gentle because 4:2:0 formats keep one chroma sample for 2x2 pixels, and sharp colour
    // edges would lose more than the tolerance allows.
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x)
            bgr.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(x * 4), static_cast<unsigned char>(y * 5), 128};
    cv::Mat yuv420;
    cv::cvtColor(bgr, yuv420, cv::COLOR_BGR2YUV_I420);
    cv::Mat yv12;
    // The same planes as I420 but with V before U, so a mix-up of the two orders shows as wrong
    // colours.
    cv::cvtColor(bgr, yv12, cv::COLOR_BGR2YUV_YV12);
    cv::Mat rgb, bgrx, rgbx;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(bgr, bgrx, cv::COLOR_BGR2BGRA);
    cv::cvtColor(bgr, rgbx, cv::COLOR_BGR2RGBA);
    // NV12 from I420: the same luma, then U and V interleaved.
    cv::Mat nv12(yuv420.size(), CV_8UC1);
    // 64 * 48 = 3072 luma bytes and 768 for each chroma plane. U therefore starts at 3072 and V at
    // 3840 in the I420 buffer, which is one continuous block.
    const int luma = bgr.cols * bgr.rows, chroma = luma / 4;
    std::copy(yuv420.data, yuv420.data + luma, nv12.data);
    // Sample i of U goes to an even place in the chroma part and sample i of V right after it: for
    // i = 1, bytes 3073 and 3841 land at 3074 and 3075.
    for (int i = 0; i < chroma; ++i) {
        nv12.data[luma + 2 * i] = yuv420.data[luma + i];
        nv12.data[luma + 2 * i + 1] = yuv420.data[luma + chroma + i];
    }
    std::vector<unsigned char> jpeg;
    // Quality 100 keeps the JPEG loss small enough for the same tolerance as the subsampled
    // formats.
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100});
    struct Case {
        std::uint32_t fourcc;
        cv::Mat bytes;
        double tolerance;
    };
    // The packed RGB formats only reorder bytes and must match exactly; the subsampled ones and
    // JPEG may be off by up to 12 in a channel.
    const Case cases[] = {
        {V4L2_PIX_FMT_BGR24, bgr, 0},      {V4L2_PIX_FMT_RGB24, rgb, 0},     {V4L2_PIX_FMT_XBGR32, bgrx, 0},
        {V4L2_PIX_FMT_RGBX32, rgbx, 0},    {V4L2_PIX_FMT_YUV420, yuv420, 12}, {V4L2_PIX_FMT_YVU420, yv12, 12},
        {V4L2_PIX_FMT_NV12, nv12, 12},     {V4L2_PIX_FMT_MJPEG, cv::Mat(jpeg, true), 12},
    };
    for (const Case& c : cases) {
        // The length in bytes whatever the Mat's layout: 3072 * 3 for BGR, 4608 for the
        // one-channel planar Mats, and the encoded length for JPEG.
        const std::size_t size = c.bytes.total() * c.bytes.elemSize();
        cv::Mat picture;
        ASSERT_TRUE(toPicture({c.fourcc, bgr.cols, bgr.rows, 30}, c.bytes.data, size, 0, picture)) << c.fourcc;
        // Size and type are asserted because cv::norm throws on Mats that differ in either.
        ASSERT_EQ(picture.size(), bgr.size()) << c.fourcc;
        ASSERT_EQ(picture.type(), CV_8UC3) << c.fourcc;
        // NORM_INF is the largest difference in any channel of any pixel, so one misplaced pixel
        // is enough to fail. Red and blue swapped would differ by up to 128.
        EXPECT_LE(cv::norm(picture, bgr, cv::NORM_INF), c.tolerance) << c.fourcc;
    }
}

// The lines of a frame of each format that has lines, plane by plane, packed: bytes a line, lines.
struct PlaneShape {
    std::size_t line;
    std::size_t rows;
};
std::vector<PlaneShape> shapesOf(std::uint32_t fourcc, std::size_t width, std::size_t height)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_GREY: return {{width, height}};
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: return {{width * 2, height}};
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return {{width * 3, height}};
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420: return {{width, height}, {width / 2, height / 2}, {width / 2, height / 2}};
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21: return {{width, height}, {width, height / 2}};
    default: return {{width * 4, height}}; // the 32-bit RGB formats
    }
}

// How a producer lays a frame out in one buffer, plane after plane: lines of exactly the width;
// GStreamer's, each plane's lines rounded up to 4 bytes; lines padded to a multiple of 64 bytes, or
// by 6 bytes, the chroma lines of a 4:2:0 frame at half the luma's (one plane of U and V: at all of
// it), as V4L2 lays them out.
enum class Lines { packed, gstreamer, padded64, padded6 };

std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

std::vector<std::size_t> stridesOf(Lines lines, std::uint32_t fourcc, const std::vector<PlaneShape>& shapes)
{
    const bool halfChroma = fourcc == V4L2_PIX_FMT_YUV420 || fourcc == V4L2_PIX_FMT_YVU420;
    std::vector<std::size_t> strides;
    for (std::size_t index = 0; index < shapes.size(); ++index) {
        const std::size_t line = shapes[index].line;
        switch (lines) {
        case Lines::packed: strides.push_back(line); break;
        case Lines::gstreamer: strides.push_back(roundUp(line, 4)); break;
        case Lines::padded64:
        case Lines::padded6: {
            const std::size_t luma = lines == Lines::padded64 ? roundUp(shapes[0].line, 64) : shapes[0].line + 6;
            strides.push_back(index == 0 || !halfChroma ? luma : luma / 2);
            break;
        }
        }
    }
    return strides;
}

TEST(PipeWireCamera, EachFormatsLinesAndPlanesAreReadAsTheProducerLaysThemOut)
{
    // Every format that has lines, at widths whose lines GStreamer pads (34 and 38 wide: 4:2:0
    // luma lines of 36 and 40 bytes, chroma lines of 20, which is more than half of 36) and at one
    // whose lines it does not (32), laid out as each producer lays them, with the stride named in
    // the chunk or not (0): the same picture as from the frame's lines packed, whatever padding
    // bytes lie between the lines. A frame shorter than its lines, or whose stride is shorter than
    // a line, is no picture.
    const std::uint32_t formats[] = {V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_GREY,   V4L2_PIX_FMT_RGB24,
                                     V4L2_PIX_FMT_BGR24,  V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_RGBX32,
                                     V4L2_PIX_FMT_RGBA32, V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_NV12,
                                     V4L2_PIX_FMT_NV21};
    struct Layout {
        const char* what;
        Lines lines;
        bool strideNamed;
    };
    const Layout layouts[] = {
        {"packed, no stride named", Lines::packed, false},
        {"packed, its stride named", Lines::packed, true},
        {"GStreamer's lines, no stride named (as PipeWire 0.3's pipewiresink hands them over)", Lines::gstreamer, false},
        {"GStreamer's lines, the luma's stride named (as PipeWire 1.4's pipewiresink hands them over)", Lines::gstreamer,
         true},
        {"lines padded to 64 bytes, no stride named", Lines::padded64, false},
        {"lines padded to 64 bytes, their stride named", Lines::padded64, true},
        {"lines padded by 6 bytes, their stride named", Lines::padded6, true},
    };
    const std::size_t height = 24;
    cv::RNG random(34);
    for (const std::uint32_t fourcc : formats) {
        for (const std::size_t width : {std::size_t{32}, std::size_t{34}, std::size_t{38}}) {
            const std::vector<PlaneShape> shapes = shapesOf(fourcc, width, height);
            const CaptureMode mode{fourcc, static_cast<int>(width), static_cast<int>(height), 30};
            // The frame's bytes, plane by plane; any bytes are a picture in every format here.
            std::vector<std::vector<unsigned char>> planes;
            std::vector<unsigned char> packed;
            for (const PlaneShape& shape : shapes) {
                std::vector<unsigned char> plane(shape.line * shape.rows);
                random.fill(plane, cv::RNG::UNIFORM, 0, 256);
                packed.insert(packed.end(), plane.begin(), plane.end());
                planes.push_back(plane);
            }
            const std::string frame = std::string{static_cast<char>(fourcc & 0xFF), static_cast<char>((fourcc >> 8) & 0xFF),
                                                  static_cast<char>((fourcc >> 16) & 0xFF), static_cast<char>(fourcc >> 24)}
                + " " + std::to_string(width) + "x" + std::to_string(height) + ", ";
            cv::Mat expected;
            ASSERT_TRUE(toPicture(mode, packed.data(), packed.size(), static_cast<int>(shapes[0].line), expected)) << frame;
            for (const Layout& layout : layouts) {
                const std::vector<std::size_t> strides = stridesOf(layout.lines, fourcc, shapes);
                std::vector<unsigned char> bytes;
                for (std::size_t index = 0; index < shapes.size(); ++index)
                    for (std::size_t row = 0; row < shapes[index].rows; ++row) {
                        const auto line = planes[index].begin() + static_cast<std::ptrdiff_t>(row * shapes[index].line);
                        bytes.insert(bytes.end(), line, line + static_cast<std::ptrdiff_t>(shapes[index].line));
                        bytes.insert(bytes.end(), strides[index] - shapes[index].line, static_cast<unsigned char>(random.uniform(0, 256)));
                    }
                const int stride = layout.strideNamed ? static_cast<int>(strides[0]) : 0;
                cv::Mat picture;
                const bool read = toPicture(mode, bytes.data(), bytes.size(), stride, picture);
                EXPECT_TRUE(read) << frame << layout.what;
                if (read && picture.size() == expected.size())
                    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << frame << layout.what;
                else if (read)
                    ADD_FAILURE() << frame << layout.what << ": a picture of another size";
            }
            cv::Mat picture;
            EXPECT_FALSE(toPicture(mode, packed.data(), packed.size() - 1, 0, picture)) << frame << "a byte short of its lines";
            EXPECT_FALSE(toPicture(mode, packed.data(), packed.size(), static_cast<int>(shapes[0].line) - 1, picture))
                << frame << "a stride shorter than a line";
            const std::size_t padded = roundUp(shapes[0].line, 64);
            std::vector<unsigned char> cut(packed.size() * padded / shapes[0].line - padded, 0);
            EXPECT_FALSE(toPicture(mode, cut.data(), cut.size(), static_cast<int>(padded), picture))
                << frame << "lines padded to 64 bytes, their stride named, a line short";
        }
    }
}

TEST(PipeWireCamera, AChunkWithoutAStrideIsReadAtTheLinesItsBytesCanOnlyBe)
{
    // Where the node names no stride (as PipeWire 0.3's pipewiresink hands frames over), the
    // chunk's size is the only hint, and some sizes mislead: bytes after the last line that do not
    // make whole lines are no padding of the lines (sharing them out would shear the picture); a
    // size over a 4:2:0 frame's lines that gives an odd luma line is no line of luma with chroma at
    // half of it; and a padded 4:2:0 frame whose chunk ends at its last pixel, without the last
    // line's padding, is still that frame. Each is the same picture as its lines packed.
    struct Case {
        const char* what;
        std::uint32_t fourcc;
        std::size_t width;
        Lines lines;
        long extra; // bytes after the frame's last line (negative: cut from it)
    };
    const std::size_t height = 24;
    // An I420 frame's lines, a chroma line counting as half a luma line: this many bytes more make its
    // size over its lines one byte a luma line more.
    const long i420Lines = static_cast<long>(height * 3 / 2);
    const Case cases[] = {
        {"YUYV, 3 bytes after the last line", V4L2_PIX_FMT_YUYV, 32, Lines::packed, 3},
        {"YUYV, a line's worth and 3 bytes more after the last line", V4L2_PIX_FMT_YUYV, 32, Lines::packed,
         static_cast<long>(height) + 3},
        {"GREY, twice the lines and one byte after the last line", V4L2_PIX_FMT_GREY, 34, Lines::packed,
         2 * static_cast<long>(height) + 1},
        {"RGB, 27 bytes after the last line", V4L2_PIX_FMT_RGB24, 34, Lines::packed, 27},
        {"I420, its size over its lines an odd luma line", V4L2_PIX_FMT_YUV420, 32, Lines::packed, i420Lines},
        {"YV12, its size over its lines an odd luma line", V4L2_PIX_FMT_YVU420, 32, Lines::packed, 3 * i420Lines},
        {"I420 in GStreamer's lines, ending at its last pixel", V4L2_PIX_FMT_YUV420, 34, Lines::gstreamer, -3},
        {"YV12 in GStreamer's lines, ending at its last pixel", V4L2_PIX_FMT_YVU420, 38, Lines::gstreamer, -1},
        {"NV12 in GStreamer's lines, ending at its last pixel", V4L2_PIX_FMT_NV12, 34, Lines::gstreamer, -2},
        {"NV21 in GStreamer's lines, ending at its last pixel", V4L2_PIX_FMT_NV21, 38, Lines::gstreamer, -2},
    };
    cv::RNG random(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<PlaneShape> shapes = shapesOf(c.fourcc, c.width, height);
        const std::vector<std::size_t> strides = stridesOf(c.lines, c.fourcc, shapes);
        const CaptureMode mode{c.fourcc, static_cast<int>(c.width), static_cast<int>(height), 30};
        std::vector<unsigned char> packed, laidOut;
        for (std::size_t index = 0; index < shapes.size(); ++index)
            for (std::size_t row = 0; row < shapes[index].rows; ++row) {
                std::vector<unsigned char> line(shapes[index].line);
                random.fill(line, cv::RNG::UNIFORM, 0, 256);
                packed.insert(packed.end(), line.begin(), line.end());
                laidOut.insert(laidOut.end(), line.begin(), line.end());
                laidOut.insert(laidOut.end(), strides[index] - shapes[index].line, static_cast<unsigned char>(random.uniform(0, 256)));
            }
        // Padding is cut from the last line only: the frame's pixels are all there.
        ASSERT_GE(static_cast<long>(strides.back() - shapes.back().line), -c.extra);
        if (c.extra < 0)
            laidOut.resize(laidOut.size() - static_cast<std::size_t>(-c.extra));
        for (long k = 0; k < c.extra; ++k)
            laidOut.push_back(static_cast<unsigned char>(random.uniform(0, 256)));
        cv::Mat expected, picture;
        ASSERT_TRUE(toPicture(mode, packed.data(), packed.size(), static_cast<int>(shapes[0].line), expected));
        ASSERT_TRUE(toPicture(mode, laidOut.data(), laidOut.size(), 0, picture)) << "no picture";
        ASSERT_EQ(picture.size(), expected.size());
        EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << "a sheared picture";
    }
}

TEST(PipeWireCamera, AFrameInPlanesOfTheirOwnIsGatheredAtEachPlanesStride)
{
    // NV12 and I420 with each plane in a buffer of its own, lines padded to 96 bytes: the same
    // picture as from the planes one after the other.
    const int width = 64, height = 48, stride = 96;
    cv::Mat bgr(height, width, CV_8UC3);
    // Noise instead of a gradient: neighbouring bytes differ, so a line or sample read from the
    // wrong place is very unlikely to go unnoticed.
    cv::randu(bgr, 0, 255);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const unsigned char* y = i420.data;
    const unsigned char* u = y + width * height;
    const unsigned char* v = u + width * height / 4;
    const auto padded = [&](std::vector<const unsigned char*> sources, int rows, int line) {
        std::vector<unsigned char> plane(static_cast<std::size_t>(stride * rows), 0);
        for (int row = 0; row < rows; ++row)
            for (int x = 0; x < line; ++x)
                plane[static_cast<std::size_t>(row * stride + x)]
                    = sources.size() == 1 ? sources[0][row * line + x] : sources[static_cast<std::size_t>(x % 2)][row * line / 2 + x / 2];
        return plane;
    };
    const std::vector<unsigned char> luma = padded({y}, height, width);
    const std::vector<unsigned char> uPlane = padded({u}, height / 2, width / 2);
    const std::vector<unsigned char> vPlane = padded({v}, height / 2, width / 2);
    const std::vector<unsigned char> uv = padded({u, v}, height / 2, width);
    // The plane borrows the vector's bytes, so the vectors above must outlive the calls that take
    // it.
    const auto plane = [&](const std::vector<unsigned char>& bytes) { return FramePlane{bytes.data(), bytes.size(), stride}; };

    cv::Mat expected, picture;
    // The reference is the contiguous frame's picture, not bgr: subsampling noise loses far too
    // much to compare with the original, whereas the same samples must decode to exactly the same
    // picture.
    ASSERT_TRUE(toPicture({V4L2_PIX_FMT_YUV420, width, height, 30}, i420.data, i420.total(), 0, expected));
    ASSERT_TRUE(toPicture({V4L2_PIX_FMT_YUV420, width, height, 30}, {plane(luma), plane(uPlane), plane(vPlane)}, picture));
    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << "I420";
    ASSERT_TRUE(toPicture({V4L2_PIX_FMT_NV12, width, height, 30}, {plane(luma), plane(uv)}, picture));
    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << "NV12";

    EXPECT_FALSE(toPicture({V4L2_PIX_FMT_YUV420, width, height, 30}, {plane(luma), plane(uPlane)}, picture)) << "a plane missing";
    // 24 chroma lines of 64 bytes at a stride of 96 reach to byte 23 * 96 + 64 = 2272, so 100
    // bytes cannot hold them.
    EXPECT_FALSE(toPicture({V4L2_PIX_FMT_NV12, width, height, 30}, {plane(luma), FramePlane{uv.data(), 100, stride}}, picture))
        << "a short plane";
    EXPECT_FALSE(toPicture({V4L2_PIX_FMT_NV12, width, height, 30}, std::vector<FramePlane>{}, picture)) << "no plane";
}

TEST(PipeWireCamera, AFrameThatIsNotWholeIsNoPicture)
{
    // YUYV lines padded to a stride of their own are read by it; a frame shorter than its size, a
    // stride shorter than a line, or a broken MJPEG frame is no picture.
    const int width = 64, height = 48, stride = 160;
    std::vector<unsigned char> padded(static_cast<std::size_t>(stride * height), 128);
    // Luma sits in the even bytes of YUYV and rises from 16 to 63 down the picture. The chroma
    // bytes keep the fill value 128, which is neutral, so the picture is grey.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            padded[static_cast<std::size_t>(y * stride + x * 2)] = static_cast<unsigned char>(16 + y);
    const CaptureMode yuyv{kYuyv, width, height, 30};
    cv::Mat picture;
    ASSERT_TRUE(toPicture(yuyv, padded.data(), padded.size(), stride, picture));
    EXPECT_EQ(picture.size(), cv::Size(width, height));
    EXPECT_LT(picture.at<cv::Vec3b>(0, 0)[1], picture.at<cv::Vec3b>(height - 1, 0)[1]) << "lines read at their stride";

    // One stride less is 7520 bytes, exactly where the last line begins, so that line is missing
    // entirely.
    EXPECT_FALSE(toPicture(yuyv, padded.data(), padded.size() - stride, stride, picture)) << "short frame";
    // A stride of 64 is half of the 128 bytes a line needs; accepting it would make lines overlap.
    EXPECT_FALSE(toPicture(yuyv, padded.data(), padded.size(), width, picture)) << "stride shorter than a line";
    EXPECT_FALSE(toPicture(yuyv, padded.data(), 0, 0, picture)) << "empty frame";
    EXPECT_FALSE(toPicture({V4L2_PIX_FMT_NV12, width, height, 30}, padded.data(), 100, 0, picture)) << "short NV12";
    EXPECT_FALSE(toPicture({V4L2_PIX_FMT_MJPEG, width, height, 30}, padded.data(), padded.size(), 0, picture)) << "not JPEG";
    // The buffer's 7680 bytes would be enough for this format at two bytes a pixel (6144), so it
    // is the format that is refused, not the length.
    EXPECT_FALSE(toPicture({V4L2_PIX_FMT_SGRBG10, width, height, 30}, padded.data(), padded.size(), 0, picture)) << "Bayer";

    std::vector<unsigned char> grey(static_cast<std::size_t>(width * height), 77);
    // Grey frames keep a single channel and are not widened to BGR, so code that takes a picture
    // must expect both types.
    ASSERT_TRUE(toPicture({V4L2_PIX_FMT_GREY, width, height, 30}, grey.data(), grey.size(), 0, picture));
    EXPECT_EQ(picture.type(), CV_8UC1);
    EXPECT_EQ(picture.at<unsigned char>(47, 63), 77);
}

// A descriptor over bytes, as a node hands a frame over (a memfd; a dma-buf's stand-in).
class SharedMemory {
public:
    // Leaves a descriptor to a file holding exactly these bytes, or -1 if creating or fully
    // writing it failed. A constructor cannot assert, so the test checks fd() before using it.
    explicit SharedMemory(const std::vector<unsigned char>& bytes) : fd_(memfd_create("quodline-test-frame", MFD_CLOEXEC))
    {
        if (fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SharedMemory()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The object owns the descriptor; a copy would close the same number a second time.
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    // Lent, not handed over: the caller must not close it, and it is valid as long as this object
    // lives.
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(PipeWireCamera, AFrameHandedOverAsADescriptorIsReadFromItsOwnMapping)
{
    // An NV12 frame whose planes lie in one file at offsets that are not on a page boundary, each
    // with a chunk offset of its own, handed over as MemFd or DmaBuf that libpipewire left
    // unmapped, or as memory libpipewire mapped: the same picture each way.
    const int width = 64, height = 48;
    cv::Mat bgr(height, width, CV_8UC3);
    cv::randu(bgr, 0, 255);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const std::size_t luma = static_cast<std::size_t>(width * height), chroma = luma / 4;
    std::vector<unsigned char> nv12(i420.data, i420.data + luma);
    for (std::size_t i = 0; i < chroma; ++i) {
        nv12.push_back(i420.data[luma + i]);
        nv12.push_back(i420.data[luma + chroma + i]);
    }
    // Plane k at mapoffset 5000 + k * 8192, its bytes 16 bytes into its chunk.
    const std::uint32_t firstOffset = 5000, planeSpacing = 8192, chunkOffset = 16;
    std::vector<unsigned char> file(firstOffset + 2 * planeSpacing, 0);
    std::copy(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(luma), file.begin() + firstOffset + chunkOffset);
    std::copy(nv12.begin() + static_cast<std::ptrdiff_t>(luma), nv12.end(), file.begin() + firstOffset + planeSpacing + chunkOffset);
    const SharedMemory memory(file);
    ASSERT_GE(memory.fd(), 0);
    const CaptureMode mode{V4L2_PIX_FMT_NV12, width, height, 30};
    cv::Mat expected;
    ASSERT_TRUE(toPicture(mode, nv12.data(), nv12.size(), 0, expected));

    struct Case {
        const char* what;
        std::uint32_t type;
        // Whether the plane's data pointer is set, as it is when libpipewire has mapped the memory
        // itself.
        bool mappedByLibrary;
        int fd;
        bool readable;
    };
    // The row with both a descriptor and mapped memory checks that the existing mapping is used
    // and no second one made. The last two rows offer neither and must give no picture.
    const Case cases[] = {
        {"DmaBuf", SPA_DATA_DmaBuf, false, memory.fd(), true},
        {"MemFd", SPA_DATA_MemFd, false, memory.fd(), true},
        {"MemPtr", SPA_DATA_MemPtr, true, -1, true},
        {"DmaBuf mapped by libpipewire", SPA_DATA_DmaBuf, true, memory.fd(), true},
        {"DmaBuf without a descriptor", SPA_DATA_DmaBuf, false, -1, false},
        {"MemPtr without memory", SPA_DATA_MemPtr, false, -1, false},
    };
    for (const Case& c : cases) {
        // Fresh and zeroed for each case, so a data pointer set for one case cannot make the next
        // look mapped.
        spa_chunk chunks[2]{};
        spa_data planes[2]{};
        const std::size_t sizes[2] = {luma, 2 * chroma};
        for (std::uint32_t k = 0; k < 2; ++k) {
            // Counted from the start of the plane's memory, on top of mapoffset, so both offsets
            // must be applied to reach the first pixel.
            chunks[k].offset = chunkOffset;
            chunks[k].size = static_cast<std::uint32_t>(sizes[k]);
            // Both NV12 planes have lines of 64 bytes: the chroma plane has half the samples
            // across, but two bytes for each.
            chunks[k].stride = width;
            planes[k].type = c.type;
            planes[k].fd = c.fd;
            planes[k].mapoffset = firstOffset + k * planeSpacing;
            planes[k].maxsize = planeSpacing;
            planes[k].chunk = &chunks[k];
            // Points at the plane's start, not at its pixels: the chunk offset is still to be
            // added, just as for a plane mapped from its descriptor.
            if (c.mappedByLibrary)
                planes[k].data = file.data() + planes[k].mapoffset;
        }
        spa_buffer buffer{};
        buffer.n_datas = 2;
        buffer.datas = planes;
        // One entry for each plane, mapped or not, so that index k in the mappings and in the
        // buffer means the same plane. The mappings must stay alive until bufferToPicture has read
        // through them.
        const std::vector<PlaneMapping> mappings = mapPlanes(buffer);
        ASSERT_EQ(mappings.size(), 2U);
        // A mapping is made only where libpipewire left none and there is a descriptor to map;
        // otherwise the entry holds null.
        EXPECT_EQ(mappings[0].data() != nullptr, !c.mappedByLibrary && c.fd >= 0) << c.what << ": mapped here";
        cv::Mat picture;
        ASSERT_EQ(bufferToPicture(mode, buffer, mappings, picture), c.readable) << c.what;
        if (c.readable) {
            // The frame is noise, so an offset wrong by even a few bytes would show against an
            // exact match.
            EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << c.what;
        }
    }
}

} // namespace
} // namespace quodline
