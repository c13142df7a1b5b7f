#include "scanner/scanLoop.h"

#include "scanner/decodeImage.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <string>

namespace quodline {

namespace {

constexpr const char* kBanner = "Quodline for Webcams\n\n"
                                "Published by the Quodline developers\n"
                                "No web site yet; README.md in the source tree tells more\n"
                                "\nPress ESC in the webcam window to terminate this application.\n\n";
constexpr const char* kWindowTitle = "Quodline";
constexpr const char* kFrameIsNull = "ERROR: frame is null...\n";
constexpr const char* kAllocating = "ERROR: allocating image\n";
constexpr const char* kNoWindow = "ERROR: cannot open the preview window\n";
constexpr const char* kWriting = "ERROR: writing standard output\n";

constexpr int kNoCameraStatus = 1;
constexpr int kAllocationStatus = -1;
constexpr int kLostFrameStatus = 1;
constexpr int kNoWindowStatus = 1;
constexpr int kWritingStatus = 1;
constexpr int kEscStatus = 0;

constexpr int kKeyWaitMilliseconds = 10;
constexpr int kEscKey = 27;

// The preview is four fifths of the frame. Each value is scaled on its own in single precision and
// truncated, so the outline may sit a pixel off the exactly scaled region.
int toPreview(int value) { return static_cast<int>(static_cast<float>(value) * 0.8f); }

bool createImage(cv::Mat& image, cv::Size size)
{
    try {
        image.create(size, CV_8UC1);
        return true;
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Every error exit names its cause on standard error and waits for the user to acknowledge it, so
// the message stays on screen when the console was opened just for this program.
int failAfterKey(const Console& console, const char* message, int status)
{
    console.err << message << std::flush;
    console.in.get();
    return status;
}

} // namespace

cv::Rect scanRegion(cv::Size frame)
{
    const int width = (2 * frame.width) / 3;
    const int height = (2 * frame.height) / 3;
    return {(frame.width - width) / 2, (frame.height - height) / 2, width, height};
}

PreviewGeometry previewGeometry(cv::Size frame, cv::Rect region)
{
    return {{toPreview(frame.width), toPreview(frame.height)},
            {toPreview(region.x), toPreview(region.y), toPreview(region.width), toPreview(region.height)}};
}

// The RGB-to-grey weights (code 7) on the frame exactly as the camera delivers it: with OpenCV's
// blue-first frames the red and blue weights trade places. This is the scanner's grey, deliberately.
void convertToGrey(const cv::Mat& frame, cv::Mat& grey)
{
    switch (frame.channels()) {
    case 1:
        frame.copyTo(grey);
        break;
    case 4:
        cv::cvtColor(frame, grey, cv::COLOR_RGBA2GRAY);
        break;
    default:
        cv::cvtColor(frame, grey, cv::COLOR_RGB2GRAY);
        break;
    }
}

void copyRegion(const cv::Mat& grey, cv::Rect region, cv::Mat& regionImage) { grey(region).copyTo(regionImage); }

void sharpenRegion(const cv::Mat& region, cv::Mat& blurred, cv::Mat& sharpened)
{
    cv::GaussianBlur(region, blurred, cv::Size(11, 11), 10, 10, cv::BORDER_REFLECT_101);
    // Computed in floating point and saturated, so exactly 5 x region - 4 x blurred clipped to 0..255.
    cv::addWeighted(region, 5, blurred, -4, 0, sharpened);
}

cv::Mat makePreview(const cv::Mat& grey, const PreviewGeometry& geometry)
{
    cv::Mat preview(geometry.size, grey.type());
    cv::resize(grey, preview, geometry.size, 0, 0, cv::INTER_LINEAR);
    const cv::Rect& outline = geometry.outline;
    // cv::Rect's far edge is exclusive; the outline's far lines are drawn too.
    cv::rectangle(preview, cv::Rect(outline.x, outline.y, outline.width + 1, outline.height + 1), cv::Scalar(0));
    return preview;
}

int runScanner(const Devices& devices, const Console& console, const DecodeLimits& limits)
{
    // Output that cannot be written is said at once, before a camera is opened for nothing.
    if (!(console.out << kBanner << std::flush))
        return failAfterKey(console, kWriting, kWritingStatus);
    const ReaderOptions reader = makeReader();
    const std::unique_ptr<Camera> camera = devices.openCamera();

    // The first frame only sizes the images; it is neither shown nor decoded.
    cv::Mat frame;
    if (!camera->read(frame))
        return failAfterKey(console, kFrameIsNull, kNoCameraStatus);

    const cv::Size frameSize = frame.size();
    const cv::Rect region = scanRegion(frameSize);
    cv::Mat grey;
    cv::Mat regionImage;
    cv::Mat blurredRegion;
    cv::Mat sharpenedRegion;
    if (!createImage(grey, frameSize) || region.empty() || !createImage(regionImage, region.size())
        || !createImage(blurredRegion, region.size()) || !createImage(sharpenedRegion, region.size()))
        return failAfterKey(console, kAllocating, kAllocationStatus);

    // A frame of another size than the first would no longer fit the images: it ends the run like a
    // camera that stopped.
    const auto readSameSizeFrame = [&] { return camera->read(frame) && frame.size() == frameSize; };

    const std::unique_ptr<PreviewWindow> window = devices.openWindow(kWindowTitle);
    if (!window)
        return failAfterKey(console, kNoWindow, kNoWindowStatus);
    if (!readSameSizeFrame())
        return failAfterKey(console, kFrameIsNull, kLostFrameStatus);
    const PreviewGeometry preview = previewGeometry(frameSize, region);
    const auto escPressed = [&] { return (window->waitKey(kKeyWaitMilliseconds) & 0xFF) == kEscKey; };

    DecodeThread decoder(reader, limits);
    // Whether the frame in hand was read, and shown, while the last decode ran: it is decoded next.
    bool frameShown = false;
    // Decodes `decoded`, and reports its read; gives an exit status where the run ends meanwhile.
    const auto decodeRegion = [&](const cv::Mat& decoded) -> std::optional<int> {
        const auto started = std::chrono::steady_clock::now();
        if (!decoder.start(decoded))
            return std::nullopt;
        if (!decoder.waitUntil(started + limits.patience)) {
            // The decode holds the loop no longer: the camera's frames are shown and keys polled
            // until it answers or is given up.
            do {
                if (escPressed())
                    return kEscStatus;
                if (!readSameSizeFrame())
                    return failAfterKey(console, kFrameIsNull, kLostFrameStatus);
                convertToGrey(frame, grey);
                window->show(makePreview(grey, preview));
                frameShown = true;
            } while (!decoder.waitUntil(std::chrono::steady_clock::now())
                     && std::chrono::steady_clock::now() < started + limits.limit);
            if (!decoder.waitUntil(std::chrono::steady_clock::now())) {
                decoder.giveUp();
                return std::nullopt;
            }
        }
        const std::optional<std::string> bytes = decoder.answer();
        if (bytes && reportRead(*bytes, console.out, devices.tone, console.outForm) == ReadReport::outputFailed)
            return failAfterKey(console, kWriting, kWritingStatus);
        return std::nullopt;
    };

    // Plain and sharpened regions take turns, the plain one first. Sharpening reads codes that are
    // out of focus, as near a fixed-focus webcam's lens, which the plain region does not; the plain
    // region reads some that sharpening loses (docs/performance.md). Taking turns reads both kinds,
    // for the pass's cost on half the frames.
    bool sharpenThisFrame = false;
    for (;;) {
        if (!frameShown) {
            convertToGrey(frame, grey);
            window->show(makePreview(grey, preview));
        }
        copyRegion(grey, region, regionImage);
        frameShown = false;
        // While the most given-up decodes allowed still run, frames are shown but not decoded.
        if (decoder.canStart()) {
            if (sharpenThisFrame)
                sharpenRegion(regionImage, blurredRegion, sharpenedRegion);
            const cv::Mat& decoded = sharpenThisFrame ? sharpenedRegion : regionImage;
            sharpenThisFrame = !sharpenThisFrame;
            // Memory running out inside the decoder, or for its copy of the region, is the run's
            // allocation failure.
            try {
                if (const std::optional<int> status = decodeRegion(decoded))
                    return *status;
            } catch (const std::bad_alloc&) {
                return failAfterKey(console, kAllocating, kAllocationStatus);
            }
        }
        if (escPressed())
            return kEscStatus;
        if (!frameShown && !readSameSizeFrame())
            return failAfterKey(console, kFrameIsNull, kLostFrameStatus);
    }
}

void exitProgram(int status)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A given-up decode may be inside the decoder's static tables, which exit would destroy.
    if (givenUpDecodesRunning() > 0)
        std::_Exit(status);
    std::exit(status);
}

} // namespace quodline
