#pragma once

#include "scanner/decodeImage.h"

#include <opencv2/core/mat.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quodline {

// How long the loop lets a decode run. zxing-cpp can take seconds over a region that holds no code
// (2.3's QR Code finder on a fine periodic texture: 7 s; 108 s on one tiled print), so a decode
// runs on a thread of its own while the loop goes on, and past the limit its frame is given up. The
// decoder runs in a process of its own (DecoderProcess on Linux, WindowsDecoderProcess on Windows),
// which a give-up ends; where the decoder runs in the program (where its process cannot be started)
// a given-up decode cannot be stopped and runs on to its end.
struct DecodeLimits {
    // How long the loop waits for an answer before it goes on showing the camera's frames and
    // polling keys while it waits: longer than any ordinary decode (a few ms; tens in the sanitizer
    // build on a loaded machine), so that ordinary frames keep the loop's cycle exactly.
    std::chrono::milliseconds patience{50};
    // When a decode is given up: some forty times the slowest ordinary decode in the release build
    // and ten times the sanitizer build's on two loaded cores, and short enough that a code shown
    // after such a frame reads within a second (the limit, then one ordinary decode).
    std::chrono::milliseconds limit{500};
    // How many given-up decodes may still be running; while that many run, frames are not decoded
    // (each would cost a core for up to the decoder's seconds). Eight covers a texture held in view
    // for about four seconds at one given-up decode every second frame. A decode that `stop`
    // stops leaves the count at once, so with the decoder's process the count stays far below it.
    int maxGivenUp = 8;
    // The decoder's call, run on the decode's thread; tests put scripted ones in its place.
    SymbolReader read = readWithLibrary;
    // Run on the loop's thread as each decode starts, in place of `read`: gives the call that this
    // decode makes, so that `stop` can tell it from any other (the decoder's process is started
    // here too, since a process dies with the thread that started it). Empty: `read`.
    std::function<SymbolReader()> prepare{};
    // Run on the loop's thread when a decode still running is given up: stops the call that the
    // last `prepare` gave, where it can be stopped (the decoder's process is killed, and the call
    // returns at once, or does not start). Empty: the decode runs on to its end.
    std::function<void()> stop{};
};

// One decode at a time on a thread of its own. The thread reads its own copy of the region and of
// the reader, and touches nothing of the loop's: given up, it is stopped where `limits.stop` can
// stop it, else left to finish, and its answer is never read.
class DecodeThread {
public:
    DecodeThread(const ReaderOptions& reader, const DecodeLimits& limits);
    DecodeThread(const DecodeThread&) = delete;
    DecodeThread& operator=(const DecodeThread&) = delete;
    // A decode still running is given up.
    ~DecodeThread();

    // Whether a decode can start: false while the most given-up decodes allowed still run.
    bool canStart() const;
    // Starts reading a copy of `region`; false, and nothing started, when canStart() is false or
    // no thread can be made.
    bool start(const cv::Mat& region);
    // Waits for the started decode's answer until `deadline`; true once it has answered.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // The answer of a decode that has answered: the symbol's bytes, or nothing read. What the
    // decoder threw, other than the logic errors that are frames without a read, is thrown here.
    std::optional<std::string> answer();
    // Stops the running decode through `limits.stop`, or leaves it to finish on its own; its answer
    // is never read.
    void giveUp();

private:
    struct Decode;
    ReaderOptions reader_;
    DecodeLimits limits_;
    std::shared_ptr<Decode> decode_;
    std::future<std::optional<std::string>> answer_;
    std::thread thread_;
};

// How many given-up decodes are still running, in the whole program.
int givenUpDecodesRunning();
// Waits until no given-up decode runs, or `deadline`; true if none runs.
bool waitForGivenUpDecodes(std::chrono::steady_clock::time_point deadline);

} // namespace quodline
