// The socketcan backend on a live CAN interface: the receive rules the tools
// rely on, 29-bit frames both ways, an interface going down, and a bus on
// which no other node acknowledges. Needs root and a kernel with CAN, so it
// runs in the real-kernel test (tests/realcan), not in the host's suite:
//
//   KELTO_LIVE_CAN=can0 KELTO_LIVE_PEER=can1 socketcan_live_test
//   KELTO_LIVE_CAN=vcan0 KELTO_LIVE_PEER=vcan0 socketcan_live_test
//
// The peer is a plain raw socket on the same wire (the same interface for a vcan).
// Streams and the bus's state: each stream its own socket and filter, the
// backend's own sends left out, nothing taken from receive, drops counted;
// the status share of a burst of known frames.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "can_backend.h"
#include "clock.h"
#include "socketcan.h"
#include "socketcan_backend.h"

namespace {

using kelto::bus::BusFrame;
using kelto::bus::CanBackend;
using kelto::bus::Received;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

const std::string IFACE = env("KELTO_LIVE_CAN");
const std::string PEER = env("KELTO_LIVE_PEER");
const bool VIRTUAL = IFACE == PEER;

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

void ipLink(const std::string& iface, const std::string& state) {
    ASSERT_EQ(std::system(("ip link set " + iface + " " + state).c_str()), 0);
}

class LiveCan : public ::testing::Test {
  protected:
    void SetUp() override {
        if (IFACE.empty() || PEER.empty()) GTEST_SKIP() << "KELTO_LIVE_CAN/KELTO_LIVE_PEER unset";
        std::string err;
        peer_ = kelto::socketcan::openCanSocket(PEER, &err);
        ASSERT_GE(peer_, 0) << err;
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
    }

    std::unique_ptr<CanBackend> open() {
        std::string err;
        auto b = kelto::socketcan::openSocketCanBackend(IFACE, kelto::nowUs(), &err);
        EXPECT_TRUE(b) << err;
        return b;
    }

    // Writes a raw frame (flags included in canId) from the peer.
    void peerSend(uint32_t canId, const std::string& data) {
        can_frame cf{};
        cf.can_id = canId;
        cf.can_dlc = static_cast<uint8_t>(data.size());
        std::memcpy(cf.data, data.data(), data.size());
        ASSERT_EQ(write(peer_, &cf, sizeof cf), static_cast<ssize_t>(sizeof cf));
        settle();
    }

    // The next frame the peer reads within a second, raw.
    bool peerRead(can_frame* cf) {
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return false;
        return read(peer_, cf, sizeof *cf) == static_cast<ssize_t>(sizeof *cf);
    }

    static std::string take(CanBackend& b, uint32_t id, uint32_t mask = ~0u) {
        BusFrame f{};
        std::string err;
        const Received r = b.receive(id, mask, kelto::nowUs(), &f, &err);
        if (r == Received::kError) return "error: " + err;
        if (r == Received::kNothing) return "nothing";
        char head[16];
        std::snprintf(head, sizeof head, "%08X#", f.id);
        return head + std::string(reinterpret_cast<const char*>(f.data), f.len);
    }

    int peer_ = -1;
};

constexpr uint32_t X = 0x08073805;
constexpr uint32_t Y = 0x08074405;
constexpr uint32_t EFF = CAN_EFF_FLAG;

TEST_F(LiveCan, NothingFromBeforeTheSession) {
    peerSend(X | EFF, "old");
    auto b = open();
    settle();
    EXPECT_EQ(take(*b, X), "nothing");
    peerSend(X | EFF, "new");
    EXPECT_EQ(take(*b, X), "08073805#new");
}

TEST_F(LiveCan, NewestFramePerIdentifierOnceOlderOnesDropped) {
    auto b = open();
    peerSend(X | EFF, "1");
    peerSend(X | EFF, "2");
    peerSend(Y | EFF, "y");
    peerSend(X | EFF, "3");
    EXPECT_EQ(take(*b, X), "08073805#3");
    EXPECT_EQ(take(*b, X), "nothing");
    EXPECT_EQ(take(*b, Y), "08074405#y");
    EXPECT_EQ(take(*b, Y), "nothing");
}

TEST_F(LiveCan, MaskPicksTheNewestMatchingFrame) {
    auto b = open();
    peerSend(0x08073801 | EFF, "a");
    peerSend(0x08073802 | EFF, "b");
    peerSend(Y | EFF, "y");
    EXPECT_EQ(take(*b, 0x08073800, 0x1FFFFFC0), "08073802#b");
    EXPECT_EQ(take(*b, 0x08073800, 0x1FFFFFC0), "08073801#a");
    EXPECT_EQ(take(*b, 0x08073800, 0x1FFFFFC0), "nothing");
}

TEST_F(LiveCan, OwnFramesAreNotHandedBackOtherSessionsGetThem) {
    auto b = open();
    auto other = open();
    BusFrame f{0, X, 2, {'m', 'e'}};
    std::string err;
    ASSERT_TRUE(b->send(f, &err)) << err;
    can_frame cf{};
    ASSERT_TRUE(peerRead(&cf));
    EXPECT_EQ(cf.can_id, X | EFF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cf.data), cf.can_dlc), "me");
    settle();
    EXPECT_EQ(take(*b, X), "nothing");
    EXPECT_EQ(take(*other, X), "08073805#me");
}

