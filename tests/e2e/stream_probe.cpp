// A watcher for the end-to-end and real-kernel tests: reads one stream of
// the whole bus through the CAN library's stream calls, as a watching
// program does beside the tools, until a stop file appears.
//
//   kelto_stream_probe frames STOPFILE   -> one line per frame, oldest first:
//                                           "MS ID#DATA" (MS: its time stamp),
//                                           then "dropped N"
//   kelto_stream_probe status MS         -> getCANStatus twice, MS ms apart:
//                                           "status ST share SHARE counts B F R T"
// Exit status 0, or 1 with the failing call's status on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CANSessionMux.h"
#include "kelto_stream_extras.h"

namespace {

constexpr uint32_t kWaiting = 100000;  // frames a read may find waiting
constexpr int kReadEveryMs = 5;

tCANStreamMessage messages[kWaiting];

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// Prints every waiting frame; false on a failed read.
bool drain(uint32_t handle) {
    for (;;) {
        uint32_t got = 0;
        int32_t status = 0;
        FRC_NetworkCommunication_CANSessionMux_readStreamSession(handle, messages, kWaiting, &got,
                                                                 &status);
        if (status != 0) {
            std::fprintf(stderr, "readStreamSession: status %d\n", status);
            return false;
        }
        for (uint32_t i = 0; i < got; ++i) {
            const tCANStreamMessage& m = messages[i];
            std::printf("%u %08X#", m.timeStamp, m.messageID);
            for (int b = 0; b < m.dataSize; ++b) std::printf("%02X", m.data[b]);
            std::printf("\n");
        }
        if (got < kWaiting) return true;
    }
}

int frames(const char* stopFile) {
    uint32_t handle = 0;
    int32_t status = 0;
    FRC_NetworkCommunication_CANSessionMux_openStreamSession(&handle, 0, 0, kWaiting, &status);
    if (status != 0) {
        std::fprintf(stderr, "openStreamSession: status %d\n", status);
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    while (!exists(stopFile)) {
        if (!drain(handle)) return 1;
        usleep(kReadEveryMs * 1000);
    }
    usleep(50 * 1000);  // the frames of the last moments reach the stream
    if (!drain(handle)) return 1;
    std::printf("dropped %u\n", KELTO_CANSessionMux_streamDropped(handle));
    FRC_NetworkCommunication_CANSessionMux_closeStreamSession(handle);
    return 0;
}

int status(int ms) {
    float share = 0;
    uint32_t c[4] = {};
    int32_t st = 0;
    FRC_NetworkCommunication_CANSessionMux_getCANStatus(&share, &c[0], &c[1], &c[2], &c[3], &st);
    usleep(static_cast<useconds_t>(ms) * 1000);
    FRC_NetworkCommunication_CANSessionMux_getCANStatus(&share, &c[0], &c[1], &c[2], &c[3], &st);
    std::printf("status %d share %.4f counts %u %u %u %u\n", st, share, c[0], c[1], c[2], c[3]);
    return st == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "frames") == 0) return frames(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "status") == 0) return status(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: kelto_stream_probe frames STOPFILE | status MS\n");
    return 2;
}
