// The stand-in on a robot controller: with KELTO_CAN_BUS unset and the
// controller's own CAN library in one of its folders, every call goes to that
// library unchanged (here a double of it, tests/controller/can_double.c); a
// copy of the stand-in found there is no controller's library; one that
// cannot be loaded fails every call, said once; a set variable still chooses
// our buses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CANSessionMux.h"
#include "bus_selection.h"
#include "can_session_mux_internal.h"
#include "controller_library.h"
#include "scoped_env.h"
#include "scratch_dir.h"
#include "update_lock.h"

namespace {

namespace fs = std::filesystem;
using kelto::frc::Loaded;

// The devices rules below script frames with these two identifiers, written in hex.
constexpr uint32_t NAME_7 = 0x08073807;
constexpr uint32_t PRESENCE_7 = 0x08072407;

class ControllerLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both folders must exist before the double or the library is put there.
        fs::create_directories(frcDir_);
        fs::create_directories(doubleDir_);
        // The search list puts an absent folder first, so the search must skip it and find the
        // library in frcDir_.
        kelto::frc::searchControllerLibraryIn({root_ + "/missing", frcDir_});
        // Forgetting the session makes the next C call run selection again with this search list.
        kelto::frc::forgetCanSession();
    }
    void TearDown() override {
        // Restores the default folder list so later tests do not search this test's scratch
        // folder.
        kelto::frc::searchControllerLibraryIn(kelto::bus::controllerLibraryDirs());
        kelto::frc::forgetCanSession();
    }

    // The controller's folder holds `library` under the controller's name.
    void install(const std::string& library) {
        // Overwriting lets one test replace the installed library between cases.
        fs::copy_file(library, frcDir_ + "/" + kelto::bus::CONTROLLER_LIBRARY,
                      fs::copy_options::overwrite_existing);
    }
    // The temporary stream is flushed and closed by the end of the statement, before the next call
    // reads the rules.
    void devices(const std::string& rules) { std::ofstream(doubleDir_ + "/devices") << rules; }
    std::string sent() {
        // The double's log of every frame it was given, one id#payload line each; empty if nothing
        // was sent.
        std::ifstream in(doubleDir_ + "/sent");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static int32_t send(uint32_t id, const uint8_t* data, uint8_t size) {
        // Starting at 1 shows a call that never writes the status.
        int32_t status = 1;
        FRC_NetworkCommunication_CANSessionMux_sendMessage(id, data, size, 0, &status);
        return status;
    }
    // Status, and the payload when there is one.
    static int32_t receive(uint32_t id, std::string* payload = nullptr) {
        // Size and stamp pointers are non-null here, unlike the null-pointer cases in the
        // multiplexer tests.
        uint8_t data[8] = {};
        uint8_t size = 0;
        uint32_t stamp = 0;
        int32_t status = 1;
        FRC_NetworkCommunication_CANSessionMux_receiveMessage(&id, 0xFFFFFFFF, data, &size, &stamp,
                                                              &status);
        // The payload is only taken on success, and only size bytes of it.
        if (payload && status == 0) payload->assign(reinterpret_cast<char*>(data), size);
        return status;
    }

    ScratchDir scratch_{"kelto-controller-test"};
    const std::string root_ = scratch_.path();
    const std::string frcDir_ = root_ + "/usr/local/frc/lib";
    const std::string doubleDir_ = root_ + "/double";
    ScopedEnv bus_{"KELTO_CAN_BUS", nullptr};
    // The double reads its devices rules from this folder and writes sent there; it is declared
    // after doubleDir_, which must already be built when its c_str() is taken.
    ScopedEnv double_{"CAN_DOUBLE_DIR", doubleDir_.c_str()};
    // HOME points into the scratch folder, so an embedded simulated bus would appear under
    // root_/.local/state/kelto, where the tests look.
    ScopedEnv home_{"HOME", root_.c_str()};
    // Unset so only HOME decides where an embedded bus would go.
    ScopedEnv state_{"XDG_STATE_HOME", nullptr};
};