// The lighting reset's identifier is below 0x800 and still goes out as a
// 29-bit frame; 11-bit and remote frames with that number are not taken.
TEST_F(LiveCan, OnlyExtendedDataFramesBothWays) {
    auto b = open();
    std::string err;
    ASSERT_TRUE(b->send(BusFrame{0, 0x45, 0, {}}, &err)) << err;
    can_frame cf{};
    ASSERT_TRUE(peerRead(&cf));
    EXPECT_EQ(cf.can_id, 0x45 | EFF);
    EXPECT_EQ(cf.can_dlc, 0);
    peerSend(0x45, "sff");
    peerSend(0x45 | EFF | CAN_RTR_FLAG, "");
    EXPECT_EQ(take(*b, 0x45), "nothing");
    peerSend(0x45 | EFF, "eff");
    EXPECT_EQ(take(*b, 0x45), "00000045#eff");
}

TEST_F(LiveCan, InterfaceDownIsReportedNotHung) {
    auto b = open();
    ipLink(IFACE, "down");
    const std::string taken = take(*b, X);
    std::string err;
    const bool sent = b->send(BusFrame{0, X, 0, {}}, &err);
    std::string openErr;
    auto again = kelto::socketcan::openSocketCanBackend(IFACE, 0, &openErr);
    ipLink(IFACE, VIRTUAL ? "up" : "up type can bitrate 1000000");
    EXPECT_NE(taken.find("went down"), std::string::npos) << taken;
    EXPECT_FALSE(sent);
    EXPECT_EQ(again, nullptr);
    const std::string hint = VIRTUAL ? "'ip link set " + IFACE + " up'"
                                     : "'ip link set " + IFACE + " up type can bitrate 1000000'";
    EXPECT_EQ(openErr, "socketcan: CAN interface " + IFACE + " is down; bring it up with " + hint);
}

// A transmit queue that stays full (here a queue of length 0, which refuses
// every frame as a queue does while no other node acknowledges) ends each
// send in an error within its patience; the next send after the queue
// drains goes out. (The emulated controllers model no acknowledgement, so a
// lone controller is shown with the tools in test_interfaces.py.)
TEST_F(LiveCan, FullTransmitQueueEndsInAnErrorNotAHang) {
    auto b = open();
    ASSERT_EQ(std::system(("tc qdisc replace dev " + IFACE + " root pfifo limit 0").c_str()), 0);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    const bool sent = b->send(BusFrame{0, X, 1, {1}}, &err);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(std::system(("tc qdisc del dev " + IFACE + " root").c_str()), 0);
    EXPECT_FALSE(sent);
    EXPECT_EQ(err, "socketcan: the transmit queue of " + IFACE +
                       " stayed full for 50 ms: no other node acknowledges (check the wiring, "
                       "the termination and the bitrate) or the bus is saturated");
    EXPECT_GE(seconds, 0.050);
    EXPECT_LT(seconds, 2.0);
    std::string again;
    EXPECT_TRUE(b->send(BusFrame{0, X, 1, {2}}, &again)) << again;
}

