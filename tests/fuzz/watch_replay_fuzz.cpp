// kelto_watch --replay on any bytes: a log from a robot is untrusted input.
// The whole input is the log; the replay must end with one of its statuses,
// every line it printed must be a JSON object with an "event" (or the
// tools' error), and it must never crash, hang or leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "contract.h"
#include "watch_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string log(reinterpret_cast<const char*>(data), size);
    std::FILE* in = fmemopen(log.data(), log.size() == 0 ? 1 : log.size(), "r");
    char* outText = nullptr;
    size_t outSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = std::fopen("/dev/null", "w");
    if (in == nullptr || out == nullptr || err == nullptr) std::abort();
    const int status = watch::runReplay(in, "fuzz.log", out, err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    if (status != 0 && status != kelto::WATCH_TROUBLE && status != kelto::NO_DEVICES &&
        status != kelto::WATCH_BAD_LOG)
        std::abort();
    std::string text(outText, outSize);
    std::free(outText);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) std::abort();  // every line ends
        const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (!line.is_object() || !(line.contains("event") || line.contains("error"))) std::abort();
        start = end + 1;
    }
    return 0;
}
