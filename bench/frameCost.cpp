// What one frame of the scan loop costs, stage by stage, at three camera sizes, for a frame without
// a code and one with a QR Code in the scan region (the whole cycles sharpen every second frame's
// region, as the loop does); beside it, the decoder library's own call and
// ZBar on the same region bytes, the decode step on a decode thread alone and through the decoder's
// process, and what the capture does to each frame before the loop has it
// (YUYV conversion or MJPEG decode), on the V4L2 path and on the PipeWire camera's, from memory
// libpipewire mapped and from a DmaBuf buffer (as PipeWire's V4L2 source hands frames over).
// Everything runs on one thread, as the program does.
#include "devices/camera/OpenCVCamera.h"
#include "devices/camera/PipeWireFrames.h"
#include "scanner/decodeImage.h"
#include "scanner/decodeThread.h"
#include "scanner/decoderProcess.h"
#include "scanner/scanLoop.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"
#include "zbarReader.h"

#include <ZXing/ReadBarcode.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <spa/buffer/buffer.h>

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <streambuf>
#include <vector>

namespace quodline::bench {
namespace {

const cv::Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

class Discard final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return c; }
};

// One camera frame and the images the loop keeps for it.
struct Scene {
    cv::Mat frame;
    cv::Mat grey;
    cv::Rect regionRect;
    cv::Mat region;
    PreviewGeometry preview;
};

// A busy, code-free picture (a gradient with sensor-like noise), or the same with a QR Code a
// third of the region's height in the middle of the scan region.
Scene makeScene(const benchmark::State& state)
{
    const cv::Size size = kSizes[state.range(0)];
    cv::Mat grey(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        grey.row(y).setTo(60 + 120 * y / size.height);
    cv::Mat noise(size, CV_8UC1);
    cv::randn(noise, 0, 12);
    grey += noise;
    if (state.range(1)) {
        const int side = size.height * 2 / 9;
        const cv::Mat code = testing::renderCode(ZXing::BarcodeFormat::QRCode, "https://example.org/quodline/bench", {side, side});
        code.copyTo(grey(cv::Rect((size.width - code.cols) / 2, (size.height - code.rows) / 2, code.cols, code.rows)));
    }
    Scene scene;
    scene.frame = testing::asColourFrame(grey);
    convertToGrey(scene.frame, scene.grey);
    scene.regionRect = scanRegion(size);
    copyRegion(scene.grey, scene.regionRect, scene.region);
    scene.preview = previewGeometry(size, scene.regionRect);
    return scene;
}

// The region the loop decodes on each frame in turn: the plain one, then the sharpened one.
class Alternation {
public:
    const cv::Mat& next(const cv::Mat& region)
    {
        const bool sharpen = sharpenNext_;
        sharpenNext_ = !sharpenNext_;
        if (!sharpen)
            return region;
        sharpenRegion(region, blurred_, sharpened_);
        return sharpened_;
    }

private:
    bool sharpenNext_ = false;
    cv::Mat blurred_;
    cv::Mat sharpened_;
};

void label(benchmark::State& state)
{
    const cv::Size size = kSizes[state.range(0)];
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) + (state.range(1) ? " code" : " no code"));
}

void GreyConversion(benchmark::State& state)
{
    Scene scene = makeScene(state);
    for (auto _ : state)
        convertToGrey(scene.frame, scene.grey);
    label(state);
}

void RegionCopy(benchmark::State& state)
{
    Scene scene = makeScene(state);
    for (auto _ : state)
        copyRegion(scene.grey, scene.regionRect, scene.region);
    label(state);
}

