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
//
// Streams (openStreamSession, readStreamSession, closeStreamSession):
//   - a stream receives every frame matching its id/mask that reaches the
//     bus after it opened: frames other processes send and the devices'
//     (presence frames, replies, bootloader answers), each with its bus time
//     in ms (uint32, wrapping), oldest first. Frames this process sent are
//     not handed to its streams (as with receiveMessage).
//   - at most maxMessages wait; a newer frame pushes out the oldest, which
//     is counted per stream (KELTO_CANSessionMux_streamDropped,
//     kelto_stream_extras.h: our own call, absent from the controller's
//     library).
//   - a stream is a copy of the traffic: it takes no frame away from
//     receiveMessage of this or any process, nor from another stream, so
//     watching beside a tool's run changes none of its frames, output or
//     exit status.
//   - up to 64 streams per process (bus::MAX_STREAMS); one more fails with
//     ERR_CANSessionMux_NotAllowed. A handle that names no open stream of
//     this process: ERR_CANSessionMux_NotAllowed (a close of one does
//     nothing). Null pointers, maxMessages 0: ERR_CANSessionMux_InvalidBuffer.
//     A read returns at once, with *messagesRead 0 when nothing waits.
// getCANStatus: the share (0 to 1) of bus time that frames took since this
// process's previous call (the first call: the second before), by
// canFrameBits at 1 Mbit/s (frame_bits.h); the counts are cumulative since
// the bus came up. With the controller's library, the four calls go to it,
// looked up at their first use; a library without them fails them with
// ERR_CANSessionMux_NotInitialized and one line on standard error, and its
// two other calls work on.
#include <pthread.h>

#include <algorithm>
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
#include "kelto_stream_extras.h"
#include "update_lock.h"

#define KELTO_C_API extern "C" __attribute__((visibility("default")))

