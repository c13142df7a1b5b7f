// The frames a PipeWire node hands over as descriptors, read as a dma-buf must be read: from a
// driver's dma-buf (support/fakeDmaBuf.cpp: read-only, shared mappings only, its sync answered as
// the kernel answers it, its bytes reaching the CPU only when a CPU read begins) and from a sealed
// memfd; and the sizes a node's formats offer at the edges of what is taken, as the server's own
// negotiation takes a step.
#include "devices/camera/PipeWireFrames.h"
#include "support/fakeDmaBuf.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quodline {
namespace {

using testing::FakeDmaBuf;

constexpr int kWidth = 128, kHeight = 96;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth * kHeight);
const CaptureMode kGrey{V4L2_PIX_FMT_GREY, kWidth, kHeight, 30};

// A grey frame whose every line differs, `seed` telling frames apart.
std::vector<unsigned char> greyFrame(int seed)
{
    std::vector<unsigned char> bytes(kFrameBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + i / kWidth * 13 + static_cast<std::size_t>(seed) * 31) % 251);
    return bytes;
}

bool samePicture(const cv::Mat& picture, const std::vector<unsigned char>& bytes)
{
    return picture.rows == kHeight && picture.cols == kWidth && picture.type() == CV_8UC1 && picture.isContinuous()
        && std::equal(bytes.begin(), bytes.end(), picture.data);
}

// One plane of a buffer, as a node describes it.
struct Plane {
    std::uint32_t type;
    int fd;
    std::uint32_t mapoffset;
    std::uint32_t maxsize;
    std::uint32_t chunkOffset = 0;
    std::uint32_t chunkSize = 0;
};

// A buffer of one or more planes that libpipewire left unmapped.
class Buffer {
public:
    explicit Buffer(const std::vector<Plane>& planes) : chunks_(planes.size()), datas_(planes.size())
    {
        for (std::size_t k = 0; k < planes.size(); ++k) {
            chunks_[k].offset = planes[k].chunkOffset;
            chunks_[k].size = planes[k].chunkSize;
            chunks_[k].stride = kWidth;
            datas_[k].type = planes[k].type;
            datas_[k].fd = planes[k].fd;
            datas_[k].mapoffset = planes[k].mapoffset;
            datas_[k].maxsize = planes[k].maxsize;
            datas_[k].chunk = &chunks_[k];
        }
        buffer_.n_datas = static_cast<std::uint32_t>(datas_.size());
        buffer_.datas = datas_.data();
    }
    const spa_buffer& get() const { return buffer_; }

private:
    std::vector<spa_chunk> chunks_;
    std::vector<spa_data> datas_;
    spa_buffer buffer_{};
};

// Where a frame fills its plane to the last byte and the plane starts off a page boundary: a
// mapping that left out the part of the page before it would end short of the frame.
const std::uint32_t kOffPage = 2 * 4096 + 1000;

TEST(PipeWireBuffers, ADmaBufFrameThatFillsItsPlaneOffAPageIsReadWholeThroughAReadOnlySharedMapping)
{
    // The driver's dma-buf refuses a mapping with write access and a private one: a reader that
    // asked for either would have no frames at all. The file ends where the frame does.
    FakeDmaBuf dmaBuf(kOffPage + kFrameBytes);
    ASSERT_GE(dmaBuf.fd(), 0);
    const std::vector<unsigned char> frame = greyFrame(1);
    dmaBuf.deviceWrite(kOffPage, frame);
    const Buffer buffer({{SPA_DATA_DmaBuf, dmaBuf.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes), 0,
                          static_cast<std::uint32_t>(kFrameBytes)}});
    const std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
    ASSERT_EQ(mappings.size(), 1U);
    ASSERT_NE(mappings[0].data(), nullptr) << "the dma-buf could not be mapped";
    cv::Mat picture;
    ASSERT_TRUE(bufferToPicture(kGrey, buffer.get(), mappings, picture));
    EXPECT_TRUE(samePicture(picture, frame));
}

