#include "devices/camera/PipeWireCamera.h"

#include "devices/camera/PipeWireFrames.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>
#include <spa/utils/json.h>

// libpipewire's calls on its objects (pw_core_sync, pw_loop_iterate and the like) are macros that
// expand to GNU statement expressions, which clang names under -Wpedantic in the caller's code.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quodline {

namespace {

using Clock = std::chrono::steady_clock;

// PipeWire logs through the program's own log, which says nothing: standard error holds only the
// program's lines, whatever PIPEWIRE_DEBUG says.
void discard(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void discardList(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void discardTopic(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, ...) {}
void discardTopicList(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, va_list) {}
void silenceTopic(void*, spa_log_topic* topic)
{
    topic->level = SPA_LOG_LEVEL_NONE;
    topic->has_custom_level = true;
}

void silencePipeWire()
{
    static spa_log_methods methods = [] {
        spa_log_methods all{};
        all.version = SPA_VERSION_LOG_METHODS;
        all.log = discard;
        all.logv = discardList;
        all.logt = discardTopic;
        all.logtv = discardTopicList;
        all.topic_init = silenceTopic;
        return all;
    }();
    static spa_log silent = [] {
        spa_log log{};
        log.iface.type = SPA_TYPE_INTERFACE_Log;
        log.iface.version = SPA_VERSION_LOG;
        log.iface.cb.funcs = &methods;
        log.level = SPA_LOG_LEVEL_NONE;
        return log;
    }();
    pw_log_set(&silent);
    pw_log_set_level(SPA_LOG_LEVEL_NONE);
}

// One turn of the loop: what has come in within `timeoutMilliseconds` is handled. (pw_loop_iterate
// is a macro whose expansion compares a signed with an unsigned version number.)
int iterate(pw_loop* loop, int timeoutMilliseconds)
{
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
    return pw_loop_iterate(loop, timeoutMilliseconds);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

const char* lookup(const spa_dict* props, const char* key)
{
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? value : "";
}

} // namespace

std::vector<VideoSource> firstCameraOrder(const std::vector<VideoSource>& sources, const std::string& defaultName)
{
    std::vector<VideoSource> order;
    for (const VideoSource& source : sources)
        if (!defaultName.empty() && source.name == defaultName)
            order.push_back(source);
    std::vector<VideoSource> cameras;
    for (const VideoSource& source : sources)
        if (source.role == "Camera" && (defaultName.empty() || source.name != defaultName))
            cameras.push_back(source);
    std::stable_sort(cameras.begin(), cameras.end(), [](const VideoSource& a, const VideoSource& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.serial < b.serial;
    });
    order.insert(order.end(), cameras.begin(), cameras.end());
    return order;
}

std::string defaultSourceName(const char* value)
{
    if (!value)
        return {};
    spa_json whole{}, object{};
    spa_json_init(&whole, value, std::strlen(value));
    if (spa_json_enter_object(&whole, &object) <= 0)
        return {};
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        }
        const char* skipped = nullptr;
        if (spa_json_next(&object, &skipped) <= 0)
            break;
    }
    return {};
}

// The connection to the server, the camera's stream and what the server has said. Everything
// PipeWire calls back lands here, on the thread that iterates the loop, but the frames' arrival
// (keepNewest), which comes on libpipewire's data thread.
struct PipeWireCamera::Session {
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_metadata* metadata = nullptr;
    pw_node* node = nullptr; // the node whose modes are being listed
    pw_port* port = nullptr; // or its output port, for a node that lists none itself
    pw_stream* stream = nullptr;
    spa_hook coreListener{}, registryListener{}, metadataListener{}, nodeListener{}, portListener{}, streamListener{};
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
    pw_metadata_events metadataEvents{};
    pw_node_events nodeEvents{};
    pw_port_events portEvents{};
    pw_stream_events streamEvents{};

    bool failed = false; // the server or the camera has gone: nothing more comes
    int awaitedSequence = -1;
    bool answered = false;
    std::vector<VideoSource> sources;
    std::multimap<std::uint32_t, std::uint32_t> outputPorts; // node id to the ids of its output ports
    std::optional<std::uint32_t> defaultMetadataId;
    std::string defaultName;
    std::vector<CaptureMode> offered;
    int formatsListed = 0; // EnumFormat parameters, whether or not they offer a picture
    std::optional<std::uint32_t> cameraId;
    std::optional<CaptureMode> streaming;
    std::map<const pw_buffer*, std::vector<PlaneMapping>> mappings; // the planes mapped here, by buffer
    spa_source* arrival = nullptr; // signalled by the data thread when a frame waits, to wake a read
    // The stream's queues are taken by both threads (the data thread dequeues every frame as it
    // arrives, the reading thread gives back the one it read), one at a time.
    std::mutex queues;
    pw_buffer* waiting = nullptr;  // the newest frame arrived and not yet read; under `queues`
    std::uint64_t lastReadPts = 0; // the capture time of the last frame read, where the node stamps one; under `queues`