namespace {

using kelto::bus::BusFrame;
using kelto::bus::BusStatus;
using kelto::bus::CanBackend;
using kelto::bus::Received;
using kelto::bus::StreamResult;
using kelto::bus::UpdateLock;

constexpr uint8_t MAX_PAYLOAD = 8;

struct Session {
    bool opened = false;  // the first call has tried to open the bus
    std::unique_ptr<CanBackend> bus;
    bool controller = false;  // every call goes to the controller's library
    kelto::frc::ControllerLibrary library;
    bool complained = false;
    bool streamsComplained = false;  // the controller's library lacks the stream calls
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

// The stream and status calls of the controller's library, or null after
// one line on standard error when it lacks them.
const kelto::frc::StreamCalls* controllerStreams(Session& s) {
    std::string err;
    if (kelto::frc::lookUpStreamCalls(&s.library, &err)) return &s.library.streams;
    if (!s.streamsComplained) {
        s.streamsComplained = true;
        std::fprintf(stderr, "kelto: %s\n", err.c_str());
        std::fflush(stderr);
    }
    return nullptr;
}

int32_t streamStatus(Session& s, StreamResult r, const std::string& err) {
    switch (r) {
        case StreamResult::kOk:
            return CAN_SESSION_MUX_OK;
        case StreamResult::kUnknownHandle:
        case StreamResult::kTooMany:
            return ERR_CANSessionMux_NotAllowed;
        case StreamResult::kError:
            break;
    }
    complainOnce(s, "kelto: " + err);
    return ERR_CANSessionMux_NotInitialized;
}

int32_t openStream(Session& s, int64_t now, uint32_t* handle, uint32_t id, uint32_t mask,
                   uint32_t maxMessages) {
    if (handle == nullptr || maxMessages == 0) return ERR_CANSessionMux_InvalidBuffer;
    CanBackend* b = s.bus.get();
    if (!b) return ERR_CANSessionMux_NotInitialized;
    std::string err;
    return streamStatus(s, b->openStream(id, mask, maxMessages, now, handle, &err), err);
}

int32_t readStream(Session& s, int64_t now, uint32_t handle, tCANStreamMessage* messages,
                   uint32_t toRead, uint32_t* read) {
    if (read == nullptr || (messages == nullptr && toRead > 0))
        return ERR_CANSessionMux_InvalidBuffer;
    *read = 0;
    CanBackend* b = s.bus.get();
    if (!b) return ERR_CANSessionMux_NotInitialized;
    std::vector<BusFrame> frames(std::min<uint32_t>(toRead, 4096));
    uint32_t done = 0;
    std::string err;
    // In pieces of at most 4096, so that a huge messagesToRead allocates little.
    do {
        uint32_t got = 0;
        const uint32_t want = std::min<uint32_t>(toRead - done, 4096);
        const StreamResult r = b->readStream(handle, now, frames.data(), want, &got, &err);
        if (r != StreamResult::kOk) return streamStatus(s, r, err);
        for (uint32_t i = 0; i < got; ++i) {
            tCANStreamMessage& m = messages[done + i];
            const BusFrame& f = frames[i];
            m.messageID = f.id;
            m.timeStamp = static_cast<uint32_t>(f.timeUs / 1000);  // bus time, ms
            std::memset(m.data, 0, sizeof m.data);
            std::memcpy(m.data, f.data, std::min<uint8_t>(f.len, MAX_PAYLOAD));
            m.dataSize = std::min<uint8_t>(f.len, MAX_PAYLOAD);
        }
        done += got;
        *read = done;
        if (got < want) break;
    } while (done < toRead);
    return CAN_SESSION_MUX_OK;
}

int32_t busStatus(Session& s, int64_t now, float* share, uint32_t* busOff, uint32_t* txFull,
                  uint32_t* rxErrors, uint32_t* txErrors) {
    if (!share || !busOff || !txFull || !rxErrors || !txErrors)
        return ERR_CANSessionMux_InvalidBuffer;
    CanBackend* b = s.bus.get();
    if (!b) return ERR_CANSessionMux_NotInitialized;
    BusStatus st{};
    std::string err;
    if (!b->status(now, &st, &err)) {
        complainOnce(s, "kelto: " + err);
        return ERR_CANSessionMux_NotInitialized;
    }
    *share = static_cast<float>(std::clamp(st.share, 0.0, 1.0));
    *busOff = st.busOff;
    *txFull = st.txFull;
    *rxErrors = st.rxErrors;
    *txErrors = st.txErrors;
    return CAN_SESSION_MUX_OK;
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

KELTO_C_API void FRC_NetworkCommunication_CANSessionMux_openStreamSession(uint32_t* sessionHandle,
                                                                          uint32_t messageID,
                                                                          uint32_t messageIDMask,
                                                                          uint32_t maxMessages,
                                                                          int32_t* status) {
    const int64_t now = kelto::nowUs();
    Session& s = openedSession(now);
    if (s.controller) {
        const kelto::frc::StreamCalls* c = controllerStreams(s);
        if (c) return c->open(sessionHandle, messageID, messageIDMask, maxMessages, status);
        if (status) *status = ERR_CANSessionMux_NotInitialized;
        return;
    }
    const int32_t st = openStream(s, now, sessionHandle, messageID, messageIDMask, maxMessages);
    if (status) *status = st;
}

KELTO_C_API void FRC_NetworkCommunication_CANSessionMux_readStreamSession(
    uint32_t sessionHandle, struct tCANStreamMessage* messages, uint32_t messagesToRead,
    uint32_t* messagesRead, int32_t* status) {
    const int64_t now = kelto::nowUs();
    Session& s = openedSession(now);
    if (s.controller) {
        const kelto::frc::StreamCalls* c = controllerStreams(s);
        if (c) return c->read(sessionHandle, messages, messagesToRead, messagesRead, status);
        if (messagesRead) *messagesRead = 0;
        if (status) *status = ERR_CANSessionMux_NotInitialized;
        return;
    }
    const int32_t st = readStream(s, now, sessionHandle, messages, messagesToRead, messagesRead);
    if (status) *status = st;
}

KELTO_C_API void FRC_NetworkCommunication_CANSessionMux_closeStreamSession(uint32_t sessionHandle) {
    Session& s = openedSession(kelto::nowUs());
    if (s.controller) {
        const kelto::frc::StreamCalls* c = controllerStreams(s);
        if (c) c->close(sessionHandle);
        return;
    }
    if (s.bus) s.bus->closeStream(sessionHandle);
}

KELTO_C_API void FRC_NetworkCommunication_CANSessionMux_getCANStatus(
    float* percentBusUtilization, uint32_t* busOffCount, uint32_t* txFullCount,
    uint32_t* receiveErrorCount, uint32_t* transmitErrorCount, int32_t* status) {
    const int64_t now = kelto::nowUs();
    Session& s = openedSession(now);
    if (s.controller) {
        const kelto::frc::StreamCalls* c = controllerStreams(s);
        if (c)
            return c->status(percentBusUtilization, busOffCount, txFullCount, receiveErrorCount,
                             transmitErrorCount, status);
        if (status) *status = ERR_CANSessionMux_NotInitialized;
        return;
    }
    const int32_t st = busStatus(s, now, percentBusUtilization, busOffCount, txFullCount,
                                 receiveErrorCount, transmitErrorCount);
    if (status) *status = st;
}

// Not part of the controller's library (kelto_stream_extras.h).
KELTO_C_API uint32_t KELTO_CANSessionMux_streamDropped(uint32_t sessionHandle) {
    Session& s = openedSession(kelto::nowUs());
    uint32_t dropped = 0;
    if (!s.controller && s.bus && s.bus->streamDropped(sessionHandle, &dropped)) return dropped;
    return 0;
}
