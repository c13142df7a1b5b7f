#include "scanner/decodeThread.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace quodline {

namespace {

// The count of given-up decodes still running, shared by every decode thread. A thread that was
// given up takes itself off the count as the very last thing it does with the program's state, so
// that a count of none means no thread is left inside the decoder.
std::mutex countLock;
std::condition_variable countChanged;
int givenUpRunning = 0;

} // namespace

struct DecodeThread::Decode {
    bool givenUp = false; // both under countLock
    bool ended = false;
};

DecodeThread::DecodeThread(const ReaderOptions& reader, const DecodeLimits& limits) : reader_(reader), limits_(limits) {}

DecodeThread::~DecodeThread()
{
    if (thread_.joinable() && answer_.valid()
        && answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        thread_.join();
    else
        giveUp();
}

bool DecodeThread::canStart() const { return givenUpDecodesRunning() < limits_.maxGivenUp; }

bool DecodeThread::start(const cv::Mat& region)
{
    if (thread_.joinable())
        giveUp();
    if (!canStart())
        return false;
    SymbolReader read = limits_.prepare ? limits_.prepare() : limits_.read;
    auto decode = std::make_shared<Decode>();
    std::promise<std::optional<std::string>> promise;
    auto answer = promise.get_future();
    try {
        thread_ = std::thread([decode, promise = std::move(promise), image = region.clone(), reader = reader_,
                               read = std::move(read)]() mutable {
            // The image, the reader and the call are the thread's own, and all of it is let go
            // before the thread says it has ended.
            {
                const cv::Mat ownImage = std::move(image);
                const ReaderOptions ownReader = std::move(reader);
                const SymbolReader ownRead = std::move(read);
                try {
                    promise.set_value(readSymbol(ownReader, ownImage, ownRead));
                } catch (...) {
                    promise.set_exception(std::current_exception());
                }
            }
            const std::lock_guard<std::mutex> lock(countLock);
            decode->ended = true;
            if (decode->givenUp) {
                --givenUpRunning;
                countChanged.notify_all();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    decode_ = std::move(decode);
    answer_ = std::move(answer);
    return true;
}

bool DecodeThread::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    return answer_.valid() && answer_.wait_until(deadline) == std::future_status::ready;
}

std::optional<std::string> DecodeThread::answer()
{
    thread_.join();
    decode_.reset();
    return answer_.get();
}

void DecodeThread::giveUp()
{
    if (!thread_.joinable())
        return;
    bool running = false;
    {
        const std::lock_guard<std::mutex> lock(countLock);
        if (!decode_->ended) {
            decode_->givenUp = true;
            ++givenUpRunning;
            running = true;
        }
    }
    thread_.detach();
    if (running && limits_.stop)
        limits_.stop();
    decode_.reset();
    answer_ = {};
}

int givenUpDecodesRunning()
{
    const std::lock_guard<std::mutex> lock(countLock);
    return givenUpRunning;
}

bool waitForGivenUpDecodes(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(countLock);
    return countChanged.wait_until(lock, deadline, [] { return givenUpRunning == 0; });
}

} // namespace quodline
