// Thousands of frames, with codes and without: the run must hold its memory steady (and, in the
// sanitizer build, end with nothing leaked and no error).
#include "scanner/scanLoop.h"
#include "support/codes.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <malloc.h>

#include <streambuf>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUODLINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUODLINE_ASAN 1
#endif
#endif

namespace quodline {
namespace {

constexpr int kFrames = 3000;

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Every third frame holds a code.
class GeneratedCamera final : public Camera {
public:
    GeneratedCamera()
        : withCode_(testing::asColourFrame(testing::placeOnWhite(
            testing::renderCode(ZXing::BarcodeFormat::QRCode, "long run", {160, 160}), {640, 480}, {240, 160}))),
          without_(480, 640, CV_8UC3, cv::Scalar::all(128))
    {
    }
    bool read(cv::Mat& frame) override
    {
        if (index_ == kFrames)
            return false;
        frame = index_++ % 3 == 0 ? withCode_ : without_;
        return true;
    }

private:
    cv::Mat withCode_;
    cv::Mat without_;
    int index_ = 0;
};

class CountingWindow final : public PreviewWindow {
public:
    explicit CountingWindow(int& shown) : shown_(shown) {}
    void show(const cv::Mat&) override { ++shown_; }
    int waitKey(int) override { return -1; }

private:
    int& shown_;
};

// Notes the heap in use at every beep, into room reserved up front.
class HeapSamplingTone final : public Tone {
public:
    HeapSamplingTone() { samples.reserve(kFrames); }
    void play(int, std::chrono::milliseconds) override { samples.push_back(heapInUse()); }
    std::vector<std::size_t> samples;
};

// Counts the lines written, keeping none of them.
class LineCounter final : public std::streambuf {
public:
    int lines = 0;

protected:
    int_type overflow(int_type c) override
    {
        if (c == '\n')
            ++lines;
        return c;
    }
};

TEST(LongRun, ThousandsOfFramesHoldMemorySteady)
{
    // One thread, as the program runs: OpenCV's worker threads would bring allocations of their own.
    cv::setNumThreads(0);
    int shown = 0;
    HeapSamplingTone tone;
    const Devices devices{
        [] { return std::make_unique<GeneratedCamera>(); },
        [&shown](const std::string&) { return std::make_unique<CountingWindow>(shown); },
        tone,
    };
    LineCounter lines;
    std::ostream out(&lines);
    std::ostringstream err;
    std::istringstream in;
    EXPECT_EQ(runScanner(devices, {out, err, in}), 1);

    EXPECT_EQ(shown, kFrames - 1);
    const std::size_t reads = (kFrames - 1) / 3;
    ASSERT_EQ(tone.samples.size(), reads);
    EXPECT_EQ(lines.lines, 7 + static_cast<int>(reads)); // the banner's seven lines, then one a read
#ifndef QUODLINE_ASAN
    // Past the first frames, whatever the loop holds is already allocated: a few bytes kept per
    // frame would show here as kilobytes.
    const std::size_t early = tone.samples[20];
    const std::size_t late = tone.samples.back();
    EXPECT_LE(late, early + 4096) << "heap grew from " << early << " to " << late << " bytes";
#endif
}

} // namespace
} // namespace quodline