    Session()
    {
        // Before pw_init, which otherwise loads a log of its own that PIPEWIRE_DEBUG opens up.
        silencePipeWire();
        pw_init(nullptr, nullptr);
        silencePipeWire();
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.done = [](void* data, std::uint32_t id, int sequence) {
            auto* self = static_cast<Session*>(data);
            if (id == PW_ID_CORE && sequence == self->awaitedSequence)
                self->answered = true;
        };
        coreEvents.error = [](void* data, std::uint32_t id, int, int, const char*) {
            // An error on the connection itself (the server went away) ends everything; one about
            // another object (a node that went as it was being asked) only that question.
            if (id == PW_ID_CORE)
                static_cast<Session*>(data)->failed = true;
        };
        registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                   const spa_dict* props) {
            auto* self = static_cast<Session*>(data);
            if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0
                && std::strcmp(lookup(props, PW_KEY_MEDIA_CLASS), "Video/Source") == 0) {
                VideoSource source;
                source.id = id;
                source.serial = std::strtoull(lookup(props, PW_KEY_OBJECT_SERIAL), nullptr, 10);
                source.name = lookup(props, PW_KEY_NODE_NAME);
                source.role = lookup(props, PW_KEY_MEDIA_ROLE);
                source.priority = std::atoi(lookup(props, PW_KEY_PRIORITY_SESSION));
                self->sources.push_back(source);
            } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0
                       && std::strcmp(lookup(props, PW_KEY_PORT_DIRECTION), "out") == 0 && *lookup(props, PW_KEY_NODE_ID)) {
                self->outputPorts.emplace(static_cast<std::uint32_t>(std::strtoul(lookup(props, PW_KEY_NODE_ID), nullptr, 10)), id);
            } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0
                       && std::strcmp(lookup(props, "metadata.name"), "default") == 0) {
                self->defaultMetadataId = id;
            }
        };
        registryEvents.global_remove = [](void* data, std::uint32_t id) {
            auto* self = static_cast<Session*>(data);
            if (self->cameraId == id)
                self->failed = true; // the camera went away (unplugged, or its program ended)
            self->sources.erase(std::remove_if(self->sources.begin(), self->sources.end(),
                                               [id](const VideoSource& source) { return source.id == id; }),
                                self->sources.end());
            for (auto listed = self->outputPorts.begin(); listed != self->outputPorts.end();)
                listed = listed->second == id ? self->outputPorts.erase(listed) : std::next(listed);
        };
        metadataEvents.version = PW_VERSION_METADATA_EVENTS;
        metadataEvents.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
            auto* self = static_cast<Session*>(data);
            if (subject == PW_ID_CORE && key && std::strcmp(key, "default.video.source") == 0)
                self->defaultName = defaultSourceName(value);
            return 0;
        };
        nodeEvents.version = PW_VERSION_NODE_EVENTS;
        nodeEvents.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            static_cast<Session*>(data)->listFormat(id, param);
        };
        portEvents.version = PW_VERSION_PORT_EVENTS;
        portEvents.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            static_cast<Session*>(data)->listFormat(id, param);
        };
        streamEvents.version = PW_VERSION_STREAM_EVENTS;
        streamEvents.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
                static_cast<Session*>(data)->failed = true;
        };
        streamEvents.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            auto* self = static_cast<Session*>(data);
            if (id == SPA_PARAM_Format)
                self->agreeOn(param);
        };
        // Each buffer's planes are mapped once, as it comes, where libpipewire has not.
        streamEvents.add_buffer = [](void* data, pw_buffer* buffer) {
            if (buffer->buffer)
                static_cast<Session*>(data)->mappings.insert_or_assign(buffer, mapPlanes(*buffer->buffer));
        };
        streamEvents.remove_buffer = [](void* data, pw_buffer* buffer) {
            auto* self = static_cast<Session*>(data);
            self->mappings.erase(buffer);
            const std::lock_guard<std::mutex> lock(self->queues);
            if (self->waiting == buffer)
                self->waiting = nullptr;
        };
        // On the data thread, within the graph's cycle that brought the frame.
        streamEvents.process = [](void* data) { static_cast<Session*>(data)->keepNewest(); };
    }

    ~Session()
    {
        if (stream)
            pw_stream_destroy(stream);
        if (arrival)
            pw_loop_destroy_source(loop, arrival);
        forgetNode();
        if (metadata) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context)
            pw_context_destroy(context);
        if (loop) {
            pw_loop_leave(loop);
            pw_loop_destroy(loop);
        }
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs the loop until `done` holds, the connection fails or the deadline passes.
    template <typename Done>
    bool iterateUntil(Done done, Clock::time_point deadline)
    {
        while (!done()) {
            if (failed)
                return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            if (iterate(loop, static_cast<int>(left)) < 0 && errno != EINTR)
                return false;
        }
        return !failed;
    }

    // Waits for the server to have answered everything asked before.
    bool roundTrip(Clock::time_point deadline)
    {
        answered = false;
        awaitedSequence = pw_core_sync(core, PW_ID_CORE, 0);
        return awaitedSequence >= 0 && iterateUntil([this] { return answered; }, deadline);
    }

    void forgetNode()
    {
        if (node) {
            spa_hook_remove(&nodeListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
            node = nullptr;
        }
        if (port) {
            spa_hook_remove(&portListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(port));
            port = nullptr;
        }
    }

    void listFormat(std::uint32_t id, const spa_pod* param)
    {
        if (id != SPA_PARAM_EnumFormat)
            return;
        ++formatsListed;
        const std::vector<CaptureMode> modes = modesOfFormat(param);
        offered.insert(offered.end(), modes.begin(), modes.end());
    }

    bool connect(Clock::time_point deadline)
    {
        loop = pw_loop_new(nullptr);
        if (!loop)
            return false;
        // The loop belongs to this thread: what the data thread hands over runs here, when the
        // loop is iterated.
        pw_loop_enter(loop);
        arrival = pw_loop_add_event(loop, [](void*, std::uint64_t) {}, nullptr);
        if (!arrival)
            return false;
        context = pw_context_new(loop, nullptr, 0);
        if (!context)
            return false;
        core = pw_context_connect(context, nullptr, 0);
        if (!core)
            return false; // no server
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        if (!registry)
            return false;
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        if (!roundTrip(deadline))
            return false;
        if (defaultMetadataId) {
            metadata = static_cast<pw_metadata*>(
                pw_registry_bind(registry, *defaultMetadataId, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (metadata) {
                pw_metadata_add_listener(metadata, &metadataListener, &metadataEvents, this);
                if (!roundTrip(deadline))
                    return false;
            }
        }
        return true;
    }

    // The modes the node offers, of the formats it lists (in `formatsListed`); nullopt when the
    // server did not answer in time.
    std::optional<std::vector<CaptureMode>> modesOf(std::uint32_t id, Clock::time_point deadline)
    {
        forgetNode();
        offered.clear();
        formatsListed = 0;
        node = static_cast<pw_node*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node)
            return std::nullopt;
        pw_node_add_listener(node, &nodeListener, &nodeEvents, this);
        pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        bool answeredInTime = roundTrip(deadline);
        // A node made straight from a SPA plugin (PipeWire's test source) may list its formats on
        // its output port only.
        const auto ports = outputPorts.equal_range(id);
        if (answeredInTime && formatsListed == 0 && ports.first != ports.second) {
            port = static_cast<pw_port*>(
                pw_registry_bind(registry, ports.first->second, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
            if (port) {
                pw_port_add_listener(port, &portListener, &portEvents, this);
                pw_port_enum_params(port, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
                answeredInTime = roundTrip(deadline);
            }
        }
        forgetNode();
        if (!answeredInTime)
            return std::nullopt;
        return offered;
    }

    bool startStream(const VideoSource& camera, const std::optional<CaptureMode>& mode)
    {
        const std::string serial = std::to_string(camera.serial);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial.c_str(), nullptr);
        stream = pw_stream_new(core, "Quodline", props);
        if (!stream)
            return false;
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);
        std::uint8_t space[2048];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        std::vector<const spa_pod*> params;
        if (mode)
            params.push_back(buildMode(builder, *mode));
        params.push_back(buildAnyMode(builder, false));
        params.push_back(buildAnyMode(builder, true));
        cameraId = camera.id;
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                                        | PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
        return pw_stream_connect(stream, PW_DIRECTION_INPUT, camera.id, flags, params.data(),
                                 static_cast<std::uint32_t>(params.size()))
            >= 0;
    }

    void agreeOn(const spa_pod* format)
    {
        streaming = negotiatedMode(format);
        if (!streaming)
            return;
        std::uint8_t space[512];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        const std::int32_t dataTypes = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf);
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(kBufferCount, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        // Each buffer's header, where the node stamps its frame's capture time.
        const spa_pod* header = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        const spa_pod* params[] = {buffers, header};
        pw_stream_update_params(stream, params, 2);
    }

    // Each frame is taken from the stream as it arrives, in the cycle that brought it, and the one
    // it replaces as the newest goes back to the node in that same cycle. A frame left waiting in
    // the stream until the program reads is given back to the node only in a later cycle, one a
    // cycle: a node that runs the graph only when it has a free buffer to send (GStreamer's
    // pipewiresink) then stops for good once a read has been slow for as many frames as there are
    // buffers, all of them waiting here and none left to it. Here the program holds two at most:
    // the newest waiting, and the one being read.
    //
    // A frame captured no later than the last one read goes back too: under load PipeWire 1.4 can
    // hand the program again a buffer it has already given back, before the node has filled it
    // anew, which would show a code that has left the view. Without a capture time, the arrival
    // order decides.
    void keepNewest()
    {
        const std::lock_guard<std::mutex> lock(queues);
        bool arrived = false;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
            const std::uint64_t captured = captureTimeOf(*buffer);
            const bool stale = captured != 0 && captured <= lastReadPts;
            const bool older = waiting && captured != 0 && captured < captureTimeOf(*waiting);
            if (stale || older) {
                pw_stream_queue_buffer(stream, buffer);
                continue;
            }
            if (waiting)
                pw_stream_queue_buffer(stream, waiting);
            waiting = buffer;
            arrived = true;
        }
        if (arrived)
            pw_loop_signal_event(loop, arrival);
    }

    // The newest frame waiting, now the one read; nullptr when none has come since the last read.
    pw_buffer* takeNewest()
    {
        const std::lock_guard<std::mutex> lock(queues);
        pw_buffer* newest = std::exchange(waiting, nullptr);
        if (newest && captureTimeOf(*newest) != 0)
            lastReadPts = captureTimeOf(*newest);
        return newest;
    }

    void giveBack(pw_buffer* buffer)
    {
        const std::lock_guard<std::mutex> lock(queues);
        pw_stream_queue_buffer(stream, buffer);
    }

    // The capture time the node stamped in the buffer's header; 0 where it stamps none.
    static std::uint64_t captureTimeOf(const pw_buffer& buffer)
    {
        if (!buffer.buffer)
            return 0;
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer.buffer, SPA_META_Header, sizeof(spa_meta_header)));
        return header && header->pts > 0 ? static_cast<std::uint64_t>(header->pts) : 0;
    }

    bool pictureOf(const pw_buffer& buffer, cv::Mat& frame) const
    {
        if (!streaming || !buffer.buffer)
            return false;
        const auto mapped = mappings.find(&buffer);
        static const std::vector<PlaneMapping> none;
        return bufferToPicture(*streaming, *buffer.buffer, mapped == mappings.end() ? none : mapped->second, frame);
    }
};