TEST_F(ControllerLibrary, UnsetVariableHandsEveryCallToTheControllersLibrary) {
    install(KELTO_CAN_DOUBLE);
    devices("every 1 08072407#00\nanswer 08073807#526f626f74\n");
    // An empty send; the double logs it as "08073807#".
    EXPECT_EQ(send(NAME_7, nullptr, 0), 0);
    std::string name;
    // The answer rule gives this receive its payload, which the test expects to read as "Robot".
    EXPECT_EQ(receive(NAME_7, &name), 0);
    EXPECT_EQ(name, "Robot");
    const uint8_t renamed[] = {'A', 'r', 'm'};
    EXPECT_EQ(send(NAME_7, renamed, 3), 0);
    // Both sends reach the double in order, each payload in hex, empty for the first.
    EXPECT_EQ(sent(), "08073807#\n08073807#41726D\n");
    // the library's own answer to a receive without a frame
    EXPECT_EQ(receive(NAME_7), ERR_CANSessionMux_MessageNotFound);
    EXPECT_EQ(receive(PRESENCE_7), 0);
    // no simulated bus was made in the home
    EXPECT_FALSE(fs::exists(root_ + "/.local/state/kelto"));
}

TEST_F(ControllerLibrary, StatusesOfTheControllersLibraryPassUnchanged) {
    install(KELTO_CAN_DOUBLE);
    devices("send-status -12345\n");
    // A status the double is told to return reaches the caller as it is, with no mapping.
    EXPECT_EQ(send(NAME_7, nullptr, 0), -12345);
    // The port keeps the update lock itself, as with the controller's library alone.
    EXPECT_EQ(KELTO_CANSessionMux_lockUpdates(0x1b07), KELTO_UPDATE_LOCK_BY_CALLER);
}

TEST_F(ControllerLibrary, SetVariableStillChoosesOurBus) {
    install(KELTO_CAN_DOUBLE);
    // The scoped value overrides the fixture's unset for the rest of this test only.
    ScopedEnv sim("KELTO_CAN_BUS", ("sim:" + root_ + "/trial").c_str());
    EXPECT_EQ(send(NAME_7, nullptr, 0), 0);
    // Nothing reached the double: the frame went to the sim bus at root_/trial.
    EXPECT_EQ(sent(), "");
    EXPECT_TRUE(fs::exists(root_ + "/trial"));
}

TEST_F(ControllerLibrary, CopyOfTheStandInThereIsNoControllersLibrary) {
    install(KELTO_STANDIN_LIBRARY);
    kelto::frc::ControllerLibrary lib;
    std::string err;
    EXPECT_EQ(kelto::frc::loadControllerLibrary(frcDir_ + "/" + kelto::bus::CONTROLLER_LIBRARY,
                                                &lib, &err),
              Loaded::kOurs);
    // so the session takes the embedded simulated bus, as off a controller
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(NAME_7, nullptr, 0), 0);
    testing::internal::GetCapturedStderr();
    // The fallback made the embedded bus under HOME.
    EXPECT_TRUE(fs::exists(root_ + "/.local/state/kelto"));
}

