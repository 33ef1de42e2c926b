// kelto_sim: the simulated CAN bus's own command line. Adds, changes, shows
// and removes simulated devices and prints or clears the bus trace, on the
// bus that KELTO_CAN_BUS selects (the same one the tools use).
//
//   kelto_sim add lumabar 5 name=Front   -> {"blink":0,...,"id":5,"kind":"lumabar",...}
//   kelto_sim show torvexc 9             -> {"error":"no torvexc with ID 9"}, exit 1
//
// Exit status: 0 success; 1 failure ({"error":...}); 2 usage error (the
// command line's shape: subcommand, argument count, KIND, ID, a pair without
// '='), also with an error document.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_selection.h"
#include "clock.h"
#include "device_json.h"
#include "device_model.h"
#include "faults.h"
#include "serve.h"
#include "sim_bus.h"

using namespace kelto::sim;

namespace {

// Printed to stdout for --help and to stderr when no command is given. In both cases a JSON error
// document also goes to stdout.
const char USAGE[] =
    "usage: kelto_sim add KIND ID [--shared-id] [KEY=VALUE...] | set KIND ID KEY=VALUE... | "
    "show KIND ID | list | remove KIND ID | clear | trace [--clear] | serve IFACE | "
    "fault KIND ID FAULT... | fault bus COUNT... [at=MS]\n"
    "  KIND: lumabar or torvexc; ID: 0 to 63; bus: KELTO_CAN_BUS (sim:PATH, or unset for the "
    "embedded bus off a robot controller)\n"
    "  serve IFACE: the bus's devices on a Linux CAN interface until SIGINT or SIGTERM\n"
    "  add --shared-id: a second device at an ID already in use (presence frames a third of a "
    "period apart; both answer)\n"
    "  fault KIND ID silent_ms=N [at=MS]: unplugged for N ms, from now or MS ms from now, then "
    "back with its settings\n"
    "  fault KIND ID lose_presence=P: loses a share P (0 to 1) of its presence frames, the same "
    "for every reader; 0 ends it\n"
    "  fault bus bus_off=N tx_full=N rx_errors=N tx_errors=N [at=MS]: adds to the bus's error "
    "counts (getCANStatus), now or MS ms from now\n"
    "  keys: name serial firmware hardware bootloader mute latency_ms period_ms status mode "
    "boot_reply flash_busy_ms blink lose_replies; torvexc also inverted potentiometer brake "
    "limit_enabled "
    "limit_forward limit_reverse fault_voltage fault_time\n";

// Exit codes returned by run and so by main. fail pairs each failing code with an {"error":...}
// document.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// dump(-1) prints one compact line. The replace handler substitutes invalid UTF-8, for example in
// a device name, instead of throwing. endl flushes, so each document is out before the process
// exits.
void print(const nlohmann::json& j) {
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Prints the message as the error document and hands back the code, so callers can write return
// fail(...).
int fail(int code, const std::string& message) {
    print({{"error", message}});
    return code;
}

// The device a command names: KIND and ID from argv[2], argv[3].
struct Target {
    int kind = -1;
    int id = -1;
};

// run has already checked that argv[2] and argv[3] exist. The ID takes only one or two decimal
// digits: "7" and "07" give 7, while "-1", "+5", "7x" and "123" fail the digit test. "64" to "99"
// pass that test but fail the range check.
bool parseTarget(char** argv, Target* t, std::string* error) {
    t->kind = kindOf(argv[2]);
    if (t->kind < 0) {
        *error = std::string("unknown kind \"") + argv[2] + "\"; use lumabar or torvexc";
        return false;
    }
    const char* s = argv[3];
    size_t n = std::strlen(s);
    bool digits = n > 0 && n <= 2 && std::strspn(s, "0123456789") == n;
    t->id = digits ? std::atoi(s) : -1;
    if (t->id < 0 || t->id > 63) {
        *error = std::string("bad device ID \"") + s + "\"; use 0 to 63";
        return false;
    }
    return true;
}

// Builds the phrase used in every error about one device, e.g. "torvexc with ID 9". The KINDS
// index is valid because parseTarget rejected negative kinds.
std::string deviceName(const Target& t) {
    return std::string(KINDS[t.kind].word) + " with ID " + std::to_string(t.id);
}

// Accepts only a simulated backend. An empty backend means the selection itself failed and
// sel.problem says why. The controller bus and any other backend are refused with a message naming
// them.
std::unique_ptr<Bus> openSelectedBus(std::string* error) {
    const kelto::bus::BusSelection sel = kelto::bus::busSelectionFromEnv();
    if (sel.backend.empty()) {
        *error = sel.problem;
        return nullptr;
    }
    if (sel.backend == kelto::bus::CONTROLLER_BUS) {
        *error = "kelto_sim keeps simulated buses; with KELTO_CAN_BUS unset the tools here use " +
                 kelto::bus::describeBus(sel) +
                 "; for a trial choose a simulated bus with KELTO_CAN_BUS=sim:DIR";
        return nullptr;
    }
    if (sel.backend != kelto::bus::SIMULATED_BUS) {
        *error = "kelto_sim keeps simulated buses; KELTO_CAN_BUS selects the " + sel.backend +
                 " bus " + sel.where;
        return nullptr;
    }
    // openBus creates the directory and its state file on first use.
    return openBus(sel.where, error);
}

// The document of the device in `slot`.
int showSlot(Bus& bus, int slot) {
    std::string err;
    BusImage image;
    if (!busRead(bus, &image, &err)) return fail(kExitFailure, err);
    int pages = 0;
    uint32_t crc = 0;
    if (!flashSummary(bus, slot, image.slots[slot], &pages, &crc, &err))
        return fail(kExitFailure, err);
    print(deviceJson(image.slots[slot], pages, crc));
    return kExitOk;
}

int showDevice(Bus& bus, const Target& t) {
    std::string err;
    BusImage image;
    if (!busRead(bus, &image, &err)) return fail(kExitFailure, err);
    int slot = findDevice(image, t.kind, t.id);
    if (slot < 0) return fail(kExitFailure, "no " + deviceName(t));
    return showSlot(bus, slot);
}

// Declared ahead because addOrSet uses it and it is defined below.
int sharedCount(const BusImage& image, const Target& t);

// add and set: validate every pair first, then change the device in one edit.
int addOrSet(Bus& bus, const Target& t, bool add, int argc, char** argv) {
    std::vector<KeyValue> pairs;
    std::string err;
    bool shared = false;
    for (int i = 4; i < argc; ++i) {
        // --shared-id is recognised only for add and may appear anywhere after ID. For set, the
        // same text goes to parseKeyValue.
        if (add && std::strcmp(argv[i], "--shared-id") == 0) {
            shared = true;
            continue;
        }
        KeyValue kv;
        bool usage = false;
        if (!parseKeyValue(argv[i], t.kind, &kv, &err, &usage))
            return fail(usage ? kExitUsage : kExitFailure, err);
        pairs.push_back(kv);
    }
    // One bus time for the new device's creation and for every pair applied to it.
    int64_t now = kelto::nowUs();
    int addedSlot = -1;
    // busEdit runs the lambda on a copy under the exclusive lock. Returning false with *error
    // stores nothing.
    bool ok = busEdit(
        bus,
        [&](BusImage& image, std::string* error) {
            // findDevice returns the lowest matching slot. For a shared add, first is that
            // existing device, whose timing the new one is offset from.
            int slot = findDevice(image, t.kind, t.id);
            const int first = slot;
            if (add && shared && slot < 0) {
                *error = "no " + deviceName(t) + " to share its ID with";
                return false;
            }
            // Allows at most two devices per kind and ID: a third shared add is refused.
            if (add && shared && sharedCount(image, t) > 1) {
                *error = "two devices already share the ID of " + deviceName(t);
                return false;
            }
            if (add && !shared && slot >= 0) {
                *error = deviceName(t) + " already exists";
                return false;
            }
            if (!add && slot < 0) {
                *error = "no " + deviceName(t);
                return false;
            }
            // Takes the lowest unused slot, scanning all kMaxDevices rather than slotCount, so
            // holes left by remove are reused. Example: slots 0 to 2 used and slotCount 3 puts the
            // device in slot 3 and raises slotCount to 4. A freed slot 1 is taken instead and
            // slotCount stays.
            if (add) {
                for (slot = 0; slot < kMaxDevices && image.slots[slot].used; ++slot) {
                }
                if (slot == kMaxDevices) {
                    *error = "the bus is full";
                    return false;
                }
                image.slots[slot] =
                    newDevice(static_cast<Kind>(t.kind), static_cast<uint8_t>(t.id), now);
                if (image.header.slotCount <= static_cast<uint32_t>(slot))
                    image.header.slotCount = slot + 1;
                // Runs after newDevice so the offset from the first device replaces the new
                // device's own timing.
                if (shared) shareIdWith(image.slots[slot], image.slots[first]);
                addedSlot = slot;
            }
            // add with pairs and set share this path. The pairs are applied in command-line order
            // with the same bus time.
            for (const KeyValue& kv : pairs) applyKeyValue(image.slots[slot], kv, now);
            return true;
        },
        &err);
    if (!ok) return fail(kExitFailure, err);
    // After a shared add, findDevice would find the first device, so the new one is shown by its
    // slot. Both paths re-read the bus, so the output is what was stored.
    return shared ? showSlot(bus, addedSlot) : showDevice(bus, t);
}

// Devices at the kind and ID of t.
int sharedCount(const BusImage& image, const Target& t) {
    int n = 0;
    for (uint32_t i = 0; i < image.header.slotCount; ++i) {
        const Device& d = image.slots[i];
        n += d.used && d.kind == t.kind && d.id == t.id;
    }
    return n;
}

// fault KIND ID FAULT...: on every device at that ID.
int deviceFault(Bus& bus, const Target& t, int argc, char** argv) {
    DeviceFault f;
    std::string err;
    if (!parseDeviceFault(std::vector<std::string>(argv + 4, argv + argc), &f, &err))
        return fail(kExitUsage, err);
    // Taken once so every matching device gets the same silence window.
    const int64_t now = kelto::nowUs();
    bool ok = busEdit(
        bus,
        [&](BusImage& image, std::string* error) {
            bool found = false;
            for (uint32_t i = 0; i < image.header.slotCount; ++i) {
                Device& d = image.slots[i];
                if (!d.used || d.kind != t.kind || d.id != t.id) continue;
                applyDeviceFault(d, f, now);
                found = true;
            }
            if (!found) *error = "no " + deviceName(t);
            return found;
        },
        &err);
    if (!ok) return fail(kExitFailure, err);
    return showDevice(bus, t);
}

// fault bus COUNT... [at=MS].
int busFault(Bus& bus, int argc, char** argv) {
    BusFaultEvent e{};
    std::string err;
    const int64_t now = kelto::nowUs();
    if (!parseBusFault(std::vector<std::string>(argv + 3, argv + argc), now, &e, &err))
        return fail(kExitUsage, err);
    bool ok = busEdit(
        bus,
        [&](BusImage& image, std::string* error) {
            // When the table is full, addBusFault first folds the events already due. If it is
            // still full, the edit fails and nothing is stored.
            return addBusFault(image.faults, e, now, error);
        },
        &err);
    if (!ok) return fail(kExitFailure, err);
    // Echoes the counts as parsed and the absolute start time, not the relative at= value.
    print({{"bus_fault",
            {{"bus_off", e.add[kBusOff]},
             {"tx_full", e.add[kTxFull]},
             {"rx_errors", e.add[kRxErrors]},
             {"tx_errors", e.add[kTxErrors]},
             {"at_us", e.atUs}}}});
    return kExitOk;
}

// Removes the device. Its newest presence frame has already reached the bus
// and stays in the ring for a process that has not taken it yet, as on a
// real bus; no frame of it comes later.
int removeDevice(Bus& bus, const Target& t) {
    std::string err;
    int64_t now = kelto::nowUs();
    bool ok = busEdit(
        bus,
        [&](BusImage& image, std::string* error) {
            int slot = findDevice(image, t.kind, t.id);
            if (slot < 0) {
                *error = "no " + deviceName(t);
                return false;
            }
            const int64_t heard = latestPresenceUs(image.slots[slot], now);
            if (heard >= 0) {
                image.ring[image.header.ringNext] = presenceFrame(image.slots[slot], heard);
                image.header.ringNext = (image.header.ringNext + 1) % kRingSize;
            }
            // The cleared slot reads as unused. slotCount does not shrink, so a later add fills
            // the hole.
            image.slots[slot] = Device{};
            return true;
        },
        &err);
    if (!ok) return fail(kExitFailure, err);
    print({{"removed", {{"kind", KINDS[t.kind].word}, {"id", t.id}}}});
    return kExitOk;
}

int listDevices(Bus& bus) {
    std::string err;
    nlohmann::json list;
    if (!listJson(bus, &list, &err)) return fail(kExitFailure, err);
    print(list);
    return kExitOk;
}

// The COMMANDS entry limits argc to 2 or 3. The only option accepted is --clear.
int trace(Bus& bus, int argc, char** argv) {
    std::string err;
    if (argc == 3) {
        if (std::strcmp(argv[2], "--clear") != 0)
            return fail(kExitUsage, std::string("unknown trace option \"") + argv[2] + "\"");
        if (!clearTrace(bus, &err)) return fail(kExitFailure, err);
        print({{"trace", "cleared"}});
        return kExitOk;
    }
    if (!streamTrace(bus, std::cout, &err)) return fail(kExitFailure, err);
    // streamTrace writes without a flush of its own, and the output must be complete before run
    // returns.
    std::cout << std::flush;
    return kExitOk;
}

// Arguments each subcommand takes, counting argv[0] and the subcommand.
struct Command {
    const char* word;
    int minArgs;
    int maxArgs;  // -1: no limit
    bool target;  // KIND ID follow
};

// fault is not marked as a target because argv[2] may be "bus". minArgs 4 fits "fault bus X", and
// the KIND ID form's need for 5 arguments is checked in run.
const Command COMMANDS[] = {
    {"add", 4, -1, true},    {"set", 5, -1, true},   {"show", 4, 4, true},   {"remove", 4, 4, true},
    {"list", 2, 2, false},   {"clear", 2, 2, false}, {"trace", 2, 3, false}, {"serve", 3, 3, false},
    {"fault", 4, -1, false},  // KIND ID, or "bus": parsed by run
};

// Checks run in this order: help, command word, argument count, target, and only then the bus.
// Every usage error therefore exits 2 before anything is opened.
int run(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << USAGE;
        return fail(kExitUsage, "missing command; see kelto_sim --help");
    }
    std::string word = argv[1];
    if (word == "--help" || word == "-h") {
        std::cout << USAGE;
        return kExitOk;
    }
    const Command* cmd = nullptr;
    for (const Command& c : COMMANDS) {
        if (word == c.word) cmd = &c;
    }
    if (!cmd) return fail(kExitUsage, "unknown command \"" + word + "\"; see kelto_sim --help");
    if (argc < cmd->minArgs || (cmd->maxArgs >= 0 && argc > cmd->maxArgs))
        return fail(kExitUsage, "wrong number of arguments for " + word + "; see kelto_sim --help");
    std::string err;
    Target t;
    // argv[2] is read only when word is "fault", whose minArgs of 4 guarantees it exists.
    const bool onBus = word == "fault" && std::strcmp(argv[2], "bus") == 0;
    const bool target = cmd->target || (word == "fault" && !onBus);
    if (target && !parseTarget(argv, &t, &err)) return fail(kExitUsage, err);
    // Example: "kelto_sim fault lumabar 5" has argc 4 and exits 2.
    if (target && word == "fault" && argc < 5)
        return fail(kExitUsage, "wrong number of arguments for fault; see kelto_sim --help");
    std::unique_ptr<Bus> bus = openSelectedBus(&err);
    if (!bus) return fail(kExitFailure, err);
    if (word == "add" || word == "set") return addOrSet(*bus, t, word == "add", argc, argv);
    if (word == "show") return showDevice(*bus, t);
    if (word == "remove") return removeDevice(*bus, t);
    if (word == "list") return listDevices(*bus);
    if (word == "trace") return trace(*bus, argc, argv);
    if (word == "serve") return serveOnInterface(*bus, argv[2]);
    if (word == "fault")
        return onBus ? busFault(*bus, argc, argv) : deviceFault(*bus, t, argc, argv);
    // Every other command has returned above, so only clear reaches here. It resets the state and
    // then the trace.
    if (!busClear(*bus, &err)) return fail(kExitFailure, err);
    print({{"cleared", true}});
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