TEST(PipeWireBuffers, ASealedMemFdFrameIsReadThroughASharedReadOnlyMapping)
{
    // A producer may seal its memfd against writes, as one whose frames nobody else may change:
    // a shared mapping with write access is then refused.
    const int memory = memfd_create("quodline-test-sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memory, 0);
    const std::vector<unsigned char> frame = greyFrame(2);
    ASSERT_EQ(ftruncate(memory, kOffPage + kFrameBytes), 0);
    ASSERT_EQ(pwrite(memory, frame.data(), frame.size(), kOffPage), static_cast<ssize_t>(frame.size()));
    ASSERT_EQ(fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    {
        const Buffer buffer({{SPA_DATA_MemFd, memory, kOffPage, static_cast<std::uint32_t>(kFrameBytes), 0,
                              static_cast<std::uint32_t>(kFrameBytes)}});
        const std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
        ASSERT_NE(mappings.at(0).data(), nullptr) << "the sealed memfd could not be mapped";
        cv::Mat picture;
        ASSERT_TRUE(bufferToPicture(kGrey, buffer.get(), mappings, picture));
        EXPECT_TRUE(samePicture(picture, frame));
    }
    close(memory);
}

TEST(PipeWireBuffers, APlaneIsUnmappedWithItsBuffer)
{
    // The stream renews its buffers whenever it renegotiates: each mapping goes with its buffer, or
    // every renegotiation leaks a frame's worth of mappings.
    FakeDmaBuf dmaBuf(kOffPage + kFrameBytes);
    const Buffer buffer({{SPA_DATA_DmaBuf, dmaBuf.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes), 0,
                          static_cast<std::uint32_t>(kFrameBytes)}});
    for (int renegotiation = 0; renegotiation < 3; ++renegotiation) {
        std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
        ASSERT_NE(mappings.at(0).data(), nullptr);
        mappings.reserve(8); // moved, not copied: still one mapping
        EXPECT_EQ(dmaBuf.liveMappings(), 1) << "renegotiation " << renegotiation;
    }
    EXPECT_EQ(dmaBuf.liveMappings(), 0) << "a buffer's mapping outlived it";
}

TEST(PipeWireBuffers, AChunkIsReadWithinItsPlaneOnly)
{
    // A chunk that claims more bytes than its plane holds (a node's bookkeeping gone wrong, or a
    // hostile one) is read only as far as the plane goes: here a plane one byte short of a frame,
    // which is then no whole frame, rather than a frame read past the plane's end.
    struct Case {
        const char* what;
        std::uint32_t maxsize;
        std::uint32_t chunkOffset;
        std::uint32_t chunkSize;
        bool whole;
    };
    const auto frameBytes = static_cast<std::uint32_t>(kFrameBytes);
    const Case cases[] = {
        {"the chunk fills the plane", frameBytes, 0, frameBytes, true},
        {"the chunk claims a byte more than the plane", frameBytes - 1, 0, frameBytes, false},
        {"the chunk claims far more than the plane", frameBytes - 1, 0, 4 * frameBytes, false},
        {"the chunk starts inside the plane and claims past it", frameBytes + 100, 101, frameBytes, false},
        {"the chunk starts past the plane", frameBytes, frameBytes + 1, frameBytes, false},
    };
    for (const Case& c : cases) {
        // Past the plane lie more bytes of the file, as a frame's neighbour in one allocation.
        FakeDmaBuf dmaBuf(kOffPage + 4 * kFrameBytes);
        dmaBuf.deviceWrite(kOffPage, greyFrame(3));
        dmaBuf.deviceWrite(kOffPage + kFrameBytes, greyFrame(4));
        const Buffer buffer({{SPA_DATA_DmaBuf, dmaBuf.fd(), kOffPage, c.maxsize, c.chunkOffset, c.chunkSize}});
        const std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
        cv::Mat picture;
        EXPECT_EQ(bufferToPicture(kGrey, buffer.get(), mappings, picture), c.whole) << c.what;
    }
}

TEST(PipeWireBuffers, EachDmaBufPlaneIsReadBetweenTheStartAndTheEndOfACpuRead)
{
    // On a device without cache coherence the CPU sees the frame the device wrote only once its
    // read has begun (START with READ), and the access is ended (END with READ) once the bytes
    // are read: a reader that copied first would show the frame before, and one that never ended
    // would hold the buffer from the device. Each of an NV12 frame's two planes, in buffers of its
    // own, is read so, frame after frame.
    const CaptureMode nv12{V4L2_PIX_FMT_NV12, kWidth, kHeight, 30};
    FakeDmaBuf luma(kOffPage + kFrameBytes), chroma(kOffPage + kFrameBytes / 2);
    const Buffer buffer({{SPA_DATA_DmaBuf, luma.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes), 0,
                          static_cast<std::uint32_t>(kFrameBytes)},
                         {SPA_DATA_DmaBuf, chroma.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes / 2), 0,
                          static_cast<std::uint32_t>(kFrameBytes / 2)}});
    const std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
    const std::vector<std::uint64_t> oneRead = {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
    for (int seed = 5; seed < 8; ++seed) {
        const std::vector<unsigned char> frame = greyFrame(seed);
        std::vector<unsigned char> whole = frame;
        whole.resize(kFrameBytes * 3 / 2, static_cast<unsigned char>(100 + seed));
        luma.deviceWrite(kOffPage, frame);
        chroma.deviceWrite(kOffPage, std::vector<unsigned char>(whole.begin() + kFrameBytes, whole.end()));
        cv::Mat expected, picture;
        ASSERT_TRUE(toPicture(nv12, whole.data(), whole.size(), 0, expected));
        const std::size_t before = luma.syncs().size();
        ASSERT_TRUE(bufferToPicture(nv12, buffer.get(), mappings, picture)) << "frame " << seed;
        EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << "frame " << seed << ": not the frame the device wrote";
        for (const FakeDmaBuf* plane : {&luma, &chroma}) {
            EXPECT_EQ(plane->openAccesses(), 0) << "frame " << seed << ": a CPU read was left open";
            const std::vector<std::uint64_t> syncs = plane->syncs();
            ASSERT_GE(syncs.size(), before);
            EXPECT_EQ(std::vector<std::uint64_t>(syncs.begin() + static_cast<std::ptrdiff_t>(before), syncs.end()), oneRead)
                << "frame " << seed;
        }
    }
}

