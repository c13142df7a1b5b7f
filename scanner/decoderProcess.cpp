#include "scanner/decoderProcess.h"

#include "scanner/decoderPackets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <utility>

namespace quodline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDecoderName = "quodline-decode";
// A killed process is gone within moments; one that is not, after this, stays a zombie until the
// program ends rather than hold the decode thread.
constexpr std::chrono::seconds kReapLimit{2};
constexpr std::chrono::milliseconds kReapPoll{1};

enum class Exchange { answered, ended, notSent };

// An open file descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A shared mapping of a memory file, unmapped with its owner; remapped larger as regions grow.
class Mapping {
public:
    Mapping() = default;
    ~Mapping() { unmap(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool map(int fd, std::size_t size, int protection)
    {
        void* const address = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED)
            return false;
        unmap();
        address_ = address;
        size_ = size;
        return true;
    }
    void* address() const { return address_; }
    std::size_t size() const { return size_; }

private:
    void unmap()
    {
        if (address_ != MAP_FAILED)
            munmap(address_, size_);
        address_ = MAP_FAILED;
        size_ = 0;
    }
    void* address_ = MAP_FAILED;
    std::size_t size_ = 0;
};

std::string directoryOfThisProgram()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.find_last_of('/'));
}

// Ended or not, the process is SIGKILLed and then gone within moments: waits up to `limit` for that.
void reapWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR) || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(kReapPoll);
    }
}

bool sendPacket(int socket, const void* data, std::size_t size)
{
    for (;;) {
        const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent == static_cast<ssize_t>(size);
    }
}

// One whole packet; nothing once the socket has ended (no empty packet is ever sent) or failed.
std::optional<std::string> receivePacket(int socket)
{
    for (;;) {
        // Its length, peeked at through a byte of it (qemu-user refuses a null buffer).
        char first = 0;
        const ssize_t length = recv(socket, &first, 1, MSG_PEEK | MSG_TRUNC);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return std::nullopt;
        std::string packet(static_cast<std::size_t>(length), '\0');
        const ssize_t received = recv(socket, packet.data(), packet.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received != length)
            return std::nullopt;
        return packet;
    }
}

} // namespace

struct DecoderProcess::Child {
    pid_t pid = -1;
    Descriptor socket;
    Descriptor memory;
    Mapping region;     // the program's side of the memory file
    bool ready = false; // has said it is ready: touched by the reading thread only
    bool reading = false; // under the owner's lock_: a read is using it
    bool stopped = false; // under the owner's lock_: killed by stop()

    Child(int socketEnd, int memoryFile) : socket(socketEnd), memory(memoryFile) {}
    // Hands `region` to the process and takes its answer into `answer`. Blocks until it answers or
    // ends. Memory running out for the region's copy is thrown as std::bad_alloc.
    Exchange ask(const cv::Mat& region, std::string& answer);
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            reapWithin(pid, kReapLimit);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
};

Exchange DecoderProcess::Child::ask(const cv::Mat& image, std::string& answer)
{
    if (!ready) {
        const std::optional<std::string> hello = receivePacket(socket.get());
        if (!hello || *hello != std::string(1, kReady))
            return Exchange::ended;
        ready = true;
    }
    const std::size_t needed = image.total();
    if (region.size() < needed) {
        // The pages are taken now, so that memory running out is an error here rather than a
        // fault on the copy below.
        if (ftruncate(memory.get(), static_cast<off_t>(needed)) != 0)
            return Exchange::notSent;
        if (fallocate(memory.get(), 0, 0, static_cast<off_t>(needed)) != 0 && (errno == ENOMEM || errno == ENOSPC))
            throw std::bad_alloc();
        if (!region.map(memory.get(), needed, PROT_READ | PROT_WRITE)) {
            if (errno == ENOMEM)
                throw std::bad_alloc();
            return Exchange::notSent;
        }
    }
    cv::Mat shared(image.size(), CV_8UC1, region.address());
    image.copyTo(shared);
    const DecodeRequest request{image.rows, image.cols};
    if (!sendPacket(socket.get(), &request, sizeof request))
        return Exchange::ended;
    std::optional<std::string> packet = receivePacket(socket.get());
    if (!packet)
        return Exchange::ended;
    answer = std::move(*packet);
    return Exchange::answered;
}

DecoderProcess::DecoderProcess(std::string decoderPath) : decoderPath_(std::move(decoderPath))
{
    const std::lock_guard<std::mutex> lock(lock_);
    if (decoderPath_.empty())
        inProgram_ = true;
    else
        current_ = startChild();
}

DecoderProcess::~DecoderProcess() = default;