// The stream's waiting frames as "ID#DATA" texts, checking their time
// stamps: oldest first, and no later than now.
std::vector<std::string> readAll(CanBackend& b, uint32_t handle) {
    BusFrame frames[64];
    uint32_t got = 0;
    std::string err;
    EXPECT_EQ(b.readStream(handle, kelto::nowUs(), frames, 64, &got, &err),
              kelto::bus::StreamResult::kOk)
        << err;
    std::vector<std::string> out;
    for (uint32_t i = 0; i < got; ++i) {
        EXPECT_LE(frames[i].timeUs, kelto::nowUs());
        if (i > 0) {
            EXPECT_LE(frames[i - 1].timeUs, frames[i].timeUs);
        }
        char head[16];
        std::snprintf(head, sizeof head, "%08X#", frames[i].id);
        out.push_back(head +
                      std::string(reinterpret_cast<const char*>(frames[i].data), frames[i].len));
    }
    return out;
}

uint32_t openStream(CanBackend& b, uint32_t id, uint32_t mask, uint32_t max) {
    uint32_t handle = 0;
    std::string err;
    EXPECT_EQ(b.openStream(id, mask, max, kelto::nowUs(), &handle, &err),
              kelto::bus::StreamResult::kOk)
        << err;
    return handle;
}

TEST_F(LiveCan, StreamGetsOthersFramesButNotItsOwnAndTakesNothing) {
    auto b = open();
    auto other = open();
    const uint32_t all = openStream(*b, 0, 0, 16);
    const uint32_t onlyX = openStream(*b, X, ~0u, 16);
    std::string err;
    peerSend(X | EFF, "p");
    ASSERT_TRUE(b->send(BusFrame{0, Y, 2, {'m', 'e'}}, &err)) << err;
    ASSERT_TRUE(other->send(BusFrame{0, Y, 1, {'o'}}, &err)) << err;
    settle();
    EXPECT_EQ(readAll(*b, all), (std::vector<std::string>{"08073805#p", "08074405#o"}));
    EXPECT_EQ(readAll(*b, onlyX), (std::vector<std::string>{"08073805#p"}));
    EXPECT_TRUE(readAll(*b, all).empty()) << "each frame once";
    EXPECT_EQ(take(*b, X), "08073805#p") << "receive still gets it";
    EXPECT_EQ(take(*b, Y), "08074405#o");
    EXPECT_TRUE(b->closeStream(all));
    BusFrame f[1];
    uint32_t got = 0;
    EXPECT_EQ(b->readStream(all, kelto::nowUs(), f, 1, &got, &err),
              kelto::bus::StreamResult::kUnknownHandle);
}

TEST_F(LiveCan, StreamKeepsTheNewestAndCountsTheDropped) {
    auto b = open();
    const uint32_t h = openStream(*b, 0, 0, 2);
    for (char c : std::string("12345")) peerSend(X | EFF, std::string(1, c));
    EXPECT_EQ(readAll(*b, h), (std::vector<std::string>{"08073805#4", "08073805#5"}));
    uint32_t dropped = 0;
    EXPECT_TRUE(b->streamDropped(h, &dropped));
    EXPECT_EQ(dropped, 3u);
}

TEST_F(LiveCan, StatusShareOfABurstOfKnownFrames) {
    auto b = open();
    kelto::bus::BusStatus st{};
    std::string err;
    const int64_t start = kelto::nowUs();
    ASSERT_TRUE(b->status(start, &st, &err)) << err;
    for (int i = 0; i < 100; ++i) {  // 100 frames of 8 bytes: 13100 bits
        can_frame cf{};
        cf.can_id = X | EFF;
        cf.can_dlc = 8;
        ASSERT_EQ(write(peer_, &cf, sizeof cf), static_cast<ssize_t>(sizeof cf));
    }
    // Long enough for all of them on a wire of 1 Mbit/s (13 ms) under an
    // emulator; the share is over exactly the time between the two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t end = kelto::nowUs();
    ASSERT_TRUE(b->status(end, &st, &err)) << err;
    const double bits = st.share * static_cast<double>(end - start);
    EXPECT_GT(bits, 13100 * 0.8);
    EXPECT_LT(bits, 13100 * 1.2);
    if (VIRTUAL) {
        EXPECT_EQ(st.busOff + st.txFull + st.rxErrors + st.txErrors, 0u);
    }
}

}  // namespace
