// interfaceErrors (socketcan.h): one RTM_GETLINK request over rtnetlink for
// the interface, and the CAN attributes of its answer (linux/can/netlink.h):
// IFLA_LINKINFO / IFLA_INFO_DATA / IFLA_CAN_STATE and IFLA_CAN_BERR_COUNTER,
// IFLA_LINKINFO / IFLA_INFO_XSTATS (struct can_device_stats).
#include <net/if.h>

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socketcan.h"

namespace kelto::socketcan {

namespace {

// Calls `take(type, data, len)` for each attribute in [data, data + len).
template <class Take>
void eachAttribute(const void* data, size_t len, Take take) {
    const auto* a = static_cast<const rtattr*>(data);
    auto left = static_cast<unsigned int>(len);
    // RTA_OK stops at the first attribute whose header or length does not fit in what is left, so
    // a truncated answer ends the walk rather than reading past it. NLA_TYPE_MASK strips the
    // nested and byte-order flag bits so the type compares plainly.
    for (; RTA_OK(a, left); a = RTA_NEXT(a, left))
        take(a->rta_type & NLA_TYPE_MASK, RTA_DATA(a), static_cast<size_t>(RTA_PAYLOAD(a)));
}

// Each attribute is taken only when its payload is at least as long as the value copied out.
// memcpy avoids unaligned reads of the payload.
void takeCanData(const void* data, size_t len, InterfaceErrors* out) {
    eachAttribute(data, len, [&](unsigned type, const void* p, size_t n) {
        if (type == IFLA_CAN_STATE && n >= sizeof(uint32_t)) {
            out->haveState = true;
            std::memcpy(&out->state, p, sizeof out->state);
        } else if (type == IFLA_CAN_BERR_COUNTER && n >= sizeof(can_berr_counter)) {
            can_berr_counter c{};
            std::memcpy(&c, p, sizeof c);
            out->haveCounters = true;
            out->txErrors = c.txerr;
            out->rxErrors = c.rxerr;
        }
    });
}

// IFLA_INFO_DATA nests the CAN attributes; IFLA_INFO_XSTATS holds can_device_stats, of which only
// the bus-off and error-passive counts are kept.
void takeLinkInfo(const void* data, size_t len, InterfaceErrors* out) {
    eachAttribute(data, len, [&](unsigned type, const void* p, size_t n) {
        if (type == IFLA_INFO_DATA) {
            takeCanData(p, n, out);
        } else if (type == IFLA_INFO_XSTATS && n >= sizeof(can_device_stats)) {
            can_device_stats st{};
            std::memcpy(&st, p, sizeof st);
            out->haveStats = true;
            out->busOff = st.bus_off;
            out->errorPassive = st.error_passive;
        }
    });
}

}  // namespace

// Resetting *out first leaves every have flag false for an attribute the answer lacks.
bool interfaceErrors(const std::string& iface, InterfaceErrors* out, std::string* error) {
    *out = InterfaceErrors{};
    // if_nametoindex gives 0 for a name with no interface.
    const unsigned index = if_nametoindex(iface.c_str());
    if (index == 0) {
        *error = "socketcan: no network interface \"" + iface + "\"";
        return false;
    }
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *error = std::string("socketcan: cannot open a netlink socket: ") + std::strerror(errno);
        return false;
    }
    // The header is followed by an ifinfomsg with no attributes, and nlmsg_len covers both.
    // Without NLM_F_DUMP the kernel describes only the link with this index.
    struct {
        nlmsghdr head;
        ifinfomsg info;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = RTM_GETLINK;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.head.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    // Only one datagram is read. Aligning the buffer to nlmsghdr keeps the cast in the loop below
    // aligned.
    alignas(nlmsghdr) char answer[16384];
    ssize_t n = -1;
    // A failed or short send leaves n at -1, so the error below reports errno from the send.
    if (send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        do {
            n = recv(fd, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
    }
    // errno is saved before close, which may change it.
    const int err = errno;
    close(fd);
    if (n < 0) {
        *error = std::string("socketcan: cannot ask the kernel about ") + iface + ": " +
                 std::strerror(err);
        return false;
    }
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        // An error message carries a negative errno in nlmsgerr::error, so it is negated for
        // strerror.
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            *error = std::string("socketcan: the kernel did not describe ") + iface + ": " +
                     std::strerror(-e->error);
            return false;
        }
        // The first RTM_NEWLINK ends the search with true, even if it has no IFLA_LINKINFO; the
        // have flags then stay false.
        if (h->nlmsg_type != RTM_NEWLINK) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        eachAttribute(IFLA_RTA(info), IFLA_PAYLOAD(h),
                      [&](unsigned type, const void* p, size_t len) {
                          if (type == IFLA_LINKINFO) takeLinkInfo(p, len, out);
                      });
        return true;
    }
    *error = "socketcan: the kernel did not describe " + iface;
    return false;
}

}  // namespace kelto::socketcan
