// Warnings about an image that the loader accepted but that would be flashed
// otherwise than it reads, or not at all: one line of plain words per count
// that matters. The wording lives here only; kelto_hexcheck and the firmware
// update both print these lines, each with its own prefix.
//
//   stats {droppedRecords 8}, 0 pages, ALL_LOAD_WARNINGS
//     -> "0 pages from 8 data records: none is 16 bytes long, so nothing is flashed"
//        "8 data records dropped: only records of exactly 16 bytes are flashed"
//   stats {extendedAddressRecords 1}, 4 pages, ALL_LOAD_WARNINGS
//     -> "1 extended-address record (type 02 or 04) ignored: every record is flashed at its
//         own 16-bit address, so data meant for addresses above 64 KiB lands at the low
//         addresses"                                               (one line)
//   stats {}, 0 pages -> "0 pages: the image holds no data record, so nothing is flashed"
//   stats {}, 4 pages -> no line
#ifndef KELTO_CANBOOT_LOAD_WARNINGS_H
#define KELTO_CANBOOT_LOAD_WARNINGS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "hex_loader.h"

namespace kelto {

// The warnings one can ask for, as bits of `which`.
enum LoadWarning : unsigned {
    // 0 pages: the image's data records are none of them 16 bytes long, or
    // it holds none at all.
    WARN_NOTHING_FLASHED = 1u << 0,
    WARN_DROPPED_RECORDS = 1u << 1,   // LoadStats::droppedRecords
    WARN_LINES_AFTER_END = 1u << 2,   // LoadStats::linesAfterEnd
    WARN_EXTENDED_ADDRESS = 1u << 3,  // LoadStats::extendedAddressRecords
};
constexpr unsigned ALL_LOAD_WARNINGS =
    WARN_NOTHING_FLASHED | WARN_DROPPED_RECORDS | WARN_LINES_AFTER_END | WARN_EXTENDED_ADDRESS;

// The lines (no prefix, no line end) for the counts of one load that left
// `pageCount` pages, for the kinds in `which`, in this order: nothing
// flashed, dropped records, lines after the end-of-file record,
// extended-address records. A count of 0 gives no line.
std::vector<std::string> loadWarnings(const LoadStats& stats, size_t pageCount,
                                      unsigned which = ALL_LOAD_WARNINGS);

// Writes each line as PREFIX LINE "\n" to `to`, then flushes it.
//   writeLoadWarnings(stderr, "warning: ", {"1 data record dropped: ..."})
//     -> stderr "warning: 1 data record dropped: ...\n"
void writeLoadWarnings(FILE* to, const char* prefix, const std::vector<std::string>& lines);

}  // namespace kelto

#endif
