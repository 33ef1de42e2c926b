/*
 * Opens and checks raw CAN sockets on a Linux network interface, moves frames between them and the
 * bus library's BusFrame, and takes the per-interface update lock. openCanSocket runs the name
 * check, then probes the interface with ioctls on a throwaway socket, so it can report a missing,
 * non-CAN or down interface before the CAN socket is opened, configured and bound. The receive
 * paths share FrameSlot, toBusFrame and receiveBatch: readCanFrame reads one message per call,
 * while readCanFrames and readWatchedFrames take up to CAN_BATCH per system call. Every descriptor
 * opened here is closed on each failure path through FdGuard or flockWithoutWaiting.
 */
#include "socketcan.h"

// <net/if.h> before the kernel's headers, which then leave its types alone.
#include <net/if.h>
#include <net/if_arp.h>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "file_lock.h"

namespace kelto::socketcan {

using bus::BusFrame;
using bus::Received;
using bus::UpdateLock;

namespace {

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// What to do on a kernel that cannot open a CAN socket: the errno of the
// failed socket() call says why.
std::string noCanSupport(int err) {
    return "this kernel has no CAN support (" + std::string(std::strerror(err)) +
           "); load it with 'modprobe can-raw' ('modprobe vcan' too for a virtual bus), or use "
           "a kernel built with CAN";
}

// 0 when this kernel opens CAN sockets, else the errno that says it cannot.
int kernelCanErrno() {
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    // Only these two errors mean the kernel lacks CAN; any other failure returns 0, so the caller
    // reports the original interface error instead.
    return errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? errno : 0;
}

std::string bringUpHint(const std::string& iface, bool virtualCan) {
    if (virtualCan) return "bring it up with 'ip link set " + iface + " up'";
    return "bring it up with 'ip link set " + iface + " up type can bitrate 1000000'";
}

// Closes the descriptor when it goes out of scope, unless released.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The interface exists, is CAN and is up; `probe` is any socket for ioctls.
bool checkInterface(int probe, const std::string& iface, std::string* error) {
    ifreq ifr{};
    // The caller has already passed iface through interfaceNameProblem, so it is at most
    // IFNAMSIZ-1 bytes, and the zeroed ifreq supplies the terminator.
    std::memcpy(ifr.ifr_name, iface.c_str(), iface.size());
    if (ioctl(probe, SIOCGIFHWADDR, &ifr) != 0) {
        const int noCan = errno == ENODEV ? kernelCanErrno() : 0;
        if (noCan != 0)
            *error =
                "socketcan: no network interface \"" + iface + "\", and " + noCanSupport(noCan);
        else if (errno == ENODEV)
            *error = "socketcan: no network interface \"" + iface +
                     "\"; plug in the adapter and check 'ip link show', or for a virtual bus: "
                     "'ip link add dev " +
                     iface + " type vcan'";
        else
            *error = errnoText("socketcan: cannot query interface \"" + iface + "\"");
        return false;
    }
    // A CAN interface reports the ARPHRD_CAN hardware type, whether it is a physical adapter or
    // vcan.
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_CAN) {
        *error = "socketcan: \"" + iface +
                 "\" is not a CAN interface; name one that 'ip link show " +
                 "type can' or 'ip link show type vcan' lists";
        return false;
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq drv{};
    std::memcpy(drv.ifr_name, iface.c_str(), iface.size());
    drv.ifr_data = reinterpret_cast<char*>(&info);
    // If the ethtool query fails, the interface is treated as physical, and the hint then includes
    // a bitrate.
    const bool virtualCan =
        ioctl(probe, SIOCETHTOOL, &drv) == 0 && std::strcmp(info.driver, "vcan") == 0;
    if (ioctl(probe, SIOCGIFFLAGS, &ifr) != 0) {
        *error = errnoText("socketcan: cannot query interface \"" + iface + "\"");
        return false;
    }
    if (!(ifr.ifr_flags & IFF_UP)) {
        *error =
            "socketcan: CAN interface " + iface + " is down; " + bringUpHint(iface, virtualCan);
        return false;
    }
    return true;
}

// Data frames with 29-bit identifiers only; no error frames; a larger
// receive queue than the default, so that a burst is not lost between two
// receive calls 10 ms apart.
bool configure(int fd, std::string* error) {
    can_filter filter{};
    // With id EFF set and mask EFF|RTR, only frames with EFF set and RTR clear pass, so 11-bit
    // frames and remote frames are dropped in the kernel.
    filter.can_id = CAN_EFF_FLAG;
    filter.can_mask = CAN_EFF_FLAG | CAN_RTR_FLAG;
    can_err_mask_t noErrors = 0;
    int on = 1;
    // Asks for 1 MiB; the kernel may grant less.
    int rcvbuf = 1 << 20;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) != 0 ||
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &noErrors, sizeof noErrors) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
        *error = errnoText("socketcan: cannot set up the CAN socket");
        return false;
    }
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // capped by the kernel
    return true;
}

