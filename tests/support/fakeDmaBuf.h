#pragma once

// A dma-buf as a camera's driver exports one, for the tests of the frames a PipeWire node hands
// over: fakeDmaBuf.cpp says what it emulates, and how.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quodline::testing {

class FakeDmaBuf {
public:
    // A buffer of `size` bytes, zeroed, on the device and in the CPU's view of it.
    explicit FakeDmaBuf(std::size_t size);
    ~FakeDmaBuf();
    FakeDmaBuf(const FakeDmaBuf&) = delete;
    FakeDmaBuf& operator=(const FakeDmaBuf&) = delete;

    // The descriptor a node hands over for it (spa_data.fd); -1 if it could not be made.
    int fd() const { return exported_; }
    // The device writes `bytes` at `offset`: the CPU sees them only once a CPU read begins.
    void deviceWrite(std::size_t offset, const std::vector<unsigned char>& bytes);
    // The next start of a CPU access fails with `error` (as a driver's does, e.g. EIO), `times` times.
    void failNextStarts(int error, int times = 1);
    // From now on every DMA_BUF_IOCTL_SYNC answers `error` and does nothing, as where the request
    // never reaches a kernel (an emulator that does not pass it on: ENOSYS) or the descriptor is
    // no dma-buf (ENOTTY); the device is then cache-coherent, its writes seen by the CPU at once.
    void refuseSyncs(int error);

    // What the reader did: the flags of each DMA_BUF_IOCTL_SYNC it made, in order, and how many of
    // its mappings are still mapped.
    std::vector<std::uint64_t> syncs() const;
    int liveMappings() const;
    // CPU accesses started and not yet ended.
    int openAccesses() const;

private:
    friend struct DmaBufCalls;
    int device_ = -1;   // the buffer's memory as the device writes it
    int view_ = -1;     // the CPU's view of it, written through here when a CPU read begins
    int exported_ = -1; // the view, read-only, as the driver exports it
    std::size_t size_;
    std::vector<std::uint64_t> syncs_;
    int open_ = 0;
    int failures_ = 0;
    int failWith_ = 0;
    int refuseWith_ = 0;
};

} // namespace quodline::testing