PipeWireCamera::PipeWireCamera(std::optional<ScreenSize> screen) : session_(std::make_unique<Session>())
{
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    if (!session_->connect(deadline)) {
        session_->failed = true;
        return;
    }
    for (const VideoSource& source : firstCameraOrder(session_->sources, session_->defaultName)) {
        const std::optional<std::vector<CaptureMode>> modes = session_->modesOf(source.id, deadline);
        if (!modes) {
            if (session_->failed || Clock::now() >= deadline)
                break;
            continue; // the node went while it was asked
        }
        // A node that lists formats, none of which becomes a picture, is no camera here; one that
        // lists none is asked for any that does.
        const std::optional<CaptureMode> mode = chooseCaptureMode(*modes, deliverable, screen);
        if (session_->formatsListed > 0 && !mode)
            continue;
        if (session_->startStream(source, mode))
            return;
        break;
    }
    session_->failed = true;
}

PipeWireCamera::~PipeWireCamera() = default;

bool PipeWireCamera::read(cv::Mat& frame)
{
    Session& session = *session_;
    const Clock::time_point start = Clock::now();
    const Clock::time_point stalled = start + kStallLimit;
    const Clock::time_point unusable = start + kUnusableLimit;
    for (;;) {
        if (session.failed)
            return false;
        // What the server has said since the last read: a camera or a server that went away.
        if (iterate(session.loop, 0) < 0 && errno != EINTR)
            return false;
        if (session.failed)
            return false;
        if (pw_buffer* newest = session.takeNewest()) {
            const bool usable = session.pictureOf(*newest, frame);
            session.giveBack(newest);
            if (usable)
                return true;
            if (Clock::now() >= unusable)
                return false;
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalled - Clock::now()).count();
        if (left <= 0)
            return false;
        if (iterate(session.loop, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
}

} // namespace quodline
