/*
 * Helpers that let tests run the tools in-process against a simulated bus named by KELTO_CAN_BUS.
 * useSimBus sets that variable, and resetSimBus and simBusList read it back through busDir, which
 * aborts unless useSimBus came first. runOnSimBus forgets the CAN session before and after each
 * run, and it bounds the run with a virtual-time budget checked from the clock's sleep hook.
 */
#include "sim_tools.h"

#include <cstdlib>

#include "can_session_mux_internal.h"
#include "device_json.h"
#include "device_model.h"
#include "sim_bus.h"
#include "virtual_clock.h"

namespace {

using namespace kelto::sim;

// Thrown from the sleep hook to unwind a run that has used up its budget, and caught only in
// runOnSimBus.
struct BudgetSpent {};

std::string busDir() {
    const char* bus = std::getenv("KELTO_CAN_BUS");
    // Aborts when the variable is unset or does not start with "sim:", so a test that skipped
    // useSimBus fails at once.
    if (bus == nullptr || std::string(bus).rfind("sim:", 0) != 0) std::abort();
    // Drops the four-character prefix, so "sim:/tmp/x/bus" gives "/tmp/x/bus".
    return std::string(bus).substr(4);
}

}  // namespace

void useSimBus(const std::string& dir) {
    setenv("KELTO_CAN_BUS", ("sim:" + dir).c_str(), 1);
}

void resetSimBus() {
    std::string error;
    auto bus = openBus(busDir(), &error);
    if (!bus || !busClear(*bus, &error)) std::abort();
    const bool ok = busEdit(
        *bus,
        [](BusImage& image, std::string* err) {
            const int64_t now = kelto::nowUs();
            const struct {
                Kind kind;
                uint8_t id;
                const char* setting;
            } devices[] = {{kLumabar, 3, nullptr},
                           {kLumabar, 5, "name=Front"},
                           {kTorvexc, 5, "brake=1"},
                           {kLumabar, 9, "mute=1"}};
            int slot = 0;
            for (const auto& d : devices) {
                // Slots fill in table order: slot 0 is lighting controller 3 and slot 2 is motor
                // controller 5, which shares id 5 with a lighting controller of another kind.
                image.slots[slot] = newDevice(d.kind, d.id, now);
                KeyValue kv;
                bool usage = false;
                // A setting that fails to parse makes the edit return false, so ok is false and
                // the process aborts.
                if (d.setting != nullptr && !parseKeyValue(d.setting, d.kind, &kv, err, &usage))
                    return false;
                if (d.setting != nullptr) applyKeyValue(image.slots[slot], kv, now);
                ++slot;
            }
            // Four entries, so slotCount is 4.
            image.header.slotCount = slot;
            return true;
        },
        &error);
    if (!ok) std::abort();
}

int runOnSimBus(const kelto::ToolProfile& profile, int (*toolMain)(int, char**),
                std::vector<std::string> args, int64_t budgetUs) {
    kelto::frc::forgetCanSession();
    kelto::setTool(profile);
    // args is taken by value, so this insert leaves the caller's vector alone; argv points into
    // args, which is not resized after this.
    args.insert(args.begin(), "kelto_tool");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int64_t start = kelto::nowUs();
    virtualClockOnSleep([start, budgetUs](int) {
        // Runs on every virtual sleep, and throws only once more than budgetUs has passed since
        // start.
        if (kelto::nowUs() - start > budgetUs) throw BudgetSpent{};
    });
    // Stays CUT_SHORT when BudgetSpent unwinds the call.
    int status = CUT_SHORT;
    try {
        status = toolMain(static_cast<int>(args.size()), argv.data());
    } catch (const BudgetSpent&) {
    }
    // Cleared so that sleeps after the run are not held to this budget.
    virtualClockOnSleep(nullptr);
    kelto::frc::forgetCanSession();
    return status;
}

bool simBusList(nlohmann::json* list, std::string* why) {
    auto bus = openBus(busDir(), why);
    return bus && listJson(*bus, list, why);
}
