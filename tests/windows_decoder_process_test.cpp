// The decoder in its own process on Windows: the real one answers exactly what the library reads,
// and a scripted one (support/windowsScriptedDecoder.cpp) hangs, crashes or runs out of memory on
// marked regions.
#include "scanner/decodeThread.h"
#include "scanner/windowsDecoderProcess.h"
#include "support/codes.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace quodline {
namespace {

using ZXing::BarcodeFormat;
using Clock = std::chrono::steady_clock;

// Far beyond any decode of these small regions, however loaded the machine: only a hang reaches it.
constexpr std::chrono::seconds kGenerous{60};

cv::Mat regionWith(BarcodeFormat format, const std::string& text,
                   ZXing::CharacterSet encoding = ZXing::CharacterSet::Unknown)
{
    const bool linear = ZXing::BarcodeFormats(BarcodeFormat::LinearCodes).testFlag(format);
    const cv::Mat code = testing::renderCode(format, text, linear ? cv::Size(360, 90) : cv::Size(160, 160), encoding);
    return testing::placeOnWhite(code, {code.cols + 60, code.rows + 60}, {30, 30});
}

// A white region whose top-left pixel is `grey`: a mark for the scripted decoder.
cv::Mat markedRegion(std::uint8_t grey)
{
    cv::Mat region(240, 320, CV_8UC1, cv::Scalar(255));
    region.at<std::uint8_t>(0, 0) = grey;
    return region;
}

// Whether the process `id` has ended, waited for generously: one that cannot be opened is gone.
bool ended(DWORD id)
{
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr)
        return true;
    const bool gone = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
}

// One decode on a decode thread, as the loop runs it: the answer, waited for generously.
std::optional<std::string> decodeOnThread(DecodeThread& decoder, const cv::Mat& region)
{
    EXPECT_TRUE(decoder.start(region));
    EXPECT_TRUE(decoder.waitUntil(Clock::now() + kGenerous)) << "no answer";
    return decoder.answer();
}

TEST(WindowsDecoderProcess, AnswersTheBytesTheLibraryReads)
{
    const struct {
        const char* name;
        cv::Mat region;
    } cases[] = {
        {"QR Code in UTF-8", regionWith(BarcodeFormat::QRCode, "Grüße, 東京", ZXing::CharacterSet::UTF8)},
        {"QR Code in Shift_JIS", regionWith(BarcodeFormat::QRCode, "日本", ZXing::CharacterSet::Shift_JIS)},
        {"QR Code in Latin-1", regionWith(BarcodeFormat::QRCode, "café", ZXing::CharacterSet::ISO8859_1)},
        {"Code 128 with controls", regionWith(BarcodeFormat::Code128, "A\tB\x1b" "C")},
        {"EAN-13", regionWith(BarcodeFormat::EAN13, "4006381333931")},
        {"no code", markedRegion(255)},
        // Larger than the first: the shared mapping is made anew and handed over again.
        {"1280x720", testing::placeOnWhite(regionWith(BarcodeFormat::QRCode, "large region"), {1280, 720},
                                           {500, 300})},
        {"small again", regionWith(BarcodeFormat::DataMatrix, "small again")},
    };
    WindowsDecoderProcess process(QUODLINE_DECODER);
    const DWORD id = process.processId();
    ASSERT_NE(id, 0U) << "the decoder was not started";
    for (const auto& c : cases) {
        const std::optional<std::string> expected = readSymbol(makeReader(), c.region);
        EXPECT_EQ(process.read(c.region, makeReader()), expected) << c.name;
        EXPECT_EQ(c.name == std::string("no code"), !expected) << c.name << ": the library's own read";
    }
    EXPECT_EQ(process.processId(), id) << "the decoder did not answer every region";
}

