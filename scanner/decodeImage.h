#pragma once

#include "devices/sound/Tone.h"

// zxing-cpp 2.2 renamed its decoding options to ReaderOptions and deprecated the old name,
// DecodeHints, which is all that 1.4 has.
#if __has_include(<ZXing/ReaderOptions.h>)
#include <ZXing/ReaderOptions.h>
#else
#include <ZXing/DecodeHints.h>
#endif

#include <opencv2/core/mat.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quodline {

#if __has_include(<ZXing/ReaderOptions.h>)
using ReaderOptions = ZXing::ReaderOptions;
#else
using ReaderOptions = ZXing::DecodeHints;
#endif

// How a read's bytes are written. Into a pipe or a file they go exactly as the symbol holds them;
// on a terminal, the controls that a terminal would act on are shown instead (see showControls).
enum class OutputForm { exact, terminal };

// What one frame's attempt came to.
enum class ReadReport {
    nothing,      // no readable code in the region
    printed,      // a line was written and flushed, and the tone played
    outputFailed, // a code was read but its line could not be written: no tone was played
};

// The reader of a run: the decoding options every frame is read with. Made once at start-up.
ReaderOptions makeReader();

// Turns the decoder's retry on an inverted copy of a frame on or off: false where the installed
// zxing-cpp has no such retry (1.4). The run's reader has it off.
bool setInvertedRetry(ReaderOptions& reader, bool on);

// The decoder's call: the bytes of the one symbol found in `region` (8-bit, one channel), or
// nothing. The program's is the library's own, readWithLibrary; tests put scripted ones (slow,
// throwing) in its place.
using SymbolReader = std::function<std::optional<std::string>(const cv::Mat& region, const ReaderOptions&)>;
std::optional<std::string> readWithLibrary(const cv::Mat& region, const ReaderOptions& reader);

// What `read` finds in `region` (borrowed for the call). A logic error the decoder throws, of
// whatever kind, is an image without a read and is not reported anywhere; every other error
// (memory running out) propagates.
std::optional<std::string> readSymbol(const ReaderOptions& reader, const cv::Mat& region,
                                      const SymbolReader& read = readWithLibrary);

// Reports a read: writes `bytes` and a line feed to `out` and flushes; only if that worked does it
// play the confirmation tone, returning once the tone has ended.
ReadReport reportRead(const std::string& bytes, std::ostream& out, Tone& tone, OutputForm form);

// One attempt to read one barcode in `region` (8-bit, one channel, borrowed for the call).
// On a read, writes the symbol's bytes and a line feed to `out` and flushes; only if that worked
// does it play the confirmation tone, returning once the tone has ended. A region without a
// readable code writes and plays nothing.
ReadReport decodeImage(const ReaderOptions& reader, const cv::Mat& region, std::ostream& out, Tone& tone,
                       OutputForm form = OutputForm::exact);

// `bytes` with every byte that a terminal would act on written as \xHH (two upper-case hex
// digits): the C0 controls but tab, line feed and carriage return, DEL, and the C1 controls
// U+0080..U+009F in their UTF-8 form (two bytes, so two escapes). Every other byte is kept, so
// Latin-1, Shift_JIS and UTF-8 text stay readable.
std::string showControls(std::string_view bytes);

} // namespace quodline
