// Stand-in of the controller's CAN session multiplexer over our own buses
// (can_backend.h). A process's session starts at its first platform call,
// which opens the bus that KELTO_CAN_BUS selects (bus_selection.h) with the
// backend of its word (bus_backends.h); every call after it goes to that
// backend. On a robot controller with the variable unset, the session loads
// the controller's own CAN library instead (controller_library.h) and hands
// every call to it unchanged. When the bus is unusable (a bad selection, a
// bus that cannot be opened or read, a controller's library that cannot be
// loaded) every call fails with ERR_CANSessionMux_NotInitialized and one line
// on standard error says why, once per process.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CANSessionMux.h"
#include "bus_backends.h"
#include "bus_selection.h"
#include "can_backend.h"
#include "can_session_mux_internal.h"
#include "clock.h"
#include "controller_library.h"
#include "update_lock.h"

#define KELTO_C_API extern "C" __attribute__((visibility("default")))

namespace {

using kelto::bus::BusFrame;
using kelto::bus::CanBackend;
using kelto::bus::Received;
using kelto::bus::UpdateLock;

constexpr uint8_t MAX_PAYLOAD = 8;

struct Session {
    bool opened = false;  // the first call has tried to open the bus
    std::unique_ptr<CanBackend> bus;
    bool controller = false;  // every call goes to the controller's library
    kelto::frc::ControllerLibrary library;
    bool complained = false;
};

// Where an unset KELTO_CAN_BUS finds the controller's library.
std::vector<std::string>& controllerDirs() {
    static std::vector<std::string> dirs = kelto::bus::controllerLibraryDirs();
    return dirs;
}

// Set in a forked child: its first call starts a session of its own (own
// file descriptors, so that its file locks and sockets are its own).
bool forked = false;

void onForkChild() {
    forked = true;
}

Session& session() {
    static Session s;
    static const bool registered = pthread_atfork(nullptr, nullptr, onForkChild) == 0;
    (void)registered;
    if (forked) {
        forked = false;
        s = Session{};
    }
    return s;
}

void complainOnce(Session& s, const std::string& line) {
    if (s.complained) return;
    s.complained = true;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// On a controller: its own library, or (a copy of this stand-in found
// there) the selection an unset variable makes elsewhere.
kelto::bus::BusSelection useController(Session& s, const kelto::bus::BusSelection& selection) {
    std::string err;
    switch (kelto::frc::loadControllerLibrary(selection.where, &s.library, &err)) {
        case kelto::frc::Loaded::kLoaded:
            s.controller = true;
            break;
        case kelto::frc::Loaded::kOurs:
            return kelto::bus::parseBusSelection(nullptr);
        case kelto::frc::Loaded::kFailed:
            complainOnce(s, "kelto: " + err);
            break;
    }
    return selection;
}

// Opens the bus of this process at its first call: the controller's
// library, or a bus of ours (null after one complaint when it cannot be
// used).
void openBus(Session& s, int64_t nowUs) {
    s.opened = true;
    kelto::bus::BusSelection selection = kelto::bus::busSelectionFromEnv(controllerDirs());
    if (selection.backend == kelto::bus::CONTROLLER_BUS) selection = useController(s, selection);
    if (selection.backend == kelto::bus::CONTROLLER_BUS) return;
    std::string err;
    s.bus = kelto::frc::openSelectedBackend(selection, nowUs, &err);
    if (!s.bus) complainOnce(s, selection.backend.empty() ? err : "kelto: " + err);
    const std::string note = s.bus ? kelto::frc::busNote(selection) : "";
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
}

// The session of this process, its bus opened.
Session& openedSession(int64_t nowUs) {
    Session& s = session();
    if (!s.opened) openBus(s, nowUs);
    return s;
}

int32_t sendFrame(Session& s, int64_t now, uint32_t messageID, const uint8_t* data,
                  uint8_t dataSize) {
    CanBackend* b = s.bus.get();
    if (dataSize > MAX_PAYLOAD || (data == nullptr && dataSize > 0))
        return ERR_CANSessionMux_InvalidBuffer;
    if (!b) return ERR_CANSessionMux_NotInitialized;
    BusFrame f{};
    f.timeUs = now;
    f.id = messageID;
    f.len = dataSize;
    if (dataSize > 0) std::memcpy(f.data, data, dataSize);
    std::string err;
    if (!b->send(f, &err)) {
        complainOnce(s, "kelto: " + err);
        return ERR_CANSessionMux_NotInitialized;
    }
    return CAN_SESSION_MUX_OK;
}

int32_t receiveFrame(Session& s, int64_t now, uint32_t* messageID, uint32_t mask, uint8_t* data,
                     uint8_t* dataSize, uint32_t* timeStamp) {
    CanBackend* b = s.bus.get();
    if (messageID == nullptr || data == nullptr) return ERR_CANSessionMux_InvalidBuffer;
    if (!b) return ERR_CANSessionMux_NotInitialized;
    BusFrame f{};
    std::string err;
    switch (b->receive(*messageID, mask, now, &f, &err)) {
        case Received::kError:
            complainOnce(s, "kelto: " + err);
            return ERR_CANSessionMux_NotInitialized;
        case Received::kNothing:
            return ERR_CANSessionMux_MessageNotFound;
        case Received::kFrame:
            break;
    }
    if (f.len > MAX_PAYLOAD) {
        complainOnce(s, "kelto: the bus handed over a frame of " + std::to_string(f.len) +
                            " bytes; a CAN frame holds at most 8");
        return ERR_CANSessionMux_NotInitialized;
    }
    std::memcpy(data, f.data, f.len);
    if (dataSize) *dataSize = f.len;
    if (timeStamp) *timeStamp = static_cast<uint32_t>(f.timeUs / 1000);  // bus time, ms
    *messageID = f.id;
    return CAN_SESSION_MUX_OK;
}

int32_t lockUpdates(uint32_t bootHighHalf) {
    Session& s = openedSession(kelto::nowUs());
    if (s.controller) return KELTO_UPDATE_LOCK_BY_CALLER;
    CanBackend* b = s.bus.get();
    if (!b) return ERR_CANSessionMux_NotInitialized;
    std::string err;
    switch (b->lockUpdates(static_cast<uint16_t>(bootHighHalf), &err)) {
        case UpdateLock::kHeld:
            return KELTO_UPDATE_LOCK_HELD;
        case UpdateLock::kBusy:
            return KELTO_UPDATE_LOCK_BUSY;
        case UpdateLock::kError:
            break;
    }
    complainOnce(s, "kelto: " + err);
    return ERR_CANSessionMux_NotInitialized;
}

}  // namespace

namespace kelto::frc {

void forgetCanSession() {
    session() = Session{};
}

void searchControllerLibraryIn(const std::vector<std::string>& dirs) {
    controllerDirs() = dirs;
}

}  // namespace kelto::frc

// On our buses periodic sending (periodMs > 0) is not offered: the frame
// goes out once.
KELTO_C_API void FRC_NetworkCommunication_CANSessionMux_sendMessage(
    uint32_t messageID, const uint8_t* data, uint8_t dataSize, int32_t periodMs, int32_t* status) {
    const int64_t now = kelto::nowUs();
    Session& s = openedSession(now);
    if (s.controller) return s.library.send(messageID, data, dataSize, periodMs, status);
    const int32_t st = sendFrame(s, now, messageID, data, dataSize);
    if (status) *status = st;
}

// On our buses timeStamp receives the frame's bus time in milliseconds,
// modulo 2^32.
KELTO_C_API void FRC_NetworkCommunication_CANSessionMux_receiveMessage(
    uint32_t* messageID, uint32_t messageIDMask, uint8_t* data, uint8_t* dataSize,
    uint32_t* timeStamp, int32_t* status) {
    const int64_t now = kelto::nowUs();
    Session& s = openedSession(now);
    if (s.controller)
        return s.library.receive(messageID, messageIDMask, data, dataSize, timeStamp, status);
    const int32_t st = receiveFrame(s, now, messageID, messageIDMask, data, dataSize, timeStamp);
    if (status) *status = st;
}

// Not part of the controller's library: the CAN port finds it at run time.
KELTO_C_API int32_t KELTO_CANSessionMux_lockUpdates(uint32_t bootHighHalf) {
    return lockUpdates(bootHighHalf);
}
