#include "scanner/decodeImage.h"
#include "scanner/decoderProcess.h"

#include <unistd.h>

// The decoder's own process (DecoderProcess starts it): reads each region it is handed with the
// run's reader options, exactly as the program itself would.
int main()
{
    const quodline::ReaderOptions reader = quodline::makeReader();
    return quodline::serveDecodes(STDIN_FILENO, quodline::kDecoderMemoryDescriptor,
                                  [&reader](const cv::Mat& region) { return quodline::readSymbol(reader, region); });
}