TEST(PipeWireBuffers, AFrameWhoseCpuReadCannotStartIsDropped)
{
    // A start the driver fails leaves the CPU's view stale: the frame is no picture, and a plane
    // whose read had begun is ended all the same. One interrupted start is made again.
    struct Case {
        const char* what;
        int lumaError;
        int chromaError;
        bool read;
    };
    const Case cases[] = {
        {"the first plane's start fails", EIO, 0, false},
        {"the second plane's start fails", 0, ENOMEM, false},
        {"a start interrupted once", EINTR, 0, true},
    };
    const CaptureMode nv12{V4L2_PIX_FMT_NV12, kWidth, kHeight, 30};
    for (const Case& c : cases) {
        FakeDmaBuf luma(kOffPage + kFrameBytes), chroma(kOffPage + kFrameBytes / 2);
        luma.deviceWrite(kOffPage, greyFrame(9));
        const Buffer buffer({{SPA_DATA_DmaBuf, luma.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes), 0,
                              static_cast<std::uint32_t>(kFrameBytes)},
                             {SPA_DATA_DmaBuf, chroma.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes / 2), 0,
                              static_cast<std::uint32_t>(kFrameBytes / 2)}});
        const std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
        if (c.lumaError)
            luma.failNextStarts(c.lumaError);
        if (c.chromaError)
            chroma.failNextStarts(c.chromaError);
        cv::Mat picture;
        EXPECT_EQ(bufferToPicture(nv12, buffer.get(), mappings, picture), c.read) << c.what;
        for (const FakeDmaBuf* plane : {&luma, &chroma})
            EXPECT_EQ(plane->openAccesses(), 0) << c.what << ": a CPU read was left open";
    }
}

TEST(PipeWireBuffers, AFrameWhoseCpuReadCannotBeBracketedIsReadAsItIsMapped)
{
    // A sync that no kernel makes has nothing to bracket the read with: the descriptor is no
    // dma-buf (a memfd handed over as one), or the request never reaches a kernel (an emulator
    // that does not pass it on, as qemu-user 7.2 does not). The frame is read as it is mapped,
    // each plane's start and end asked for all the same; a camera whose every frame were dropped
    // would read nothing.
    struct Case {
        const char* what;
        int error;
    };
    const Case cases[] = {
        {"a descriptor that is no dma-buf", ENOTTY},
        {"a sync that never reaches a kernel", ENOSYS},
    };
    const CaptureMode nv12{V4L2_PIX_FMT_NV12, kWidth, kHeight, 30};
    const std::vector<std::uint64_t> oneRead = {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
    for (const Case& c : cases) {
        FakeDmaBuf luma(kOffPage + kFrameBytes), chroma(kOffPage + kFrameBytes / 2);
        luma.refuseSyncs(c.error);
        chroma.refuseSyncs(c.error);
        const Buffer buffer({{SPA_DATA_DmaBuf, luma.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes), 0,
                              static_cast<std::uint32_t>(kFrameBytes)},
                             {SPA_DATA_DmaBuf, chroma.fd(), kOffPage, static_cast<std::uint32_t>(kFrameBytes / 2), 0,
                              static_cast<std::uint32_t>(kFrameBytes / 2)}});
        const std::vector<PlaneMapping> mappings = mapPlanes(buffer.get());
        std::vector<unsigned char> whole = greyFrame(11);
        whole.resize(kFrameBytes * 3 / 2, 90);
        luma.deviceWrite(kOffPage, std::vector<unsigned char>(whole.begin(), whole.begin() + kFrameBytes));
        chroma.deviceWrite(kOffPage, std::vector<unsigned char>(whole.begin() + kFrameBytes, whole.end()));
        cv::Mat expected, picture;
        ASSERT_TRUE(toPicture(nv12, whole.data(), whole.size(), 0, expected));
        ASSERT_TRUE(bufferToPicture(nv12, buffer.get(), mappings, picture)) << c.what << ": the frame was dropped";
        EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << c.what << ": not the frame the device wrote";
        for (const FakeDmaBuf* plane : {&luma, &chroma})
            EXPECT_EQ(plane->syncs(), oneRead) << c.what;
    }
}

