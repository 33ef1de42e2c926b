// libFuzzer target: frames from a wire, as `kelto_sim serve` hands them to
// the simulated devices. Any frame, on any identifier, of any length, at any
// pace, must leave a state that every program can read.
//
// Input: records of 14 bytes, at most 256 of them; a shorter tail is dropped.
//   bytes 0-3   identifier, little-endian (the top three bits are dropped)
//   byte 4      length (taken modulo 9)
//   bytes 5-12  payload (the first `length` bytes are sent)
//   byte 13     milliseconds of bus time before the frame (flash busy, latency)
// The bus is the command-line targets' one before every input (resetSimBus):
// lighting controllers 3, 5 and a muted 9, motor controller 5.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_bus.h"
#include "sim_tools.h"
#include "state_file.h"
#include "virtual_clock.h"

namespace {

using namespace kelto::sim;

constexpr size_t RECORD = 14;
constexpr size_t MAX_RECORDS = 256;

const std::string& busDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kelto_wire_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        const std::string d = std::string(tmpl) + "/bus";
        useSimBus(d);
        return d;
    }();
    return dir;
}

[[noreturn]] void unreadable(size_t record, const std::string& why) {
    std::fprintf(stderr, "after frame %zu the bus cannot be read: %s\n", record, why.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = busDir();
    virtualClockReset();
    resetSimBus();
    std::string err;
    auto bus = openBus(dir, &err);
    if (!bus) unreadable(0, err);
    BusImage image;
    for (size_t r = 0; r < size / RECORD && r < MAX_RECORDS; ++r) {
        const uint8_t* in = data + r * RECORD;
        virtualClockAdvanceUs(static_cast<int64_t>(in[13]) * 1000);
        FrameRec f{};
        f.timeUs = kelto::nowUs();
        std::memcpy(&f.id, in, 4);
        f.id &= 0x1FFFFFFF;
        f.len = in[4] % 9;
        std::memcpy(f.data, in + 5, f.len);
        if (!busSend(*bus, f, &err) || !busRead(*bus, &image, &err) || !validImage(image, &err))
            unreadable(r, err);
    }
    nlohmann::json list;
    if (!simBusList(&list, &err)) unreadable(size / RECORD, err);
    return 0;
}
