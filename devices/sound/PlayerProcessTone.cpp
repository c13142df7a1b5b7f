#include "devices/sound/PlayerProcessTone.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

namespace quodline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPlayerName = "quodline-tone";
// The program's end waits this long for the player to finish the beeps it was handed.
constexpr std::chrono::milliseconds kEndWait{500};
constexpr std::chrono::milliseconds kReapPoll{5};

std::string directoryOfThisProgram()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.find_last_of('/'));
}

// Installed, the player sits in the libexec folder of the program's prefix; in the build tree,
// beside the program.
std::string findPlayer()
{
    const std::string here = directoryOfThisProgram();
    if (here.empty())
        return {};
    for (const std::string& candidate :
         {here + "/" QUODLINE_TONE_PLAYER_FROM_BINDIR "/" + kPlayerName, here + "/" + kPlayerName}) {
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Ended or not, the player is SIGKILLed and then gone within moments: waits up to `limit` for that.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kReapPoll);
    }
}

} // namespace

PlayerProcessTone::Descriptor& PlayerProcessTone::Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int PlayerProcessTone::Descriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void PlayerProcessTone::Descriptor::reset()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

PlayerProcessTone::PlayerProcessTone() : playerPath_(findPlayer()) { startPlayer(); }

PlayerProcessTone::~PlayerProcessTone()
{
    // A player that has its beeps in hand plays them out and ends once its socket closes.
    if (playerPid_ > 0) {
        socket_.reset();
        if (reapWithin(playerPid_, kEndWait))
            playerPid_ = -1;
        else
            dropPlayer();
    }
    for (const pid_t pid : ended_)
        reapWithin(pid, kEndWait);
}

void PlayerProcessTone::startPlayer()
{
    nextStart_ = Clock::now() + kRestartInterval;
    if (playerPath_.empty())
        return; // no player: silent beeps
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    Descriptor ours(ends[0]);
    const Descriptor players(ends[1]);
    const Descriptor devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0)
        return;
    const pid_t parent = getpid();
    char* const argv[] = {const_cast<char*>(playerPath_.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the program may have threads of its
        // libraries. The player dies with the program, even one killed by SIGKILL; one whose parent
        // had already gone before that was set ends at once.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        if (dup2(players.get(), STDIN_FILENO) < 0 || dup2(devNull.get(), STDOUT_FILENO) < 0
            || dup2(devNull.get(), STDERR_FILENO) < 0)
            _exit(127);
        // Whatever else the program holds open (camera, display) is not the player's; what fails
        // to close here only stays open longer.
        close_range(STDERR_FILENO + 1, ~0U, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0)
        return;
    socket_ = std::move(ours);
    playerPid_ = pid;
    waitingBeeps_ = 0;
}

void PlayerProcessTone::dropPlayer()
{
    if (playerPid_ <= 0)
        return;
    kill(playerPid_, SIGKILL);
    ended_.push_back(playerPid_);
    playerPid_ = -1;
    socket_.reset();
    waitingBeeps_ = 0;
}

void PlayerProcessTone::reapEnded()
{
    ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                                [](pid_t pid) {
                                    const pid_t ended = waitpid(pid, nullptr, WNOHANG);
                                    return ended == pid || (ended < 0 && errno == ECHILD);
                                }),
                 ended_.end());
}

void PlayerProcessTone::checkPlayer()
{
    reapEnded();
    if (playerPid_ <= 0)
        return;
    // An ended player is noticed by its exit too: a sound server it started may hold its socket.
    if (waitpid(playerPid_, nullptr, WNOHANG) == playerPid_) {
        playerPid_ = -1;
        socket_.reset();
        waitingBeeps_ = 0;
        return;
    }
    char answers[16];
    for (;;) {
        const ssize_t received = recv(socket_.get(), answers, sizeof answers, MSG_DONTWAIT);
        if (received > 0) {
            // Each answer is a packet of its own: one beep played.
            waitingBeeps_ = std::max(0, waitingBeeps_ - 1);
            waitingSince_ = Clock::now();
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            dropPlayer(); // it has ended: its device failed, or it never started
            return;
        }
        break;
    }
    if (waitingBeeps_ > 0 && Clock::now() - waitingSince_ >= kAnswerLimit)
        dropPlayer(); // held up by its sound server
}

void PlayerProcessTone::play(int frequencyHz, std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    checkPlayer();
    if (playerPid_ <= 0 && Clock::now() >= nextStart_)
        startPlayer();
    if (playerPid_ > 0 && waitingBeeps_ < kMaxWaitingBeeps) {
        const ToneRequest request{frequencyHz, static_cast<std::int32_t>(duration.count())};
        if (send(socket_.get(), &request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof request) {
            if (waitingBeeps_++ == 0)
                waitingSince_ = Clock::now();
        }
    }
    // The beep takes its full length here, played or not, so the loop keeps its pace.
    std::this_thread::sleep_until(end);
}

} // namespace quodline