// The device's kind is not known at this point, so the down-interface hint uses the physical form
// with a bitrate.
std::string deviceFailed(const std::string& iface) {
    if (errno == ENETDOWN)
        return "socketcan: CAN interface " + iface + " went down; " + bringUpHint(iface, false);
    return errnoText("socketcan: CAN interface " + iface);
}

}  // namespace

std::string interfaceNameProblem(const std::string& name) {
    if (name.empty()) return "the interface name is empty";
    // IFNAMSIZ counts the terminator: with IFNAMSIZ 16, "can0" passes and a 16-byte name fails.
    if (name.size() >= IFNAMSIZ)
        return "the interface name is longer than " + std::to_string(IFNAMSIZ - 1) + " bytes";
    if (name == "." || name == "..") return "\"" + name + "\" is not an interface name";
    for (unsigned char c : name) {
        // Bytes up to and including space cover every control character; 0x7F (DEL) is checked on
        // its own.
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7F)
            return "an interface name holds no '/', ':', blank or control character";
    }
    return "";
}

int openCanSocket(const std::string& iface, std::string* error) {
    const std::string problem = interfaceNameProblem(iface);
    if (!problem.empty()) {
        *error = "socketcan: \"" + iface + "\": " + problem +
                 "; use KELTO_CAN_BUS=socketcan:IFACE, for example socketcan:can0";
        return -1;
    }
    // Interface ioctls work on any socket, so an AF_UNIX socket can probe the interface even on a
    // kernel without CAN.
    FdGuard probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) {
        *error = errnoText("socketcan: cannot open a socket");
        return -1;
    }
    if (!checkInterface(probe.get(), iface, error)) return -1;
    FdGuard fd(socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
    if (fd.get() < 0) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)
            *error = "socketcan: " + noCanSupport(errno);
        else
            *error = errnoText("socketcan: cannot open a CAN socket");
        return -1;
    }
    if (!configure(fd.get(), error)) return -1;
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // if_nametoindex returns 0, with errno set, if the interface disappeared after the check.
    addr.can_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    if (addr.can_ifindex == 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = errnoText("socketcan: cannot bind to CAN interface " + iface);
        return -1;
    }
    // Ownership passes to the caller; each earlier return let the guards close both sockets.
    return fd.release();
}

namespace {

// One received frame's buffers: the frame and its time stamp's control message.
struct FrameSlot {
    can_frame cf;
    iovec iov;
    // Sized for exactly one control message carrying a timeval, the SCM_TIMESTAMP that
    // SO_TIMESTAMP adds.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];

