#pragma once

#include "devices/Tone.h"

#include <ZXing/DecodeHints.h>

#include <opencv2/core/mat.hpp>

#include <ostream>

namespace quodline {

// The reader of a run: the decoding options every frame is read with. Made once at start-up.
ZXing::DecodeHints makeReader();

// One attempt to read one barcode in `region` (8-bit, one channel, borrowed for the call).
// On a read, writes the symbol's bytes exactly as it holds them and a line feed to `out`, flushes,
// then plays the confirmation tone and returns once it has ended. A region without a readable code
// writes and plays nothing.
void decodeImage(const ZXing::DecodeHints& reader, const cv::Mat& region, std::ostream& out, Tone& tone);

} // namespace quodline
