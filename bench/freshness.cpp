// How fresh the reads are: the built program, unchanged, on the webcam stand-in, with a code in view
// for a while and then out of it. Each frame of the held part carries a QR Code of its own frame
// number, so every printed line names the frame behind it.
//
//   freshness PROGRAM FAKE_WEBCAM RECORDING IDLE HELD WIDTHxHEIGHT BUFFERS
//
// RECORDING is a folder from `makeRecording DIR numbered IDLE HELD AFTER`. Prints one table row:
// the reads printed while the code was in view, the median and worst age of the frame behind a read (from its
// camera timestamp to its line on standard output), the reads printed after the code left the view,
// and the frame rate of the loop with no code in view.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr long long kPeriod = 1000000000LL / 30;

long long monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct Line {
    long long at;
    std::string text;
};

// Runs the program with its standard output on a pipe, timestamping each line as it arrives.
std::vector<Line> runProgram(const std::string& program, const std::vector<std::string>& environment)
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::vector<Line> lines;
    std::string partial;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        const long long at = monotonicNow();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                lines.push_back({at, partial});
                partial.clear();
            } else {
                partial += buffer[i];
            }
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return lines;
}

double milliseconds(long long nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::cerr << "usage: freshness PROGRAM FAKE_WEBCAM RECORDING IDLE HELD WIDTHxHEIGHT BUFFERS\n";
        return 2;
    }
    const std::string program = argv[1], webcam = argv[2], recording = argv[3], size = argv[6], buffers = argv[7];
    const long long idle = std::atoll(argv[4]), held = std::atoll(argv[5]);
    const std::string log = recording + "/camera.log";
    std::remove(log.c_str());
    const std::vector<Line> lines = runProgram(
        program, {"LD_PRELOAD=" + webcam, "QUODLINE_FAKE_CAMERA=" + recording + "/frame%04d.png",
                  "QUODLINE_FAKE_CAMERA_SIZE=" + size, "QUODLINE_FAKE_CAMERA_BUFFERS=" + buffers,
                  "QUODLINE_FAKE_CAMERA_LOG=" + log});

    // The camera's own record: when it started, and when the program took each frame.
    std::ifstream camera(log);
    long long start = 0;
    std::vector<long long> dequeued;
    for (std::string entry; std::getline(camera, entry);) {
        std::istringstream fields(entry);
        std::string kind;
        fields >> kind;
        if (kind == "streaming")
            fields >> start;
        else if (kind == "dequeued") {
            long long sequence = 0, at = 0;
            fields >> sequence >> at;
            dequeued.push_back(at);
        }
    }
    if (start == 0) {
        std::cerr << "the camera never started streaming\n";
        return 1;
    }
    const long long left = start + (idle + held) * kPeriod; // the first frame without the code

    std::vector<double> ages;
    int readsInView = 0;
    int readsAfterLeaving = 0;
    for (const Line& line : lines) {
        int frame = 0;
        if (std::sscanf(line.text.c_str(), "frame %d", &frame) != 1)
            continue;
        ages.push_back(milliseconds(line.at - (start + frame * kPeriod)));
        if (line.at > left)
            ++readsAfterLeaving;
        else
            ++readsInView;
    }
    // The idle rate: frames taken from half a second after the code left until the camera went.
    const long long from = left + kPeriod * 15;
    const long long to = dequeued.empty() ? from : dequeued.back();
    const auto idleFrames = std::count_if(dequeued.begin(), dequeued.end(), [&](long long at) { return at > from; });
    const double idleRate = to > from ? static_cast<double>(idleFrames) / (static_cast<double>(to - from) / 1e9) : 0;

    std::sort(ages.begin(), ages.end());
    const double median = ages.empty() ? 0 : ages[ages.size() / 2];
    const double worst = ages.empty() ? 0 : ages.back();
    std::printf("| %s | %s | %d | %.0f ms | %.0f ms | %d | %.1f fps |\n", size.c_str(), buffers.c_str(), readsInView, median,
                worst, readsAfterLeaving, idleRate);
    return 0;
}
