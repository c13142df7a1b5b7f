// A dma-buf as a camera's driver exports one (V4L2's VIDIOC_EXPBUF of a capture buffer, as
// PipeWire's V4L2 source and libcamera hand their frames over), for a test that links this file:
// this machine has no driver to export one, and a memfd handed over in its place takes whatever a
// reader asks of it. What it emulates, of the kernel's dma-buf file (drivers/dma-buf/dma-buf.c):
//   - the descriptor is read-only (EXPBUF with O_RDONLY): a mapping with write access is refused
//     (EACCES), as the kernel refuses it on such a file;
//   - it maps shared only: a private mapping is refused with EINVAL, as dma_buf_mmap_internal does;
//   - DMA_BUF_IOCTL_SYNC answers as the kernel's: EINVAL for flags other than START or END with
//     READ, WRITE or both; a start that the driver fails (begin_cpu_access) answers its error;
//   - a device without cache coherence: what the device writes reaches the CPU's view only when a
//     CPU access starts (START with READ), so a reader that copies the bytes before it sees stale
//     ones.
// It does so by standing in for mmap, munmap and ioctl in the test's own process: calls on the
// descriptor of a FakeDmaBuf are answered here, every other call goes on to the C library.
#include "support/fakeDmaBuf.h"

#include <dlfcn.h>
#include <linux/ioctl.h> // before dma-buf.h, which uses its _IOW without including it
#include <linux/dma-buf.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>

namespace quodline::testing {

// The stand-ins' books: the dma-bufs by descriptor, and the mappings of each.
struct DmaBufCalls {
    static std::mutex& lock()
    {
        static std::mutex books;
        return books;
    }
    static std::map<int, FakeDmaBuf*>& buffers()
    {
        static std::map<int, FakeDmaBuf*> byDescriptor;
        return byDescriptor;
    }
    static std::map<void*, std::pair<FakeDmaBuf*, std::size_t>>& mappings()
    {
        static std::map<void*, std::pair<FakeDmaBuf*, std::size_t>> byAddress;
        return byAddress;
    }
    static FakeDmaBuf* find(int fd)
    {
        const auto found = buffers().find(fd);
        return found == buffers().end() ? nullptr : found->second;
    }

    // DMA_BUF_IOCTL_SYNC as the kernel answers it.
    static int sync(FakeDmaBuf& buffer, const dma_buf_sync& request)
    {
        buffer.syncs_.push_back(request.flags);
        if (buffer.refuseWith_ != 0) {
            errno = buffer.refuseWith_;
            return -1;
        }
        if ((request.flags & ~static_cast<std::uint64_t>(DMA_BUF_SYNC_VALID_FLAGS_MASK)) != 0 || (request.flags & DMA_BUF_SYNC_RW) == 0) {
            errno = EINVAL;
            return -1;
        }
        if ((request.flags & DMA_BUF_SYNC_END) != 0) {
            buffer.open_ = std::max(0, buffer.open_ - 1);
            return 0;
        }
        if (buffer.failures_ > 0) {
            --buffer.failures_;
            errno = buffer.failWith_;
            return -1;
        }
        if ((request.flags & DMA_BUF_SYNC_READ) != 0) {
            // The CPU's caches are invalidated: its view holds what the device wrote.
            std::vector<unsigned char> bytes(buffer.size_);
            if (pread(buffer.device_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())
                || pwrite(buffer.view_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
                errno = EIO;
                return -1;
            }
        }
        ++buffer.open_;
        return 0;
    }
};

namespace {

int memoryOf(std::size_t size)
{
    const int memory = memfd_create("quodline-fake-dmabuf", MFD_CLOEXEC);
    if (memory >= 0 && ftruncate(memory, static_cast<off_t>(size)) != 0) {
        close(memory);
        return -1;
    }
    return memory;
}

} // namespace

FakeDmaBuf::FakeDmaBuf(std::size_t size) : device_(memoryOf(size)), view_(memoryOf(size)), size_(size)
{
    if (device_ < 0 || view_ < 0)
        return;
    exported_ = open(("/proc/self/fd/" + std::to_string(view_)).c_str(), O_RDONLY | O_CLOEXEC);
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    if (exported_ >= 0)
        DmaBufCalls::buffers()[exported_] = this;
}

FakeDmaBuf::~FakeDmaBuf()
{
    {
        const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
        DmaBufCalls::buffers().erase(exported_);
        for (auto& [address, mapping] : DmaBufCalls::mappings())
            if (mapping.first == this)
                mapping.first = nullptr; // its pages stay until unmapped, as a dma-buf's do
    }
    for (const int fd : {exported_, view_, device_})
        if (fd >= 0)
            close(fd);
}

void FakeDmaBuf::deviceWrite(std::size_t offset, const std::vector<unsigned char>& bytes)
{
    if (pwrite(device_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        return; // the test sees the bytes missing
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    if (refuseWith_ != 0 && pwrite(view_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        return;
}

void FakeDmaBuf::refuseSyncs(int error)
{
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    refuseWith_ = error;
}

void FakeDmaBuf::failNextStarts(int error, int times)
{
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    failWith_ = error;
    failures_ = times;
}

std::vector<std::uint64_t> FakeDmaBuf::syncs() const
{
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    return syncs_;
}

int FakeDmaBuf::openAccesses() const
{
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    return open_;
}

int FakeDmaBuf::liveMappings() const
{
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    int live = 0;
    for (const auto& [address, mapping] : DmaBufCalls::mappings())
        live += mapping.first == this ? 1 : 0;
    return live;
}

} // namespace quodline::testing

using quodline::testing::DmaBufCalls;
using quodline::testing::FakeDmaBuf;

namespace {

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept
{
    static const auto real = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
    {
        const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
        if (DmaBufCalls::find(fd) && (flags & MAP_TYPE) != MAP_SHARED) {
            errno = EINVAL;
            return MAP_FAILED;
        }
    }
    void* mapped = real(address, length, protection, flags, fd, offset);
    const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
    if (mapped != MAP_FAILED)
        if (FakeDmaBuf* buffer = DmaBufCalls::find(fd))
            DmaBufCalls::mappings()[mapped] = {buffer, length};
    return mapped;
}

int munmap(void* address, std::size_t length) noexcept
{
    static const auto real = next<int (*)(void*, std::size_t)>("munmap");
    const int unmapped = real(address, length);
    if (unmapped == 0) {
        const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
        DmaBufCalls::mappings().erase(address);
    }
    return unmapped;
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == DMA_BUF_IOCTL_SYNC) {
        const std::lock_guard<std::mutex> guard(DmaBufCalls::lock());
        if (FakeDmaBuf* buffer = DmaBufCalls::find(fd))
            return DmaBufCalls::sync(*buffer, *static_cast<const dma_buf_sync*>(argument));
    }
    return real(fd, request, argument);
}

} // extern "C"