// A decode that would run on for minutes is ended when it is given up: its thread leaves the
// given-up count at once, its process ends, and a fresh one reads the next region.
TEST(WindowsDecoderProcess, AHangingDecodeIsEndedAtItsGiveUpAndTheNextReads)
{
    const auto process = std::make_shared<WindowsDecoderProcess>(QUODLINE_SCRIPTED_DECODER);
    DecodeThread decoder(makeReader(), WindowsDecoderProcess::limitsFor(process));
    ASSERT_TRUE(decoder.start(markedRegion(7)));
    EXPECT_FALSE(decoder.waitUntil(Clock::now() + std::chrono::milliseconds(100)));
    const DWORD hanging = process->processId();
    ASSERT_NE(hanging, 0U);
    decoder.giveUp();
    EXPECT_TRUE(waitForGivenUpDecodes(Clock::now() + kGenerous)) << "the given-up decode ran on";
    EXPECT_TRUE(ended(hanging)) << "the hanging decoder was not ended";

    EXPECT_EQ(decodeOnThread(decoder, regionWith(BarcodeFormat::QRCode, "after the hang")), "after the hang");
    EXPECT_NE(process->processId(), 0U);
    EXPECT_NE(process->processId(), hanging);
}

// A decode given up before its thread has reached the process (a busy machine) never asks it:
// the process stays, for the next decode.
TEST(WindowsDecoderProcess, ADecodeGivenUpBeforeItAsksReadsNothingAndLeavesTheProcess)
{
    const auto process = std::make_shared<WindowsDecoderProcess>(QUODLINE_DECODER);
    const SymbolReader givenUp = process->prepare();
    const DWORD id = process->processId();
    ASSERT_NE(id, 0U);
    process->stop();
    EXPECT_EQ(givenUp(regionWith(BarcodeFormat::QRCode, "given up"), makeReader()), std::nullopt);
    EXPECT_EQ(process->processId(), id);
    EXPECT_EQ(process->prepare()(regionWith(BarcodeFormat::QRCode, "next"), makeReader()), "next");
    EXPECT_EQ(process->processId(), id);
}

// A decoder that crashes on a region reads nothing for it; the next region is read by a fresh one.
TEST(WindowsDecoderProcess, ACrashIsNothingReadAndTheNextDecodeStartsAFreshProcess)
{
    const auto process = std::make_shared<WindowsDecoderProcess>(QUODLINE_SCRIPTED_DECODER);
    DecodeThread decoder(makeReader(), WindowsDecoderProcess::limitsFor(process));
    const DWORD crashing = process->processId();
    ASSERT_NE(crashing, 0U);
    EXPECT_EQ(decodeOnThread(decoder, markedRegion(9)), std::nullopt);
    EXPECT_TRUE(ended(crashing));

    EXPECT_EQ(decodeOnThread(decoder, regionWith(BarcodeFormat::Aztec, "after the crash")), "after the crash");
    EXPECT_NE(process->processId(), 0U) << "the region was not read by a decoder process";
    EXPECT_NE(process->processId(), crashing);
}

// Memory running out in the decoder is the program's allocation failure, as in the program itself.
TEST(WindowsDecoderProcess, MemoryRunningOutInTheDecoderIsThrownAsBadAlloc)
{
    const auto process = std::make_shared<WindowsDecoderProcess>(QUODLINE_SCRIPTED_DECODER);
    DecodeThread decoder(makeReader(), WindowsDecoderProcess::limitsFor(process));
    EXPECT_THROW(decodeOnThread(decoder, markedRegion(11)), std::bad_alloc);
    EXPECT_EQ(decodeOnThread(decoder, regionWith(BarcodeFormat::QRCode, "after")), "after");
}

// Without a decoder that starts, regions are read in the program, with the same bytes.
TEST(WindowsDecoderProcess, WithoutADecoderThatStartsReadsInTheProgram)
{
    const struct {
        const char* name;
        std::wstring path;
    } cases[] = {
        {"none found", L""},
        {"missing", L"C:\\nonexistent\\quodline-decode.exe"},
        {"not a program", QUODLINE_NOT_A_PROGRAM},
        {"ends at start", QUODLINE_ENDING_DECODER},
    };
    for (const auto& c : cases) {
        const auto process = std::make_shared<WindowsDecoderProcess>(c.path);
        DecodeThread decoder(makeReader(), WindowsDecoderProcess::limitsFor(process));
        for (const char* text : {"first", "second"})
            EXPECT_EQ(decodeOnThread(decoder, regionWith(BarcodeFormat::QRCode, text)), text) << c.name;
        EXPECT_EQ(process->processId(), 0U) << c.name << ": a decoder is still being started";
    }
}

} // namespace
} // namespace quodline
