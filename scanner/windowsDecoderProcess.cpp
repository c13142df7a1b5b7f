#include "scanner/windowsDecoderProcess.h"

#include "scanner/decoderPackets.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace quodline {

namespace {

constexpr const wchar_t* kDecoderName = L"quodline-decode.exe";
// An ended process is gone within moments; one that is not, after this, is left to the job, which
// ends it with the program, rather than hold the decode thread.
constexpr DWORD kEndLimitMs = 2000;
// No request or answer comes near this (a request is 16 bytes, an answer a code's content): a
// longer length is a broken pipe's garbage, not a message.
constexpr std::uint32_t kLongestMessage = 1U << 20;

enum class Exchange { answered, ended, notSent };
enum class Received { message, ended, failed };

// A handle, closed with its owner.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr)
    {
        if (*this)
            CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

// A view of a file mapping, unmapped with its owner.
class View {
public:
    View() = default;
    ~View() { reset(); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    bool map(HANDLE mapping, std::size_t size, DWORD access)
    {
        void* const address = MapViewOfFile(mapping, access, 0, 0, size);
        if (address == nullptr)
            return false;
        reset();
        address_ = address;
        size_ = size;
        return true;
    }
    void reset()
    {
        if (address_ != nullptr)
            UnmapViewOfFile(address_);
        address_ = nullptr;
        size_ = 0;
    }
    void* address() const { return address_; }
    std::size_t size() const { return size_; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// A process-thread attribute list, deleted with its owner.
class AttributeList {
public:
    explicit AttributeList(DWORD count)
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size); // fails, giving the size it needs
        if (size == 0)
            return;
        storage_.resize(size);
        auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (InitializeProcThreadAttributeList(list, count, 0, &size))
            list_ = list;
    }
    ~AttributeList()
    {
        if (list_ != nullptr)
            DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool outOfMemory(DWORD error)
{
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_COMMITMENT_LIMIT;
}

bool writeAll(HANDLE pipe, const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Exactly `size` bytes; false where the pipe ends or fails first.
bool readAll(HANDLE pipe, char* data, std::size_t size)
{
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, data, static_cast<DWORD>(size), &got, nullptr) || got == 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

// A message: its length (four bytes, this machine's order), then its bytes, written at once.
bool sendMessage(HANDLE pipe, const std::string& payload)
{
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string message(sizeof length, '\0');
    std::memcpy(message.data(), &length, sizeof length);
    message += payload;
    return writeAll(pipe, message.data(), message.size());
}

Received receiveMessage(HANDLE pipe, std::string& payload)
{
    std::uint32_t length = 0;
    char prefix[sizeof length];
    DWORD got = 0;
    // A pipe that ends before a message has started is ended, not failed.
    if (!ReadFile(pipe, prefix, sizeof prefix, &got, nullptr) || got == 0)
        return GetLastError() == ERROR_BROKEN_PIPE ? Received::ended : Received::failed;
    if (got < sizeof prefix && !readAll(pipe, prefix + got, sizeof prefix - got))
        return Received::failed;
    std::memcpy(&length, prefix, sizeof length);
    if (length == 0 || length > kLongestMessage)
        return Received::failed;
    payload.assign(length, '\0');
    return readAll(pipe, payload.data(), payload.size()) ? Received::message : Received::failed;
}

// A request: the region's size, then the handle of the file mapping that holds it, as the decoder's
// process knows it.
std::string requestMessage(const DecodeRequest& request, std::uint64_t mapping)
{
    std::string message(sizeof request + sizeof mapping, '\0');
    std::memcpy(message.data(), &request, sizeof request);
    std::memcpy(message.data() + sizeof request, &mapping, sizeof mapping);
    return message;
}

} // namespace

struct WindowsDecoderProcess::Job {
    Handle handle;
};

struct WindowsDecoderProcess::Child {
    Handle process;
    DWORD id = 0;
    Handle requests;        // the program's end of the requests' pipe
    Handle answers;         // the program's end of the answers' pipe
    Handle mapping;         // the program's handle of the region's file mapping
    View region;            // the program's view of it
    std::uint64_t mappingInChild = 0; // the same mapping's handle in the process
    bool ready = false;     // has said it is ready: touched by the reading thread only
    bool reading = false;   // under the owner's lock_: a read is using it
    bool stopped = false;   // under the owner's lock_: ended by stop()

    Child() = default;
    // Hands `region` to the process and takes its answer into `answer`. Blocks until it answers or
    // ends. Memory running out for the region's copy is thrown as std::bad_alloc.
    Exchange ask(const cv::Mat& region, std::string& answer);
    // Whether the mapping holds `size` bytes, made anew and handed to the process where it did not.
    Exchange makeRoom(std::size_t size);
    void end()
    {
        // A process that has ended already cannot be ended again: either way it is gone, or going.
        if (process && TerminateProcess(process.get(), 1))
            WaitForSingleObject(process.get(), kEndLimitMs);
    }
    ~Child()
    {
        if (process)
            end();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
};

Exchange WindowsDecoderProcess::Child::makeRoom(std::size_t size)
{
    if (region.size() >= size)
        return Exchange::answered;
    region.reset();
    mapping.reset();
    mappingInChild = 0;
    const auto wide = static_cast<std::uint64_t>(size);
    // Backed by the paging file: its memory is committed here, so that running out of it is an
    // error here rather than a fault on the copy.
    HANDLE const made = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                           static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide & 0xffffffffU),
                                           nullptr);
    if (made == nullptr) {
        if (outOfMemory(GetLastError()))
            throw std::bad_alloc();
        return Exchange::notSent;
    }
    mapping.reset(made);
    if (!region.map(mapping.get(), size, FILE_MAP_WRITE)) {
        if (outOfMemory(GetLastError()))
            throw std::bad_alloc();
        return Exchange::notSent;
    }
    // The process may only read it; it closes the handle it had for a smaller one.
    HANDLE theirs = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), mapping.get(), process.get(), &theirs, FILE_MAP_READ, FALSE, 0)) {
        region.reset();
        mapping.reset();
        return Exchange::notSent;
    }
    mappingInChild = reinterpret_cast<std::uintptr_t>(theirs);
    return Exchange::answered;
}

Exchange WindowsDecoderProcess::Child::ask(const cv::Mat& image, std::string& answer)
{
    if (!ready) {
        std::string hello;
        if (receiveMessage(answers.get(), hello) != Received::message || hello != std::string(1, kReady))
            return Exchange::ended;
        ready = true;
    }
    if (makeRoom(image.total()) != Exchange::answered)
        return Exchange::notSent;
    cv::Mat shared(image.size(), CV_8UC1, region.address());
    image.copyTo(shared);
    if (!sendMessage(requests.get(), requestMessage({image.rows, image.cols}, mappingInChild)))
        return Exchange::ended;
    if (receiveMessage(answers.get(), answer) != Received::message)
        return Exchange::ended;
    return Exchange::answered;
}

WindowsDecoderProcess::WindowsDecoderProcess(std::wstring decoderPath) : decoderPath_(std::move(decoderPath))
{
    const std::lock_guard<std::mutex> lock(lock_);
    if (decoderPath_.empty()) {
        inProgram_ = true;
        return;
    }
    // Every decoder is in this job, which ends them all when its last handle closes: the program's,
    // at its end, however it ends.
    auto job = std::make_shared<Job>();
    job->handle.reset(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job->handle
        || !SetInformationJobObject(job->handle.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        inProgram_ = true;
        return;
    }
    job_ = std::move(job);
    current_ = startChild();
}

WindowsDecoderProcess::~WindowsDecoderProcess() = default;

std::wstring WindowsDecoderProcess::findDecoder()
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return {};
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return {};
    const std::wstring candidate = path.substr(0, slash + 1) + kDecoderName;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {};
    return candidate;
}

std::shared_ptr<WindowsDecoderProcess::Child> WindowsDecoderProcess::startChild()
{
    // The process's ends are made inheritable, and then only they are inherited (the handle list):
    // the camera, the window and the program's own standard handles stay the program's.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto child = std::make_shared<Child>();
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return nullptr;
    const Handle theirRequests(readEnd);
    child->requests.reset(writeEnd);
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return nullptr;
    const Handle theirAnswers(writeEnd);
    child->answers.reset(readEnd);
    if (!SetHandleInformation(child->requests.get(), HANDLE_FLAG_INHERIT, 0)
        || !SetHandleInformation(child->answers.get(), HANDLE_FLAG_INHERIT, 0))
        return nullptr;

    const AttributeList attributes(1);
    HANDLE inherited[] = {theirRequests.get(), theirAnswers.get()};
    if (attributes.get() == nullptr
        || !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr))
        return nullptr;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // No standard handles at all: what the decoder's library might print goes nowhere.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = attributes.get();
    std::wstring commandLine = L"\"" + decoderPath_ + L"\" "
                               + std::to_wstring(reinterpret_cast<std::uintptr_t>(theirRequests.get())) + L" "
                               + std::to_wstring(reinterpret_cast<std::uintptr_t>(theirAnswers.get()));
    PROCESS_INFORMATION started{};
    // Suspended until it is in the job, so that it never runs outside it.
    if (!CreateProcessW(decoderPath_.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &started))
        return nullptr;
    child->process.reset(started.hProcess);
    const Handle thread(started.hThread);
    child->id = started.dwProcessId;
    if (!AssignProcessToJobObject(job_->handle.get(), child->process.get())
        || ResumeThread(thread.get()) == static_cast<DWORD>(-1))
        return nullptr; // ended with the child
    return child;
}

