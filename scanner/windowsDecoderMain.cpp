#include "scanner/decodeImage.h"
#include "scanner/windowsDecoderProcess.h"

// The decoder's own process on Windows (WindowsDecoderProcess starts it, with its two pipe ends'
// handles as its arguments): reads each region it is handed with the run's reader options, exactly
// as the program itself would.
int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const quodline::ReaderOptions reader = quodline::makeReader();
    return quodline::serveDecodes(quodline::handleFromArgument(argv[1]), quodline::handleFromArgument(argv[2]),
                                  [&reader](const cv::Mat& region) { return quodline::readSymbol(reader, region); });
}
