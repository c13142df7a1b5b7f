#pragma once

#include "scanner/decodeImage.h"
#include "scanner/decodeThread.h"

#include <opencv2/core/mat.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quodline {

// The decoder in a process of its own (quodline-decode, built from decoderMain.cpp), so that a
// decode that is given up can be stopped: the process is killed (SIGKILL, reaped by its PID) and
// a fresh one takes the next region. The region goes over in a memory file the two share, and the
// request and the answer as packets on a socket pair; the process reads each region with the
// run's reader options, and answers what the program itself would: nothing read, the symbol's
// bytes, or memory running out (thrown here as std::bad_alloc).
//
// Where the decoder cannot be found or started, or ends before it has said it is ready, regions
// are decoded in the program, as on the decode thread alone. A process that ends on a region (a
// fault inside the decoder) gives nothing read for that region, and the next decode starts a
// fresh one. Processes are started on the loop's thread only (prepare, stop and the constructor):
// the process dies with the thread that started it (PR_SET_PDEATHSIG), and decode threads end
// after every decode.
class DecoderProcess {
public:
    // Starts a decoder from `decoderPath`; an empty path decodes in the program.
    explicit DecoderProcess(std::string decoderPath);
    // Ends the process (its socket closed, then SIGKILL) and reaps it.
    ~DecoderProcess();
    DecoderProcess(const DecoderProcess&) = delete;
    DecoderProcess& operator=(const DecoderProcess&) = delete;

    // The installed decoder, in the libexec folder of the program's prefix, or the one beside the
    // program in the build tree; empty where neither is there.
    static std::string findDecoder();

    // The call for the next decode, which stop() stops: starts a process where none is running
    // (the last one ended on a region, or could not be started for want of resources).
    SymbolReader prepare();
    // What the process reads in `region` (8-bit, one channel), or, without a process, what
    // readWithLibrary reads with `reader`. Blocks until the process answers or ends. A call that
    // prepare() did not give, which stop() does not stop.
    std::optional<std::string> read(const cv::Mat& region, const ReaderOptions& reader);
    // Stops the call that the last prepare() gave: where it is with the process, the process is
    // killed, so that the call returns at once with nothing read, and the next one is started;
    // where it has not reached the process yet, it returns nothing read without asking it.
    void stop();
    // The running process, or -1 where regions are decoded in the program or none is started.
    pid_t processId() const;

    // Limits whose decodes are this process's: prepare and stop wired to `process`.
    static DecodeLimits limitsFor(const std::shared_ptr<DecoderProcess>& process);

private:
    struct Child;
    // One decode's call, as prepare() gives it: under lock_.
    struct Call {
        bool stopped = false;
        std::shared_ptr<Child> child; // while the call is with a process
    };
    std::shared_ptr<Child> startChild();
    std::optional<std::string> read(const cv::Mat& region, const ReaderOptions& reader, Call& call);

    const std::string decoderPath_;
    mutable std::mutex lock_;
    std::shared_ptr<Child> current_; // under lock_
    bool inProgram_ = false;         // under lock_: the decoder could not be started or ended at start
    std::shared_ptr<Call> lastCall_; // under lock_: the call of the decode started last
};

// The decoder process's side: says it is ready on `socket`, then answers each region it is asked
// about, which it finds in the shared memory file `memory`, with what `decode` gives (std::bad_alloc
// thrown is answered as memory running out). Returns the process's exit status: 0 once the program
// has closed its socket, 1 where the socket fails.
// The process finds its socket on standard input and the memory file on this descriptor.
constexpr int kDecoderMemoryDescriptor = 3;
using RegionDecode = std::function<std::optional<std::string>(const cv::Mat& region)>;
int serveDecodes(int socket, int memory, const RegionDecode& decode);

} // namespace quodline
