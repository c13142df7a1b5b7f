// A recorder of what the program does with its PipeWire stream's buffers, for end-to-end runs:
// preloaded into the program alone, it passes each pw_stream_dequeue_buffer and
// pw_stream_queue_buffer call on to libpipewire and notes the frame it concerns, by the sequence
// number the camera's node stamped in the buffer's header, so that a test can tell which of the
// node's frames the program took when, on the node's own clock (CLOCK_MONOTONIC).
//
// Set by the environment:
//   QUODLINE_STREAM_RECORD  a file that gets one line per call that moved a frame, or found none to take:
//                             took SEQUENCE MONO THREAD   a frame came out of the stream
//                             gave SEQUENCE MONO THREAD   a frame went back to the node
//                             empty - MONO THREAD         a dequeue found no frame waiting in the
//                                                         stream: the end of a cycle's dequeues
//                           THREAD is "main" for the program's own thread (the one that reads),
//                           "data" for any other (libpipewire's data thread)
#include <pipewire/stream.h>
#include <spa/buffer/meta.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void note(const char* what, const pw_buffer* buffer)
{
    static std::mutex lock;
    static std::FILE* log = [] {
        const char* path = std::getenv("QUODLINE_STREAM_RECORD");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (!log || (buffer && !buffer->buffer))
        return;
    const auto* header = buffer ? static_cast<const spa_meta_header*>(
                             spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))
                                : nullptr;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::lock_guard<std::mutex> guard(lock);
    const std::string sequence = !buffer ? "-" : header ? std::to_string(header->seq) : "-1";
    std::fprintf(log, "%s %s %lld %s\n", buffer ? what : "empty", sequence.c_str(), now.tv_sec * 1000000000LL + now.tv_nsec,
                 gettid() == getpid() ? "main" : "data");
    std::fflush(log);
}

} // namespace

extern "C" pw_buffer* pw_stream_dequeue_buffer(pw_stream* stream)
{
    static const auto real = next<pw_buffer* (*)(pw_stream*)>("pw_stream_dequeue_buffer");
    pw_buffer* buffer = real ? real(stream) : nullptr;
    note("took", buffer);
    return buffer;
}

extern "C" int pw_stream_queue_buffer(pw_stream* stream, pw_buffer* buffer)
{
    static const auto real = next<int (*)(pw_stream*, pw_buffer*)>("pw_stream_queue_buffer");
    note("gave", buffer);
    return real ? real(stream, buffer) : -1;
}
