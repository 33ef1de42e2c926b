// The socketcan backend's parts that need no CAN interface: the interface
// names it takes and the per-interface update lock. Its refusals through
// KELTO_CAN_BUS are tested with the stand-in (tests/standin), its receive
// semantics on a live interface on a real kernel (tests/realcan).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "can_backend.h"
#include "socketcan.h"

namespace {

TEST(SocketCanSelection, InterfaceNameRulesFollowTheKernel) {
    using kelto::socketcan::interfaceNameProblem;
    EXPECT_EQ(interfaceNameProblem("can0"), "");
    EXPECT_EQ(interfaceNameProblem("abcdefghijklmno"), "");  // 15 bytes: the longest
    EXPECT_EQ(interfaceNameProblem("can-usb.1_x"), "");
    EXPECT_NE(interfaceNameProblem(std::string("ca\0n", 4)), "");
    EXPECT_NE(interfaceNameProblem("can\x7f"), "");
    EXPECT_NE(interfaceNameProblem("."), "");
}

// The update lock is per interface and per bootloader kind, and a second
// holder is refused at once until the first descriptor closes.
TEST(SocketCanLock, OneHolderPerInterfaceAndKind) {
    using kelto::bus::UpdateLock;
    std::string err;
    const std::string iface = "kt" + std::to_string(getpid() % 100000);
    int first = -1;
    ASSERT_EQ(kelto::socketcan::lockInterfaceUpdates(iface, 0x1b07, &first, &err),
              UpdateLock::kHeld)
        << err;
    int other = -1;
    EXPECT_EQ(kelto::socketcan::lockInterfaceUpdates(iface, 0x1b07, &other, &err),
              UpdateLock::kBusy);
    int motor = -1;
    EXPECT_EQ(kelto::socketcan::lockInterfaceUpdates(iface, 0x1a07, &motor, &err),
              UpdateLock::kHeld);
    int elsewhere = -1;
    EXPECT_EQ(kelto::socketcan::lockInterfaceUpdates(iface + "x", 0x1b07, &elsewhere, &err),
              UpdateLock::kHeld);
    close(first);
    EXPECT_EQ(kelto::socketcan::lockInterfaceUpdates(iface, 0x1b07, &other, &err),
              UpdateLock::kHeld);
    for (int fd : {other, motor, elsewhere}) close(fd);
    for (const std::string& name : {iface, iface + "x"})
        for (uint16_t kind : {0x1b07, 0x1a07})
            for (const char* dir : {"/run/lock", "/tmp"})
                unlink(kelto::socketcan::interfaceLockPath(dir, name, kind).c_str());
    int bad = -1;
    EXPECT_EQ(kelto::socketcan::lockInterfaceUpdates("a/b", 0x1b07, &bad, &err),
              UpdateLock::kError);
    EXPECT_NE(err.find("holds no '/'"), std::string::npos) << err;
}

}  // namespace
