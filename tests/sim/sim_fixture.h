// A fresh simulated bus in a temporary directory per test, on virtual time,
// driven through the platform CAN calls as a tool drives it.
#ifndef KELTO_TESTS_SIM_FIXTURE_H
#define KELTO_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "CANSessionMux.h"
#include "can_session_mux_internal.h"
#include "device_json.h"
#include "device_model.h"
#include "scratch_dir.h"
#include "sim_bus.h"
#include "virtual_clock.h"

namespace kelto::sim::testing {

// Mask with every bit set, so receive() accepts only the exact identifier.
constexpr uint32_t kAllBits = 0xFFFFFFFF;
// Virtual clock start in microseconds. Expected stamps in the tests are this plus an offset,
// divided by 1000.
constexpr int64_t kStartUs = 1700000000000000;

// status starts at 1 so a 0 proves the call wrote it, and data is filled only on success.
struct Received {
    int32_t status = 1;
    uint32_t id = 0;
    std::vector<uint8_t> data;
};

class SimBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = root_ + "/bus";
        // Points the platform CAN calls at the simulated bus in dir_. The final argument
        // overwrites any value set before.
        setenv("KELTO_CAN_BUS", ("sim:" + dir_).c_str(), 1);
        // The clock is reset before the bus opens and devices are added, so all device timing
        // counts from kStartUs.
        virtualClockReset(kStartUs);
        // Forgets any CAN session from an earlier test, so this test's first platform call is its
        // first call against this bus, which the presence tests rely on.
        kelto::frc::forgetCanSession();
        std::string err;
        // admin_ reads and edits the bus image directly, apart from the platform calls the tests
        // make as a tool does.
        admin_ = openBus(dir_, &err);
        ASSERT_TRUE(admin_) << err;
    }

    void TearDown() override {
        kelto::frc::forgetCanSession();
        admin_.reset();
    }

    // Adds a device as `kelto_sim add KIND ID KEY=VALUE...` does, at the current virtual time.
    void add(Kind kind, int id, std::initializer_list<const char*> pairs = {}) {
        std::string err;
        bool ok = busEdit(
            *admin_,
            [&](BusImage& image, std::string*) {
                // Takes the first unused slot, and slotCount only grows: with slots 0 and 1 used
                // and slotCount 2, the device goes into slot 2 and slotCount becomes 3.
                int slot = 0;
                while (image.slots[slot].used) ++slot;
                // The add time is stored with the device, and presence frames are phased from it.
                image.slots[slot] = newDevice(kind, static_cast<uint8_t>(id), kelto::nowUs());
                if (image.header.slotCount <= static_cast<uint32_t>(slot))
                    image.header.slotCount = slot + 1;
                // Pairs are applied after newDevice, so they override its defaults.
                applyPairs(image.slots[slot], kind, pairs);
                return true;
            },
            &err);
        ASSERT_TRUE(ok) << err;
    }

    // Changes a device as `kelto_sim set` does.
    void set(Kind kind, int id, std::initializer_list<const char*> pairs) {
        std::string err;
        bool ok = busEdit(
            *admin_,
            [&](BusImage& image, std::string* e) {
                // A missing device sets the message and returns false, so busEdit fails and the
                // assertion reports it.
                int slot = findDevice(image, kind, id);
                if (slot < 0) *e = "no such device";
                if (slot < 0) return false;
                applyPairs(image.slots[slot], kind, pairs);
                return true;
            },
            &err);
        ASSERT_TRUE(ok) << err;
    }

    // The device's state; fails the test when it is not on the bus.
    Device device(Kind kind, int id) {
        BusImage image;
        std::string err;
        EXPECT_TRUE(busRead(*admin_, &image, &err)) << err;
        int slot = findDevice(image, kind, id);
        EXPECT_GE(slot, 0) << "no device " << id;
        // When the device is missing, the failure is recorded and a value-initialised Device is
        // returned, so callers can still read its fields.
        return slot < 0 ? Device{} : image.slots[slot];
    }

    bool present(Kind kind, int id) {
        BusImage image;
        std::string err;
        // Unlike device(), records no failure. false covers both a failed read and an absent
        // device.
        return busRead(*admin_, &image, &err) && findDevice(image, kind, id) >= 0;
    }

    static int32_t send(uint32_t id, std::vector<uint8_t> data = {}) {
        int32_t status = 1;
        // An empty payload goes out as a null pointer with size 0, which is the query form. The 0
        // that follows is the period argument.
        FRC_NetworkCommunication_CANSessionMux_sendMessage(id, data.empty() ? nullptr : data.data(),
                                                           static_cast<uint8_t>(data.size()), 0,
                                                           &status);
        return status;
    }

    static Received receive(uint32_t id) {
        Received r;
        r.id = id;
        uint8_t buf[8] = {};
        // size goes in as the buffer capacity and comes back as the frame length, which then sizes
        // data. r.id is passed in and written back the same way.
        uint8_t size = 8;
        uint32_t stamp = 0;
        FRC_NetworkCommunication_CANSessionMux_receiveMessage(&r.id, kAllBits, buf, &size, &stamp,
                                                              &r.status);
        if (r.status == 0) r.data.assign(buf, buf + size);
        return r;
    }

    // Widened to 64 bits before the multiplication by 1000.
    static void advanceMs(int ms) { virtualClockAdvanceUs(static_cast<int64_t>(ms) * 1000); }

    // An 8-byte frame from `head` (bytes 0..) with the last byte set so the
    // eight bytes add up to 0x46 modulo 256.
    static std::vector<uint8_t> sumFrame(std::vector<uint8_t> head) {
        // Pads to seven bytes with 0x11, cutting a longer head to seven. The last byte is 0x46
        // minus the sum, wrapping in the uint8_t cast.
        head.resize(7, 0x11);
        unsigned sum = 0;
        for (uint8_t b : head) sum += b;
        head.push_back(static_cast<uint8_t>(0x46 - sum));
        return head;
    }

    // scratch_ must be declared before root_, because root_ is initialised from its path.
    ScratchDir scratch_{"kelto-sim-test"};
    const std::string root_ = scratch_.path();
    std::string dir_;
    std::unique_ptr<Bus> admin_;

  private:
    static void applyPairs(Device& d, Kind kind, std::initializer_list<const char*> pairs) {
        for (const char* p : pairs) {
            KeyValue kv;
            std::string err;
            bool usage = false;
            // A failed ASSERT here returns from applyPairs only. The remaining pairs are skipped
            // and the calling test goes on.
            ASSERT_TRUE(parseKeyValue(p, kind, &kv, &err, &usage)) << p << ": " << err;
            // Each pair is applied at the current virtual time.
            applyKeyValue(d, kv, kelto::nowUs());
        }
    }
};

}  // namespace kelto::sim::testing

#endif