std::string DecoderProcess::findDecoder()
{
    const std::string here = directoryOfThisProgram();
    if (here.empty())
        return {};
    for (const std::string& candidate :
         {here + "/" QUODLINE_DECODER_FROM_BINDIR "/" + kDecoderName, here + "/" + kDecoderName}) {
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::shared_ptr<DecoderProcess::Child> DecoderProcess::startChild()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    const Descriptor theirs(ends[1]);
    auto child = std::make_shared<Child>(ends[0], memfd_create("quodline-region", MFD_CLOEXEC));
    const Descriptor devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (child->memory.get() < 0 || devNull.get() < 0)
        return nullptr;
    const int memory = child->memory.get();
    const pid_t parent = getpid();
    char* const argv[] = {const_cast<char*>(decoderPath_.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the program has threads. The decoder
        // dies with the thread that started it, the loop's, even one killed by SIGKILL; one whose
        // parent had already gone before that was set ends at once.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        if (dup2(theirs.get(), STDIN_FILENO) < 0 || dup2(devNull.get(), STDOUT_FILENO) < 0
            || dup2(devNull.get(), STDERR_FILENO) < 0 || dup2(memory, kDecoderMemoryDescriptor) < 0)
            _exit(127);
        // Whatever else the program holds open (camera, display, the player's socket) is not the
        // decoder's; what fails to close here only stays open longer.
        close_range(kDecoderMemoryDescriptor + 1, ~0U, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0)
        return nullptr;
    child->pid = pid;
    return child;
}

SymbolReader DecoderProcess::prepare()
{
    auto call = std::make_shared<Call>();
    {
        const std::lock_guard<std::mutex> lock(lock_);
        if (!current_ && !inProgram_)
            current_ = startChild();
        lastCall_ = call;
    }
    return [this, call](const cv::Mat& region, const ReaderOptions& reader) { return read(region, reader, *call); };
}

std::optional<std::string> DecoderProcess::read(const cv::Mat& region, const ReaderOptions& reader)
{
    Call call;
    return read(region, reader, call);
}

std::optional<std::string> DecoderProcess::read(const cv::Mat& region, const ReaderOptions& reader, Call& call)
{
    std::shared_ptr<Child> child;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        if (call.stopped)
            return std::nullopt; // given up before it came this far
        if (current_ && !current_->reading && region.type() == CV_8UC1 && !region.empty()) {
            child = current_;
            child->reading = true;
            call.child = child;
        }
    }
    if (!child)
        return readWithLibrary(region, reader);

    std::string answer;
    Exchange outcome = Exchange::notSent;
    // What is left of a process that has failed the exchange is ended with it, here.
    const auto finish = [&](bool answered) {
        const std::lock_guard<std::mutex> lock(lock_);
        child->reading = false;
        call.child.reset();
        if (answered)
            return false;
        if (current_ == child)
            current_.reset();
        // One that ends before it is ready, unkilled, would end so again: the program decodes.
        const bool endedAtStart = outcome == Exchange::ended && !child->ready && !child->stopped;
        if (endedAtStart)
            inProgram_ = true;
        return endedAtStart;
    };
    try {
        outcome = child->ask(region, answer);
    } catch (...) {
        finish(false);
        throw;
    }
    const bool answered = outcome == Exchange::answered && !answer.empty()
                          && (answer[0] == kNothing || answer[0] == kBytes || answer[0] == kOutOfMemory);
    const bool endedAtStart = finish(answered);
    if (!answered) {
        child.reset(); // killed where still running, and reaped
        // A region the process could not be handed, or one whose process never came up, is read
        // here; one it ended on, or was stopped on, has nothing read.
        if (endedAtStart || outcome == Exchange::notSent)
            return readWithLibrary(region, reader);
        return std::nullopt;
    }
    if (answer[0] == kOutOfMemory)
        throw std::bad_alloc();
    if (answer[0] == kNothing)
        return std::nullopt;
    return answer.substr(1);
}

void DecoderProcess::stop()
{
    std::shared_ptr<Child> stopped;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!lastCall_)
        return;
    lastCall_->stopped = true;
    stopped = std::move(lastCall_->child);
    lastCall_.reset();
    if (!stopped)
        return;
    // The reading thread holds it too, and reaps it once its socket has ended.
    stopped->stopped = true;
    kill(stopped->pid, SIGKILL);
    if (current_ == stopped)
        current_ = startChild();
}

pid_t DecoderProcess::processId() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return current_ ? current_->pid : -1;
}

DecodeLimits DecoderProcess::limitsFor(const std::shared_ptr<DecoderProcess>& process)
{
    DecodeLimits limits;
    limits.prepare = [process]() -> SymbolReader {
        // The call keeps the process, which may outlive the run while a given-up decode ends.
        return [process, read = process->prepare()](const cv::Mat& region, const ReaderOptions& reader) {
            return read(region, reader);
        };
    };
    limits.stop = [process] { process->stop(); };
    return limits;
}

int serveDecodes(int socket, int memory, const RegionDecode& decode)
{
    if (!sendPacket(socket, &kReady, 1))
        return 1;
    Mapping mapping;
    for (;;) {
        DecodeRequest request{};
        const ssize_t received = recv(socket, &request, sizeof request, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received == 0)
            return 0;
        if (received != static_cast<ssize_t>(sizeof request) || request.rows <= 0 || request.cols <= 0)
            return 1;
        const std::size_t needed = static_cast<std::size_t>(request.rows) * static_cast<std::size_t>(request.cols);
        std::string answer(1, kOutOfMemory);
        try {
            if (mapping.size() >= needed || mapping.map(memory, needed, PROT_READ)) {
                // Read only: the decoder does not write to the picture it reads.
                const cv::Mat region(request.rows, request.cols, CV_8UC1, mapping.address());
                const std::optional<std::string> bytes = decode(region);
                answer = bytes ? kBytes + *bytes : std::string(1, kNothing);
            }
        } catch (const std::bad_alloc&) {
            answer.assign(1, kOutOfMemory);
        }
        if (!sendPacket(socket, answer.data(), answer.size()))
            return 1;
    }
}

} // namespace quodline
