#pragma once

#include "scanner/decodeImage.h"
#include "scanner/decodeThread.h"

#include <opencv2/core/mat.hpp>

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quodline {

// The decoder in a process of its own on Windows (quodline-decode.exe, built from
// windowsDecoderMain.cpp, beside quodline.exe), so that a decode that is given up can be stopped:
// the process is ended (TerminateProcess, waited for with a deadline) and a fresh one takes the
// next region. The region goes over in a file mapping the two share, and the request and the answer
// as length-prefixed messages on two anonymous pipes; the process reads each region with the run's
// reader options, and answers what the program itself would: nothing read, the symbol's bytes, or
// memory running out (thrown here as std::bad_alloc). Every process is in a job that ends it when
// the program ends, however the program ends, and inherits nothing but its two pipe ends.
//
// Where the decoder cannot be found or started, or ends before it has said it is ready, regions
// are decoded in the program, as on the decode thread alone. A process that ends on a region (a
// fault inside the decoder) gives nothing read for that region, and the next decode starts a fresh
// one.
class WindowsDecoderProcess {
public:
    // Starts a decoder from `decoderPath`; an empty path decodes in the program.
    explicit WindowsDecoderProcess(std::wstring decoderPath);
    // Ends the process and every one still running on a given-up decode.
    ~WindowsDecoderProcess();
    WindowsDecoderProcess(const WindowsDecoderProcess&) = delete;
    WindowsDecoderProcess& operator=(const WindowsDecoderProcess&) = delete;

    // quodline-decode.exe beside the program; empty where it is not there.
    static std::wstring findDecoder();

    // The call for the next decode, which stop() stops: starts a process where none is running
    // (the last one ended on a region, or could not be started for want of resources).
    SymbolReader prepare();
    // What the process reads in `region` (8-bit, one channel), or, without a process, what
    // readWithLibrary reads with `reader`. Blocks until the process answers or ends. A call that
    // prepare() did not give, which stop() does not stop.
    std::optional<std::string> read(const cv::Mat& region, const ReaderOptions& reader);
    // Stops the call that the last prepare() gave: where it is with the process, the process is
    // ended, so that the call returns at once with nothing read, and the next one is started;
    // where it has not reached the process yet, it returns nothing read without asking it.
    void stop();
    // The running process's id, or 0 where regions are decoded in the program or none is started.
    DWORD processId() const;

    // Limits whose decodes are this process's: prepare and stop wired to `process`.
    static DecodeLimits limitsFor(const std::shared_ptr<WindowsDecoderProcess>& process);

private:
    struct Child;
    struct Job;
    // One decode's call, as prepare() gives it: under lock_.
    struct Call {
        bool stopped = false;
        std::shared_ptr<Child> child; // while the call is with a process
    };
    std::shared_ptr<Child> startChild();
    std::optional<std::string> read(const cv::Mat& region, const ReaderOptions& reader, Call& call);

    const std::wstring decoderPath_;
    std::shared_ptr<Job> job_;       // outlives every process started in it
    mutable std::mutex lock_;
    std::shared_ptr<Child> current_; // under lock_
    bool inProgram_ = false;         // under lock_: the decoder could not be started or ended at start
    std::shared_ptr<Call> lastCall_; // under lock_: the call of the decode started last
};

// The decoder process's side: says it is ready on `answers`, then answers each region it is asked
// about on `requests`, which it finds in the file mapping whose handle the request carries, with
// what `decode` gives (std::bad_alloc thrown is answered as memory running out). Returns the
// process's exit status: 0 once the program has closed its pipe, 1 where a pipe fails.
// The process finds the two pipe ends' handles as its two arguments.
using RegionDecode = std::function<std::optional<std::string>(const cv::Mat& region)>;
int serveDecodes(HANDLE requests, HANDLE answers, const RegionDecode& decode);
// The handle an argument of the decoder's names; null where it names none.
HANDLE handleFromArgument(const char* argument);

} // namespace quodline
