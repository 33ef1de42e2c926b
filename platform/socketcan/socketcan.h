// Raw SocketCAN access (PF_CAN / SOCK_RAW / CAN_RAW) shared by the socketcan
// backend of the stand-in (socketcan_backend.h) and by `kelto_sim serve`: opening an interface with
// checks that name what is wrong and what to do, and one frame in or out.
//
//   std::string err;
//   int fd = openCanSocket("can0", &err);  // -1: err is one line for standard error
//   BusFrame f{};
//   readCanFrame(fd, "can0", &f, &err);    // kFrame, kNothing (nothing queued) or kError
//   writeCanFrame(fd, "can0", f, &err);    // a full transmit queue is waited out briefly
//
// Only data frames with 29-bit identifiers pass: every frame is sent with
// CAN_EFF_FLAG, even an identifier below 0x800; remote frames, error frames
// and 11-bit frames are never returned. The socket does not receive the
// frames it sent itself (other sockets of the machine on the interface do).
#ifndef KELTO_PLATFORM_SOCKETCAN_H
#define KELTO_PLATFORM_SOCKETCAN_H

#include <cstdint>
#include <string>

#include "can_backend.h"

namespace kelto::socketcan {

// Empty when `name` can name a network interface (1 to 15 bytes, not "." or
// "..", no '/', ':' or white space, as the kernel takes them); else why not.
std::string interfaceNameProblem(const std::string& name);

// A non-blocking raw CAN socket bound to the interface, or -1 with one line
// in *error: a bad name, a missing interface, one that is not CAN, one that
// is down (with the command that brings it up), a kernel without CAN.
int openCanSocket(const std::string& iface, std::string* error);

// The oldest queued frame, with the time the kernel received it (wall
// clock, microseconds). kError (with one line) when the interface failed,
// for example went down. *fromThisHost (when not null) tells whether the
// frame was sent by a socket of this machine (the kernel's loopback).
bus::Received readCanFrame(int fd, const std::string& iface, bus::BusFrame* out, std::string* error,
                           bool* fromThisHost = nullptr);

// Up to CAN_BATCH queued frames in one system call (recvmmsg), oldest
// first, each as readCanFrame would hand it over (data frames of 29 bits
// only). `taken` counts what the socket gave up, skipped frames included:
// fewer than CAN_BATCH means nothing was left queued. False (with one line)
// when the interface failed.
constexpr int CAN_BATCH = 64;
struct CanBatch {
    int count = 0;
    int taken = 0;
    bus::BusFrame frames[CAN_BATCH];
    bool fromThisHost[CAN_BATCH];
};
bool readCanFrames(int fd, const std::string& iface, CanBatch* out, std::string* error);

// Narrows the socket's kernel filter to 29-bit data frames whose
// identifier matches `id` under `mask` (a stream's socket).
bool setCanFilter(int fd, uint32_t id, uint32_t mask, std::string* error);

// A socket that watches the whole interface for the bus's state: every data
// frame (11-bit ones too) and every error frame the driver reports
// (CAN_RAW_ERR_FILTER = CAN_ERR_MASK); non-blocking, like openCanSocket.
int openWatchSocket(const std::string& iface, std::string* error);

// Frames of a watch socket: each its can_id with the flags (CAN_ERR_FLAG
// for an error frame), its length and data; up to CAN_BATCH of them in one
// system call, as readCanFrames.
struct WatchedFrame {
    uint32_t canId;
    uint8_t len;
    uint8_t data[8];
};
struct WatchedBatch {
    int count = 0;
    int taken = 0;
    WatchedFrame frames[CAN_BATCH];
};
bool readWatchedFrames(int fd, const std::string& iface, WatchedBatch* out, std::string* error);

// What the driver tells of the interface over rtnetlink (linux/can/netlink.h):
// its state (CAN_STATE_*) and error counters where it reports them. A
// virtual bus reports none: every `have` is false.
struct InterfaceErrors {
    bool haveState = false;
    uint32_t state = 0;  // enum can_state
    bool haveCounters = false;
    uint16_t txErrors = 0;  // the controller's transmit and receive error counters
    uint16_t rxErrors = 0;
    bool haveStats = false;
    uint32_t busOff = 0;  // times the controller went bus-off (can_device_stats)
    uint32_t errorPassive = 0;
};
bool interfaceErrors(const std::string& iface, InterfaceErrors* out, std::string* error);

// Sends one data frame with a 29-bit identifier. A full transmit queue
// (ENOBUFS: no other node acknowledges, or the bus is saturated) is waited
// out in 1 ms steps for at most SEND_PATIENCE_MS; then false with one line.
constexpr int SEND_PATIENCE_MS = 50;
bool writeCanFrame(int fd, const std::string& iface, const bus::BusFrame& frame,
                   std::string* error);

// The update lock of bootloader kind `bootHighHalf` on the interface
// (can_backend.h): an flock, taken without waiting, on
// /run/lock/kelto-can-IFACE-update-1b07.lock (in /tmp when /run/lock cannot
// hold it), shared by every process and user of the machine on that
// interface. kHeld puts the descriptor that holds the lock in *fd.
bus::UpdateLock lockInterfaceUpdates(const std::string& iface, uint16_t bootHighHalf, int* fd,
                                     std::string* error);

// The lock file's path in `dir`.
std::string interfaceLockPath(const std::string& dir, const std::string& iface,
                              uint16_t bootHighHalf);

}  // namespace kelto::socketcan

#endif