void Preview(benchmark::State& state)
{
    Scene scene = makeScene(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(makePreview(scene.grey, scene.preview).data);
    label(state);
}

void Sharpening(benchmark::State& state)
{
    Scene scene = makeScene(state);
    cv::Mat blurred;
    cv::Mat sharpened;
    for (auto _ : state)
        sharpenRegion(scene.region, blurred, sharpened);
    label(state);
}

void DecodeImage(benchmark::State& state)
{
    Scene scene = makeScene(state);
    const quodline::ReaderOptions reader = makeReader();
    testing::SilentTone tone;
    std::ostringstream firstRead;
    decodeImage(reader, scene.region, firstRead, tone);
    if (state.range(1) && firstRead.str().empty())
        state.SkipWithError("the code does not read");
    Discard discard;
    std::ostream out(&discard);
    for (auto _ : state)
        decodeImage(reader, scene.region, out, tone);
    label(state);
}

// decodeImage on the sharpened region, as every second frame has it.
void DecodeSharpened(benchmark::State& state)
{
    Scene scene = makeScene(state);
    cv::Mat blurred;
    cv::Mat sharpened;
    sharpenRegion(scene.region, blurred, sharpened);
    const quodline::ReaderOptions reader = makeReader();
    testing::SilentTone tone;
    std::ostringstream firstRead;
    decodeImage(reader, sharpened, firstRead, tone);
    if (state.range(1) && firstRead.str().empty())
        state.SkipWithError("the code does not read sharpened");
    Discard discard;
    std::ostream out(&discard);
    for (auto _ : state)
        decodeImage(reader, sharpened, out, tone);
    label(state);
}

// The decode step as the loop runs it: the region handed to a decode thread, its answer waited
// for. On the thread alone (as on Windows, or without the decoder's process), or with the thread
// handing the region to the decoder's process (Linux): the difference between the two is what the
// process's round trip costs a frame. Timed on the wall clock, since the decode runs elsewhere.
void decodeStep(benchmark::State& state, const DecodeLimits& limits)
{
    Scene scene = makeScene(state);
    DecodeThread decoder(makeReader(), limits);
    const auto decode = [&] {
        if (!decoder.start(scene.region) || !decoder.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
            return std::optional<std::string>();
        return decoder.answer();
    };
    if (state.range(1) && !decode())
        state.SkipWithError("the code does not read");
    for (auto _ : state)
        benchmark::DoNotOptimize(decode());
    label(state);
}

void DecodeOnThread(benchmark::State& state) { decodeStep(state, DecodeLimits{}); }

void DecodeInDecoderProcess(benchmark::State& state)
{
    const auto process = std::make_shared<DecoderProcess>(QUODLINE_DECODER);
    if (process->processId() <= 0)
        state.SkipWithError("the decoder's process does not start");
    decodeStep(state, DecoderProcess::limitsFor(process));
}

// The cycle without what is not work: the 10 ms key wait, the window and the tone. Plain and
// sharpened frames take turns, so the time is the mean of the two.
void WholeCycle(benchmark::State& state)
{
    Scene scene = makeScene(state);
    const quodline::ReaderOptions reader = makeReader();
    Discard discard;
    std::ostream out(&discard);
    testing::SilentTone tone;
    Alternation alternation;
    for (auto _ : state) {
        convertToGrey(scene.frame, scene.grey);
        copyRegion(scene.grey, scene.regionRect, scene.region);
        benchmark::DoNotOptimize(makePreview(scene.grey, scene.preview).data);
        decodeImage(reader, alternation.next(scene.region), out, tone);
    }
    label(state);
}

// The camera's bytes for a scene, as the capture gets them: YUYV 4:2:2, or MJPEG at quality 80
// (a webcam's own encoder is of about that quality).
std::vector<unsigned char> cameraBytes(const Scene& scene, bool mjpeg)
{
    std::vector<unsigned char> bytes;
    if (mjpeg) {
        cv::imencode(".jpg", scene.frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 80});
        return bytes;
    }
    cv::Mat yuv;
    cv::cvtColor(scene.frame, yuv, cv::COLOR_BGR2YUV);
    bytes.resize(static_cast<std::size_t>(yuv.total()) * 2);
    for (int y = 0; y < yuv.rows; ++y)
        for (int x = 0; x + 1 < yuv.cols; x += 2) {
            const cv::Vec3b a = yuv.at<cv::Vec3b>(y, x), b = yuv.at<cv::Vec3b>(y, x + 1);
            unsigned char* out = bytes.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(yuv.cols) + static_cast<std::size_t>(x)) * 2;
            out[0] = a[0];
            out[1] = a[1];
            out[2] = b[0];
            out[3] = a[2];
        }
    return bytes;
}

