#include "cli_fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_tools.h"
#include "virtual_clock.h"

namespace {

constexpr size_t MAX_ARGS = 12;

// Once per process: a bus directory of our own. (The tools' output is
// discarded by running the target with -close_fd_mask=3.)
void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    char dir[] = "/tmp/kelto_cli_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    useSimBus(std::string(dir) + "/bus");
}

}  // namespace

int runCliFuzz(const kelto::ToolProfile& profile, int (*toolMain)(int, char**), const uint8_t* data,
               size_t size) {
    setUpOnce();
    virtualClockReset();
    resetSimBus();

    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size && args.size() + 1 < MAX_ARGS; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() + 1 < MAX_ARGS && (size == 0 || data[size - 1] != 0)) args.push_back(current);
    runOnSimBus(profile, toolMain, args);

    // Whatever a command line sent, every program can still read the bus.
    nlohmann::json list;
    std::string why;
    if (!simBusList(&list, &why)) {
        std::fprintf(stderr, "the bus cannot be read after the run: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
