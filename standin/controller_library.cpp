#include "controller_library.h"

#include <dlfcn.h>

#include "update_lock.h"

namespace kelto::frc {

namespace {

constexpr char SEND[] = "FRC_NetworkCommunication_CANSessionMux_sendMessage";
constexpr char RECEIVE[] = "FRC_NetworkCommunication_CANSessionMux_receiveMessage";
constexpr char OPEN_STREAM[] = "FRC_NetworkCommunication_CANSessionMux_openStreamSession";
constexpr char READ_STREAM[] = "FRC_NetworkCommunication_CANSessionMux_readStreamSession";
constexpr char CLOSE_STREAM[] = "FRC_NetworkCommunication_CANSessionMux_closeStreamSession";
constexpr char GET_STATUS[] = "FRC_NetworkCommunication_CANSessionMux_getCANStatus";

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_ADDRESS_SANITIZER 1
#endif

// The library's own calls come first for the library itself (RTLD_DEEPBIND):
// it exports the names this stand-in exports, and a call among them inside
// it must not land here. The sanitizers' run-time refuses DEEPBIND.
#ifdef KELTO_ADDRESS_SANITIZER
constexpr int OWN_SYMBOLS_FIRST = 0;
#else
constexpr int OWN_SYMBOLS_FIRST = RTLD_DEEPBIND;
#endif

std::string dlText() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

}  // namespace

Loaded loadControllerLibrary(const std::string& path, ControllerLibrary* lib, std::string* error) {
    const std::string named = "the controller's CAN library " + path;
    // Lazy binding, local symbols: loaded as a program linked against it would load it.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | OWN_SYMBOLS_FIRST);
    if (handle == nullptr) {
        *error = named + " cannot be loaded: " + dlText();
        return Loaded::kFailed;
    }
    if (dlsym(handle, KELTO_UPDATE_LOCK_SYMBOL) != nullptr) {
        dlclose(handle);
        return Loaded::kOurs;
    }
    lib->send = reinterpret_cast<SendMessageFn>(dlsym(handle, SEND));
    lib->receive = reinterpret_cast<ReceiveMessageFn>(dlsym(handle, RECEIVE));
    if (lib->send == nullptr || lib->receive == nullptr) {
        *error = named + " lacks " + (lib->send == nullptr ? SEND : RECEIVE);
        *lib = ControllerLibrary{};
        dlclose(handle);
        return Loaded::kFailed;
    }
    lib->handle = handle;
    return Loaded::kLoaded;
}

namespace {

// The call `name` of the library, noting it in calls->missing when absent.
template <class Fn>
Fn lookUp(void* handle, const char* name, StreamCalls* calls) {
    Fn fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) calls->missing += std::string(calls->missing.empty() ? "" : ", ") + name;
    return fn;
}

}  // namespace

bool lookUpStreamCalls(ControllerLibrary* lib, std::string* error) {
    StreamCalls& c = lib->streams;
    if (!c.looked) {
        c.looked = true;
        c.open = lookUp<OpenStreamFn>(lib->handle, OPEN_STREAM, &c);
        c.read = lookUp<ReadStreamFn>(lib->handle, READ_STREAM, &c);
        c.close = lookUp<CloseStreamFn>(lib->handle, CLOSE_STREAM, &c);
        c.status = lookUp<GetStatusFn>(lib->handle, GET_STATUS, &c);
    }
    if (c.missing.empty()) return true;
    *error = "the controller's CAN library lacks " + c.missing +
             "; streams and the bus's state are not available";
    return false;
}

}  // namespace kelto::frc