TEST_F(ControllerLibrary, StreamAndStatusCallsGoToTheControllersLibrary) {
    install(KELTO_CAN_DOUBLE);
    devices("every 1 08072407#00\nanswer 08073807#526f626f74\nbus-status 0.25 1 2 3 4\n");
    uint32_t handle = 0;
    int32_t st = 1;
    // The stream is opened on NAME_7 with every identifier bit compared and room for 8 messages.
    FRC_NetworkCommunication_CANSessionMux_openStreamSession(&handle, NAME_7, 0xFFFFFFFF, 8, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(send(NAME_7, nullptr, 0), 0);
    tCANStreamMessage m[8];
    uint32_t got = 0;
    // The answer to the send above arrives on the stream, not through receive.
    FRC_NetworkCommunication_CANSessionMux_readStreamSession(handle, m, 8, &got, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(got, 1u) << "the library's answer";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m[0].data), m[0].dataSize), "Robot");
    FRC_NetworkCommunication_CANSessionMux_closeStreamSession(handle);
    // After close the double's own refusal comes back unchanged.
    FRC_NetworkCommunication_CANSessionMux_readStreamSession(handle, m, 8, &got, &st);
    EXPECT_EQ(st, ERR_CANSessionMux_NotAllowed) << "the library's own status";
    float share = 0;
    uint32_t c[4] = {};
    // The four counters and the share are the ones the bus-status rule set.
    FRC_NetworkCommunication_CANSessionMux_getCANStatus(&share, &c[0], &c[1], &c[2], &c[3], &st);
    EXPECT_EQ(st, 0);
    EXPECT_FLOAT_EQ(share, 0.25f);
    EXPECT_EQ(std::vector<uint32_t>(c, c + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(ControllerLibrary, LibraryWithoutStreamCallsFailsThemAloneWithOneLine) {
    // This double has only the send and receive calls, so stream and status calls cannot be passed
    // on.
    install(KELTO_CAN_DOUBLE_TWO_CALLS);
    devices("answer 08073807#526f626f74\n");
    testing::internal::CaptureStderr();
    uint32_t handle = 0;
    int32_t st = 1;
    // Two rounds of both calls check that the failure is reported only once.
    for (int i = 0; i < 2; ++i) {
        FRC_NetworkCommunication_CANSessionMux_openStreamSession(&handle, 0, 0, 8, &st);
        EXPECT_EQ(st, ERR_CANSessionMux_NotInitialized);
        float share = 0;
        uint32_t c[4] = {};
        FRC_NetworkCommunication_CANSessionMux_getCANStatus(&share, &c[0], &c[1], &c[2], &c[3],
                                                            &st);
        EXPECT_EQ(st, ERR_CANSessionMux_NotInitialized);
    }
    EXPECT_EQ(send(NAME_7, nullptr, 0), 0) << "its two calls still work";
    std::string name;
    EXPECT_EQ(receive(NAME_7, &name), 0);
    EXPECT_EQ(name, "Robot");
    const std::string err = testing::internal::GetCapturedStderr();
    // The line must start with the name of the first missing call.
    EXPECT_EQ(err.rfind("kelto: the controller's CAN library lacks "
                        "FRC_NetworkCommunication_CANSessionMux_openStreamSession",
                        0),
              0u)
        << err;
    // The only newline is the last character, so four failing calls wrote exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

struct Unusable {
    const char* what;
    const char* file;  // installed as the controller's library; null: garbage bytes
    const char* says;
};

TEST_F(ControllerLibrary, UnusableLibraryFailsEveryCallWithOneLine) {
    // Garbage bytes cannot be loaded at all; the driver library loads but has no send call.
    const Unusable cases[] = {
        {"not a library", nullptr, "cannot be loaded: "},
        {"no CAN calls", KELTO_DRIVER_LIBRARY,
         " lacks FRC_NetworkCommunication_CANSessionMux_sendMessage"},
    };
    for (const Unusable& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file)
            install(c.file);
        else
            std::ofstream(frcDir_ + "/" + kelto::bus::CONTROLLER_LIBRARY) << "not an ELF file\n";
        kelto::frc::forgetCanSession();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(send(NAME_7, nullptr, 0), ERR_CANSessionMux_NotInitialized);
            EXPECT_EQ(receive(NAME_7), ERR_CANSessionMux_NotInitialized);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string head =
            "kelto: the controller's CAN library " + frcDir_ + "/" + kelto::bus::CONTROLLER_LIBRARY;
        // The line starts with the full path of the library that was tried.
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_FALSE(fs::exists(root_ + "/.local/state/kelto"));  // never the simulator
    }
}

}  // namespace
