// Image lines and the warning texts of the load-warning and update tests.
//   wide(0x20)                 -> ":20002000" + 32 bytes 1, 2, ... + checksum + "\n"
//   dropped("1 data record")   -> "1 data record dropped: only records of exactly 16 bytes
//                                  are flashed"
#ifndef KELTO_TESTS_CANBOOT_WARNING_TEXT_H
#define KELTO_TESTS_CANBOOT_WARNING_TEXT_H

#include <string>

#include "hex_text.h"

inline const std::string EOF_LINE = ":00000001FF";

// The full texts, spelt out here so that a change of wording shows.
inline std::string nothingFlashed(const char* records) {
    return std::string("0 pages from ") + records +
           ": none is 16 bytes long, so nothing is flashed";
}
inline const std::string NO_DATA_RECORD =
    "0 pages: the image holds no data record, so nothing is flashed";
inline std::string dropped(const char* records) {
    return std::string(records) + " dropped: only records of exactly 16 bytes are flashed";
}
inline std::string afterEnd(const char* lines) {
    return std::string(lines) +
           " after the end-of-file record: read like any other, and 16-byte records among them "
           "are flashed";
}
inline std::string extended(const char* records) {
    return std::string(records) +
           " (type 02 or 04) ignored: every record is flashed at its own 16-bit address, so data "
           "meant for addresses above 64 KiB lands at the low addresses";
}

// Lines with their line end: a 32-byte and a 7-byte data record, an
// extended linear (04) and an extended segment (02) address record, any line.
inline std::string wide(unsigned address) {
    return hexLine(32, address, 0, seeded(1, 32)) + "\n";
}
inline std::string shortRecord(unsigned address) {
    return hexLine(7, address, 0, seeded(0x50, 7)) + "\n";
}
inline std::string linear(unsigned upper) {
    return hexLine(2, 0, 4, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) + "\n";
}
inline std::string segment(unsigned base) {
    return hexLine(2, 0, 2, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base)}) + "\n";
}
inline std::string line(const std::string& record) {
    return record + "\n";
}

#endif