    // Must run before every receive: recvmsg overwrites msg_controllen and msg_flags, and msg
    // keeps pointers into this slot, so the slot must not move afterwards.
    void prepare(msghdr* msg) {
        cf = can_frame{};
        iov = iovec{&cf, sizeof cf};
        *msg = msghdr{};
        msg->msg_iov = &iov;
        msg->msg_iovlen = 1;
        msg->msg_control = control;
        msg->msg_controllen = sizeof control;
    }
};

// The frame of `n` bytes received with `msg` as a BusFrame: false for what
// is not a 29-bit data frame (the filter passes only those; this check keeps
// that true whatever the kernel's filter did).
bool toBusFrame(const can_frame& cf, ssize_t n, msghdr& msg, BusFrame* out, bool* fromThisHost) {
    // A complete classic frame is exactly sizeof(can_frame) bytes, which is 16; anything shorter
    // is skipped.
    if (n != static_cast<ssize_t>(sizeof cf) || !(cf.can_id & CAN_EFF_FLAG) ||
        (cf.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) || cf.can_dlc > 8)
        return false;
    // Falls back to this host's clock when no time-stamp message arrived.
    out->timeUs = kelto::nowUs();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
            timeval tv{};
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            // Example: tv_sec 2 and tv_usec 500 give 2000500 µs.
            out->timeUs = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
        }
    }
    // CAN_RAW sets MSG_DONTROUTE on frames that a socket of this machine sent, which the kernel
    // looped back.
    if (fromThisHost) *fromThisHost = (msg.msg_flags & MSG_DONTROUTE) != 0;
    // Removes the flag bits, leaving the 29-bit identifier.
    out->id = cf.can_id & CAN_EFF_MASK;
    out->len = cf.can_dlc;
    // Zero-fills first, so data bytes past len are always 0.
    std::memset(out->data, 0, sizeof out->data);
    std::memcpy(out->data, cf.data, cf.can_dlc);
    return true;
}

// Up to CAN_BATCH queued messages of fd in one recvmmsg: their count, 0
// when none was queued, -1 with one line in *error when the interface failed.
int receiveBatch(int fd, const std::string& iface, FrameSlot* slots, mmsghdr* msgs,
                 std::string* error) {
    for (int i = 0; i < CAN_BATCH; ++i) {
        msgs[i] = mmsghdr{};
        slots[i].prepare(&msgs[i].msg_hdr);
    }
    for (;;) {
        const int n = recvmmsg(fd, msgs, CAN_BATCH, MSG_DONTWAIT, nullptr);
        // A signal restarts the call; EAGAIN means the queue is empty, which is returned as 0
        // rather than as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n < 0) *error = deviceFailed(iface);
        return n;
    }
}

}  // namespace

Received readCanFrame(int fd, const std::string& iface, BusFrame* out, std::string* error,
                      bool* fromThisHost) {
    for (;;) {
        FrameSlot slot;
        msghdr msg;
        slot.prepare(&msg);
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kNothing;
        if (n < 0) {
            *error = deviceFailed(iface);
            return Received::kError;
        }
        // Rejected frames are consumed and the loop reads on, so one call returns only a valid
        // frame, nothing, or an error.
        if (toBusFrame(slot.cf, n, msg, out, fromThisHost)) return Received::kFrame;
    }
}

bool readCanFrames(int fd, const std::string& iface, CanBatch* out, std::string* error) {
    FrameSlot slots[CAN_BATCH];
    mmsghdr msgs[CAN_BATCH];
    out->count = 0;
    // taken counts every message read, rejected ones included; accepted frames are packed from
    // index 0, so count can be smaller than taken.
    out->taken = receiveBatch(fd, iface, slots, msgs, error);
    if (out->taken < 0) return false;
    for (int i = 0; i < out->taken; ++i) {
        const int k = out->count;
        if (toBusFrame(slots[i].cf, msgs[i].msg_len, msgs[i].msg_hdr, &out->frames[k],
                       &out->fromThisHost[k]))
            ++out->count;
    }
    return true;
}

bool setCanFilter(int fd, uint32_t id, uint32_t mask, std::string* error) {
    can_filter filter{};
    // Only the low 29 bits of id and mask are used. For example, id 0x1b070000 with mask
    // 0xffff0000 passes every extended data frame whose top 13 bits match; the RTR bit in the
    // mask, clear in the id, still excludes remote frames.
    filter.can_id = (id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    filter.can_mask = (mask & CAN_EFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) == 0) return true;
    *error = errnoText("socketcan: cannot set up the CAN socket");
    return false;
}