// What the V4L2 path does with each frame: YUYV converted to BGR by OpenCV's capture (retrieve);
// MJPEG handed over by the capture as the frame's bytes, copied out of the driver's buffer, and
// decoded by the camera into a picture of its own.
void captureConversion(const std::vector<unsigned char>& bytes, bool mjpeg, cv::Size size, cv::Mat& frame)
{
    if (mjpeg) {
        cv::Mat handedOver;
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<unsigned char*>(bytes.data())).copyTo(handedOver);
        decodeJpegFrame(handedOver, frame);
    } else {
        cv::cvtColor(cv::Mat(size, CV_8UC2, const_cast<unsigned char*>(bytes.data())), frame, cv::COLOR_YUV2BGR_YUYV);
    }
}

// What the PipeWire camera does with each frame it takes from its node: the same conversion, or
// the MJPEG decode into a picture of its own.
void pipeWireConversion(const std::vector<unsigned char>& bytes, bool mjpeg, cv::Size size, cv::Mat& frame)
{
    const CaptureMode mode{mjpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV, size.width, size.height, 30};
    toPicture(mode, bytes.data(), bytes.size(), 0, frame);
}

// The same frame handed over as PipeWire's V4L2 source hands it to another process: a DmaBuf
// buffer (here a memfd) that the camera maps when the buffer is added, and reads between the
// dma-buf's sync calls. The buffer is made once for each benchmark's frame, as a node's buffers
// are added once.
class DmaBufFrame {
public:
    ~DmaBufFrame() { forget(); }

    // The next frame is another's: its buffer is made anew.
    void forget()
    {
        mappings_.clear();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        made_ = false;
    }

    bool read(const std::vector<unsigned char>& bytes, const CaptureMode& mode, cv::Mat& frame)
    {
        if (!made_ && !make(bytes, mode))
            return false;
        return bufferToPicture(mode, buffer_, mappings_, frame);
    }

private:
    bool make(const std::vector<unsigned char>& bytes, const CaptureMode& mode)
    {
        made_ = true;
        fd_ = memfd_create("quodline-bench-frame", MFD_CLOEXEC);
        if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        chunk_ = {0, static_cast<std::uint32_t>(bytes.size()), mode.fourcc == V4L2_PIX_FMT_MJPEG ? 0 : mode.width * 2, 0};
        plane_ = {};
        plane_.type = SPA_DATA_DmaBuf;
        plane_.flags = SPA_DATA_FLAG_READABLE;
        plane_.fd = fd_;
        plane_.maxsize = static_cast<std::uint32_t>(bytes.size());
        plane_.chunk = &chunk_;
        buffer_.n_datas = 1;
        buffer_.datas = &plane_;
        mappings_ = mapPlanes(buffer_);
        return true;
    }

    bool made_ = false;
    int fd_ = -1;
    spa_chunk chunk_{};
    spa_data plane_{};
    spa_buffer buffer_{};
    std::vector<PlaneMapping> mappings_;
};

DmaBufFrame dmaBufFrame;

void pipeWireDmaBufConversion(const std::vector<unsigned char>& bytes, bool mjpeg, cv::Size size, cv::Mat& frame)
{
    dmaBufFrame.read(bytes, {mjpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV, size.width, size.height, 30}, frame);
}

using Conversion = void (*)(const std::vector<unsigned char>&, bool, cv::Size, cv::Mat&);

void labelWithFormat(benchmark::State& state)
{
    const cv::Size size = kSizes[state.range(0)];
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) + (state.range(2) ? " MJPEG" : " YUYV")
                   + (state.range(1) ? " code" : " no code"));
}

void CaptureConversion(benchmark::State& state, Conversion captureConversion)
{
    Scene scene = makeScene(state);
    const bool mjpeg = state.range(2) != 0;
    const std::vector<unsigned char> bytes = cameraBytes(scene, mjpeg);
    dmaBufFrame.forget();
    cv::Mat frame(scene.frame.size(), CV_8UC3);
    for (auto _ : state)
        captureConversion(bytes, mjpeg, scene.frame.size(), frame);
    labelWithFormat(state);
}

