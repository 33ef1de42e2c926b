/*
 * Maps each KELTO_CAN_BUS word to the function that opens its backend, and builds a note about an
 * empty embedded simulated bus. openSelectedBackend calls the opener of the row whose word equals
 * the selection's backend. A compile-time check ties the rows to bus::BUS_WORDS one for one, in
 * the same order, so a new word cannot build without its backend.
 */
#include "bus_backends.h"

#include <cstddef>
#include <iterator>

#include "sim_backend.h"
#include "socketcan_backend.h"

namespace kelto::frc {

namespace {

using OpenBackend = std::unique_ptr<bus::CanBackend> (*)(const std::string& where, int64_t startUs,
                                                         std::string* error);

struct BackendRow {
    const char* word;  // a word of bus::BUS_WORDS
    OpenBackend open;
};

// One row per word of KELTO_CAN_BUS, in the order of bus::BUS_WORDS.
constexpr BackendRow BACKENDS[] = {
    {bus::SIMULATED_BUS, sim::openSimBackend},
    {bus::SOCKETCAN_BUS, socketcan::openSocketCanBackend},
};

// A string equality usable in a static_assert: "sim" and "simx" differ because a reaches its NUL
// while b still holds 'x'.
constexpr bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr bool oneRowPerWord() {
    if (std::size(BACKENDS) != std::size(bus::BUS_WORDS)) return false;
    for (size_t i = 0; i < std::size(BACKENDS); ++i)
        if (!sameText(BACKENDS[i].word, bus::BUS_WORDS[i].word)) return false;
    return true;
}

static_assert(oneRowPerWord(), "every word of KELTO_CAN_BUS needs its backend, in the same order");

}  // namespace

std::unique_ptr<bus::CanBackend> openSelectedBackend(const bus::BusSelection& selection,
                                                     int64_t startUs, std::string* error) {
    for (const BackendRow& row : BACKENDS)
        if (selection.backend == row.word) return row.open(selection.where, startUs, error);
    *error = selection.problem;
    return nullptr;
}

std::string busNote(const bus::BusSelection& selection) {
    // Joins the directories in reading order: A, B and C give "A, B or C"; a single directory is
    // given alone.
    if (!selection.embedded || !sim::simBusIsEmpty(selection.where)) return "";
    std::string dirs;
    const size_t count = std::size(bus::CONTROLLER_LIBRARY_DIRS);
    for (size_t i = 0; i < count; ++i)
        dirs += std::string(i == 0           ? ""
                            : i + 1 == count ? " or "
                                             : ", ") +
                bus::CONTROLLER_LIBRARY_DIRS[i];
    return "kelto: the simulated bus in " + selection.where +
           " has no devices (KELTO_CAN_BUS is unset, and no controller's " +
           bus::CONTROLLER_LIBRARY + " is in " + dirs +
           "); for a CAN interface set KELTO_CAN_BUS=socketcan:can0, or add simulated devices "
           "with 'kelto_sim add KIND ID'";
}

}  // namespace kelto::frc