int openWatchSocket(const std::string& iface, std::string* error) {
    FdGuard fd(openCanSocket(iface, error));
    if (fd.get() < 0) return -1;
    // Replaces the 29-bit-only filter that openCanSocket set, and the error mask below overrides
    // its zero error mask.
    can_filter all{};  // id 0 under mask 0: every data frame
    can_err_mask_t errors = CAN_ERR_MASK;
    if (setsockopt(fd.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all) != 0 ||
        setsockopt(fd.get(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0) {
        *error = errnoText("socketcan: cannot set up the CAN socket");
        return -1;
    }
    return fd.release();
}

bool readWatchedFrames(int fd, const std::string& iface, WatchedBatch* out, std::string* error) {
    FrameSlot slots[CAN_BATCH];
    mmsghdr msgs[CAN_BATCH];
    out->count = 0;
    out->taken = receiveBatch(fd, iface, slots, msgs, error);
    if (out->taken < 0) return false;
    for (int i = 0; i < out->taken; ++i) {
        const can_frame& cf = slots[i].cf;
        // Unlike toBusFrame, this does not check the EFF, RTR or ERR flags, so 11-bit, remote and
        // error frames are all kept, with the flags left in canId.
        if (msgs[i].msg_len != sizeof cf || cf.can_dlc > 8) continue;
        WatchedFrame& f = out->frames[out->count++];
        f.canId = cf.can_id;
        f.len = cf.can_dlc;
        std::memcpy(f.data, cf.data, sizeof f.data);
    }
    return true;
}

bool writeCanFrame(int fd, const std::string& iface, const BusFrame& frame, std::string* error) {
    // Checked before the memcpy into the 8-byte data field.
    if (frame.len > 8) {
        *error = "socketcan: a CAN frame holds at most 8 bytes";
        return false;
    }
    can_frame cf{};
    cf.can_id = (frame.id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    cf.can_dlc = frame.len;
    std::memcpy(cf.data, frame.data, frame.len);
    // waited counts the 1 ms sleeps for a full queue; EINTR retries do not count, so the wait is
    // about SEND_PATIENCE_MS, which is 50, in total.
    for (int waited = 0;;) {
        const ssize_t n = write(fd, &cf, sizeof cf);
        if (n == static_cast<ssize_t>(sizeof cf)) return true;
        if (n < 0 && errno == EINTR) continue;
        // SocketCAN returns ENOBUFS when the device's transmit queue is full; EAGAIN comes from
        // the non-blocking socket.
        const bool full = n < 0 && (errno == ENOBUFS || errno == EAGAIN);
        if (full && waited < SEND_PATIENCE_MS) {
            kelto::sleepMs(1);
            ++waited;
            continue;
        }
        if (full)
            *error = "socketcan: the transmit queue of " + iface + " stayed full for " +
                     std::to_string(SEND_PATIENCE_MS) +
                     " ms: no other node acknowledges (check the wiring, the termination and "
                     "the bitrate) or the bus is saturated";
        else if (n >= 0)
            *error = "socketcan: short write on CAN interface " + iface;
        else
            *error = deviceFailed(iface);
        return false;
    }
}

std::string interfaceLockPath(const std::string& dir, const std::string& iface,
                              uint16_t bootHighHalf) {
    // Example: "/run/lock", "can0" and 0x1b07 give "/run/lock/kelto-can-can0-update-1b07.lock".
    return dir + "/kelto-can-" + iface + "-" + updateLockName(bootHighHalf);
}

UpdateLock lockInterfaceUpdates(const std::string& iface, uint16_t bootHighHalf, int* fd,
                                std::string* error) {
    const std::string problem = interfaceNameProblem(iface);
    if (!problem.empty()) {
        *error = "socketcan: \"" + iface + "\": " + problem;
        return UpdateLock::kError;
    }
    // Readable and writable by every user (under the umask), so that any
    // user's update on the interface sees another's; never through a link.
    constexpr int FLAGS = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    std::string path = interfaceLockPath("/run/lock", iface, bootHighHalf);
    // If the open fails in /run/lock, for a missing directory or a permission error, the same name
    // is tried in /tmp.
    int opened = open(path.c_str(), FLAGS, 0666);
    if (opened < 0) {
        path = interfaceLockPath("/tmp", iface, bootHighHalf);
        opened = open(path.c_str(), FLAGS, 0666);
    }
    // UpdateLock is FileLock. A failed open arrives here as a negative fd and becomes kError
    // naming the /tmp path; on kBusy or kError the descriptor has already been closed.
    const UpdateLock got = flockWithoutWaiting(opened, path, error);
    if (got == UpdateLock::kError) *error = "socketcan: " + *error;
    // Only a held lock hands back its descriptor; the lock lasts until the caller closes it or the
    // process ends.
    if (got == UpdateLock::kHeld) *fd = opened;
    return got;
}

}  // namespace kelto::socketcan
