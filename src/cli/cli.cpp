/*
 * Holds the argument helpers both command lines share: a case-folded word match, a digit test,
 * numeral conversion, a device-ID range check, usage text and the version query. lowByte and
 * validDeviceId both convert through atoiSaturating, so they agree on oversized numerals. Callers
 * check the full value with validDeviceId before lowByte truncates it. versionQuery loads the
 * driver library at run time and calls the entry point named by the tool.
 */
#include "cli.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "contract.h"
#include "report.h"
#include "tool.h"

namespace kelto {

namespace {
using getLibFunc_t = const char* (*)();

// atoi with the overflow behaviour pinned down: digits beyond the int range
// saturate at INT_MAX (INT_MIN for a negative numeral); no digit gives 0.
int atoiSaturating(const char* text) {
    errno = 0;
    // strtoll already clamps to LLONG_MAX or LLONG_MIN on overflow, and the checks below narrow
    // that to int. For example, "99999999999" gives INT_MAX.
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
}  // namespace

bool strEq(const std::string& str1, const std::string& str2) {
    // Comparing lengths first means a prefix never matches.
    if (str1.size() != str2.size()) return false;
    for (size_t i = 0; i < str1.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(str1[i])) !=
            std::tolower(static_cast<unsigned char>(str2[i])))
            return false;
    return true;
}

bool isInt(const char* in) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != 0; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

uint8_t lowByte(const char* text) {
    // "300" gives 300, whose low byte is 44; an oversized numeral gives INT_MAX, whose low byte is
    // 255.
    return static_cast<uint8_t>(atoiSaturating(text));
}

bool validDeviceId(const char* digits) {
    // The whole value is tested, so "261" is refused although its low byte is 5; the empty text
    // gives 0.
    const int value = atoiSaturating(digits);
    return value >= MIN_DEVICE_ID && value <= MAX_DEVICE_ID;
}

int printUsage(const std::string& usage) {
    std::fputs(usage.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

std::string placeholder(const char* label) {
    std::string word;
    for (const char* c = label; *c != 0; ++c)
        word += *c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return word;
}

std::string usageFooter(const char* program) {
    return std::string("ID is a device ID from ") + std::to_string(MIN_DEVICE_ID) + " to " +
           std::to_string(MAX_DEVICE_ID) +
           "; values are decimal numerals.\n"
           "A query or a refused command prints one JSON object and ends with its status (0 on\n"
           "success); a firmware update prints its progress, and 'firmware FILE.hex' without an "
           "ID\nupdates a device that already sits in its bootloader.\n"
           "With the simulator build's CAN library, KELTO_CAN_BUS chooses the bus: "
           "socketcan:can0 for a\nCAN interface, sim:DIR for a simulated bus in DIR, unset for "
           "the controller's own bus\n(elsewhere the simulated one in ~/.local/state/kelto).\n"
           "See 'man " +
           program + "'.\n";
}

int versionQuery() {
    jsonLib json = jsonLib::object();
    void* handle = dlopen("libcorvaneDriver.so", RTLD_LAZY);
    if (handle != nullptr) {
        // Clears any earlier error, so the dlerror after dlsym reports only this lookup.
        dlerror();
        auto entry = reinterpret_cast<getLibFunc_t>(dlsym(handle, tool().versionSymbol));
        const char* dlsym_error = dlerror();
        if (dlsym_error == nullptr && entry != nullptr) {
            const char* text = entry();
            // A null text from the entry point prints as an empty version.
            json["version"] = text != nullptr ? text : "";
            printDocument(json);
            return 0;
        }
    }
    // Reached when the library does not open or the symbol lookup fails.
    json["version"] = "-1";
    printDocument(json);
    return 0;
}

}  // namespace kelto
