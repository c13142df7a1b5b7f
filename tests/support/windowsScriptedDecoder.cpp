// A stand-in for quodline-decode.exe, for the Windows decoder process's tests: serves
// WindowsDecoderProcess's requests as the real decoder does, and reads every region as it does, but
// for regions whose top-left pixel is one of these marked grey levels:
//   7   never answers: a decode that runs on for minutes, as on a fine periodic texture
//   9   crashes (abort), as on a fault inside the decoder
//   11  answers that memory ran out
#include "scanner/decodeImage.h"
#include "scanner/windowsDecoderProcess.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <new>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const quodline::ReaderOptions reader = quodline::makeReader();
    return quodline::serveDecodes(quodline::handleFromArgument(argv[1]), quodline::handleFromArgument(argv[2]),
                                  [&reader](const cv::Mat& region) -> std::optional<std::string> {
                                      switch (region.at<std::uint8_t>(0, 0)) {
                                      case 7:
                                          for (;;)
                                              Sleep(INFINITE);
                                      case 9:
                                          std::abort();
                                      case 11:
                                          throw std::bad_alloc();
                                      default:
                                          return quodline::readSymbol(reader, region);
                                      }
                                  });
}