SymbolReader WindowsDecoderProcess::prepare()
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

std::optional<std::string> WindowsDecoderProcess::read(const cv::Mat& region, const ReaderOptions& reader)
{
    Call call;
    return read(region, reader, call);
}

std::optional<std::string> WindowsDecoderProcess::read(const cv::Mat& region, const ReaderOptions& reader, Call& call)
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
        // One that ends before it is ready, unstopped, would end so again: the program decodes.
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
        child.reset(); // ended where still running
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

void WindowsDecoderProcess::stop()
{
    const std::lock_guard<std::mutex> lock(lock_);
    if (!lastCall_)
        return;
    lastCall_->stopped = true;
    const std::shared_ptr<Child> stopped = std::move(lastCall_->child);
    lastCall_.reset();
    if (!stopped)
        return;
    // The reading thread holds it too: its pipe ends with the process, and it lets it go. A process
    // that cannot be ended has ended already.
    stopped->stopped = true;
    TerminateProcess(stopped->process.get(), 1);
    if (current_ == stopped)
        current_ = startChild();
}

DWORD WindowsDecoderProcess::processId() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return current_ ? current_->id : 0;
}

DecodeLimits WindowsDecoderProcess::limitsFor(const std::shared_ptr<WindowsDecoderProcess>& process)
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