// An EnumFormat parameter of raw YUY2 at 30 fps whose sizes are the given choice.
class SizesFormat {
public:
    SizesFormat(std::uint32_t choice, const std::vector<spa_rectangle>& sizes)
    {
        spa_pod_builder_init(&builder_, space_, sizeof space_);
        spa_pod_frame object{}, sizeChoice{};
        spa_pod_builder_push_object(&builder_, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&builder_, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&builder_, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&builder_, SPA_VIDEO_FORMAT_YUY2);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_push_choice(&builder_, &sizeChoice, choice, 0);
        for (const spa_rectangle& size : sizes)
            spa_pod_builder_rectangle(&builder_, size.width, size.height);
        spa_pod_builder_pop(&builder_, &sizeChoice);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&builder_, 30, 1);
        pod_ = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder_, &object));
    }
    const spa_pod* pod() const { return pod_; }

private:
    std::uint8_t space_[1024];
    spa_pod_builder builder_{};
    const spa_pod* pod_ = nullptr;
};

std::vector<std::string> sizesOf(const std::vector<CaptureMode>& modes)
{
    std::vector<std::string> sizes;
    for (const CaptureMode& mode : modes)
        sizes.push_back(std::to_string(mode.width) + "x" + std::to_string(mode.height));
    return sizes;
}

TEST(PipeWireBuffers, TheSizesANodeOffersStopAtTheLargestSideTakenAndFollowItsStepAsTheServerDoes)
{
    // A side of up to 16384 is taken, a larger one on either side is not (a range open to any
    // size ends in sizes no camera has, whose sums overflow). A step choice's common sizes are
    // those the server's negotiation takes from it, whether or not its least size lies on the step.
    struct Case {
        const char* what;
        std::uint32_t choice;
        std::vector<spa_rectangle> sizes;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"a range up to 16384x16384: its largest end is taken", SPA_CHOICE_Range, {{640, 480}, {1, 1}, {16384, 16384}},
         {"1x1", "16384x16384", "640x480", "800x600", "1024x768", "1280x720", "1600x900", "1920x1080"}},
        {"a range up to 16385x16385: its largest end is not", SPA_CHOICE_Range, {{640, 480}, {1, 1}, {16385, 16385}},
         {"1x1", "640x480", "800x600", "1024x768", "1280x720", "1600x900", "1920x1080"}},
        {"a range to a height over 16384 and a width within", SPA_CHOICE_Range, {{640, 480}, {320, 240}, {1920, 65536}},
         {"320x240", "640x480", "800x600", "1024x768", "1280x720", "1600x900", "1920x1080"}},
        {"a range to a width over 16384 and a height within", SPA_CHOICE_Range, {{640, 480}, {320, 240}, {65536, 1080}},
         {"320x240", "640x480", "800x600", "1024x768", "1280x720", "1600x900", "1920x1080"}},
        {"a step of 8x8 from a least size off it", SPA_CHOICE_Step, {{640, 480}, {322, 242}, {1920, 1080}, {8, 8}},
         {"322x242", "1920x1080", "640x480", "800x600", "1024x768", "1280x720"}},
    };
    for (const Case& c : cases) {
        const SizesFormat format(c.choice, c.sizes);
        const std::vector<CaptureMode> modes = modesOfFormat(format.pod());
        EXPECT_EQ(sizesOf(modes), c.offered) << c.what;
        if (c.choice != SPA_CHOICE_Step)
            continue;
        // The server's own negotiation (spa_pod_filter) takes each common size offered, and
        // refuses the one left out.
        for (const auto& [size, taken] : {std::pair{spa_rectangle{640, 480}, true}, {spa_rectangle{1600, 900}, false}}) {
            const SizesFormat fixed(SPA_CHOICE_None, {size});
            std::uint8_t space[1024];
            spa_pod_builder builder{};
            spa_pod_builder_init(&builder, space, sizeof space);
            spa_pod* result = nullptr;
            EXPECT_EQ(spa_pod_filter(&builder, &result, format.pod(), fixed.pod()) >= 0, taken)
                << c.what << ": " << size.width << "x" << size.height;
        }
    }
}

} // namespace
} // namespace quodline