// The whole cycle from the camera's bytes: the capture's conversion or decode, then the loop's work
// as in WholeCycle.
void WholeCycleFromCamera(benchmark::State& state, Conversion captureConversion)
{
    Scene scene = makeScene(state);
    const bool mjpeg = state.range(2) != 0;
    const std::vector<unsigned char> bytes = cameraBytes(scene, mjpeg);
    dmaBufFrame.forget();
    const quodline::ReaderOptions reader = makeReader();
    Discard discard;
    std::ostream out(&discard);
    testing::SilentTone tone;
    cv::Mat frame(scene.frame.size(), CV_8UC3);
    captureConversion(bytes, mjpeg, scene.frame.size(), frame);
    convertToGrey(frame, scene.grey);
    copyRegion(scene.grey, scene.regionRect, scene.region);
    std::ostringstream firstRead;
    decodeImage(reader, scene.region, firstRead, tone);
    if (state.range(1) && firstRead.str().empty())
        state.SkipWithError("the code does not read");
    Alternation alternation;
    for (auto _ : state) {
        captureConversion(bytes, mjpeg, scene.frame.size(), frame);
        convertToGrey(frame, scene.grey);
        copyRegion(scene.grey, scene.regionRect, scene.region);
        benchmark::DoNotOptimize(makePreview(scene.grey, scene.preview).data);
        decodeImage(reader, alternation.next(scene.region), out, tone);
    }
    labelWithFormat(state);
}

void LibraryReadBarcode(benchmark::State& state)
{
    Scene scene = makeScene(state);
    const quodline::ReaderOptions reader = makeReader();
    const ZXing::ImageView view(scene.region.data, scene.region.cols, scene.region.rows, ZXing::ImageFormat::Lum,
                                static_cast<int>(scene.region.step[0]));
    if (state.range(1) && !ZXing::ReadBarcode(view, reader).isValid())
        state.SkipWithError("the code does not read");
    for (auto _ : state)
        benchmark::DoNotOptimize(ZXing::ReadBarcode(view, reader));
    label(state);
}

void ZBarScan(benchmark::State& state)
{
    Scene scene = makeScene(state);
    ZBarReader zbar;
    if (state.range(1) && !zbar.read(scene.region))
        state.SkipWithError("the code does not read");
    for (auto _ : state)
        benchmark::DoNotOptimize(zbar.read(scene.region));
    label(state);
}

void everySize(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"size", "code"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
}

BENCHMARK(GreyConversion)->Apply(everySize);
BENCHMARK(RegionCopy)->Apply(everySize);
BENCHMARK(Preview)->Apply(everySize);
BENCHMARK(Sharpening)->Apply(everySize);
BENCHMARK(DecodeImage)->Apply(everySize);
BENCHMARK(DecodeSharpened)->Apply(everySize);
BENCHMARK(DecodeOnThread)->Apply(everySize)->UseRealTime();
BENCHMARK(DecodeInDecoderProcess)->Apply(everySize)->UseRealTime();
BENCHMARK(LibraryReadBarcode)->Apply(everySize);
BENCHMARK(ZBarScan)->Apply(everySize);
BENCHMARK(WholeCycle)->Apply(everySize);

void everySizeAndFormat(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"size", "code", "mjpeg"})->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(CaptureConversion, v4l2, captureConversion)->Apply(everySizeAndFormat);
BENCHMARK_CAPTURE(CaptureConversion, pipewire, pipeWireConversion)->Apply(everySizeAndFormat);
BENCHMARK_CAPTURE(CaptureConversion, pipewire_dmabuf, pipeWireDmaBufConversion)->Apply(everySizeAndFormat);
BENCHMARK_CAPTURE(WholeCycleFromCamera, v4l2, captureConversion)->Apply(everySizeAndFormat);
BENCHMARK_CAPTURE(WholeCycleFromCamera, pipewire, pipeWireConversion)->Apply(everySizeAndFormat);
BENCHMARK_CAPTURE(WholeCycleFromCamera, pipewire_dmabuf, pipeWireDmaBufConversion)->Apply(everySizeAndFormat);

} // namespace
} // namespace quodline::bench

int main(int argc, char** argv)
{
    cv::setNumThreads(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