int serveDecodes(HANDLE requests, HANDLE answers, const RegionDecode& decode)
{
    // A fault inside the decoder ends this process quietly, with no dialog to wait on.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (requests == nullptr || answers == nullptr || !sendMessage(answers, std::string(1, kReady)))
        return 1;
    Handle mapping;
    std::uint64_t mapped = 0;
    View view;
    for (;;) {
        std::string message;
        const Received received = receiveMessage(requests, message);
        if (received == Received::ended)
            return 0;
        DecodeRequest request{};
        std::uint64_t mappingHandle = 0;
        if (received != Received::message || message.size() != sizeof request + sizeof mappingHandle)
            return 1;
        std::memcpy(&request, message.data(), sizeof request);
        std::memcpy(&mappingHandle, message.data() + sizeof request, sizeof mappingHandle);
        if (request.rows <= 0 || request.cols <= 0 || mappingHandle == 0)
            return 1;
        if (mappingHandle != mapped) {
            view.reset();
            mapping.reset(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(mappingHandle)));
            mapped = mappingHandle;
        }
        const std::size_t needed = static_cast<std::size_t>(request.rows) * static_cast<std::size_t>(request.cols);
        std::string answer(1, kOutOfMemory);
        try {
            if (view.size() >= needed || view.map(mapping.get(), needed, FILE_MAP_READ)) {
                // Read only: the decoder does not write to the picture it reads.
                const cv::Mat region(request.rows, request.cols, CV_8UC1, view.address());
                const std::optional<std::string> bytes = decode(region);
                answer = bytes ? kBytes + *bytes : std::string(1, kNothing);
            }
        } catch (const std::bad_alloc&) {
            answer.assign(1, kOutOfMemory);
        }
        if (!sendMessage(answers, answer))
            return 1;
    }
}

HANDLE handleFromArgument(const char* argument)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argument, &end, 10);
    if (end == argument || *end != '\0' || value == 0)
        return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

} // namespace quodline
