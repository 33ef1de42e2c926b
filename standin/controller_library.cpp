#include "controller_library.h"

#include <dlfcn.h>

#include "update_lock.h"

namespace kelto::frc {

namespace {

constexpr char SEND[] = "FRC_NetworkCommunication_CANSessionMux_sendMessage";
constexpr char RECEIVE[] = "FRC_NetworkCommunication_CANSessionMux_receiveMessage";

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
    return Loaded::kLoaded;
}

}  // namespace kelto::frc
