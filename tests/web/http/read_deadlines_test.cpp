// The deadline for a request to arrive whole, on socket pairs: a request
// still arriving after its deadline has its socket shut down; one that has
// arrived, or whose connection closed, is left alone.
#include "http/read_deadlines.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::web {
namespace {

struct Pair {
    int server = -1, client = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0], client = fds[1];
    }
    ~Pair() { close(server), close(client); }
    // Whether the server's side was shut down: the client reads its end.
    bool cut() const {
        pollfd p{client, POLLIN, 0};
        char c;
        return poll(&p, 1, 0) == 1 && read(client, &c, 1) == 0;
    }
};

TEST(WebReadDeadlines, OnlyARequestStillArrivingIsCutAtItsDeadline) {
    Pair arriving, arrived, gone;
    int tokens[3];
    ReadDeadlines deadlines(1);
    deadlines.start();
    deadlines.reading(&tokens[0], arriving.server, true);
    deadlines.reading(&tokens[1], arrived.server, true);
    deadlines.reading(&tokens[1], -1, false);
    deadlines.reading(&tokens[2], gone.server, true);
    deadlines.closed(&tokens[2]);
    EXPECT_FALSE(arriving.cut());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    deadlines.stop();
    EXPECT_TRUE(arriving.cut());
    EXPECT_FALSE(arrived.cut());
    EXPECT_FALSE(gone.cut());
}

}  // namespace
}  // namespace kelto::web
