// kelto_hexcheck FILE: loads an Intel HEX image with the firmware loader and
// prints what a device would hold after the update, as one compact JSON
// object with sorted keys:
//   crc32               zlib CRC-32 of every page's 64 bytes in ascending page
//                       address, 8 lower-case hex digits
//   dropped_records     data records (type 00) not 16 bytes long: checked,
//                       never flashed
//   dropped_bytes       the data bytes those records held (the sum of their
//                       byte counts), which are never sent
//   first_page_address  lowest page address (a byte address, integer), null
//                       when there are no pages
//   last_page_address   highest page address, likewise
//   lines_after_eof     lines after the first end-of-file record (type 01):
//                       read, checked and flashed all the same
//   pages               number of 64-byte pages
//   first_page, last_page  deprecated: the same values as the *_address keys
// Each non-zero count also gets one warning line on stderr; the exit status
// stays 0. An image of 0 pages (no data record, or none of 16 bytes) is
// refused: its summary is printed all the same, a line on stderr says why,
// and the exit status is 3, for an update of it would flash nothing.
//
//   scripts/gen_hex.py --pages 2 > image.hex; kelto_hexcheck image.hex
//     -> {"crc32":"0ac2adea","dropped_bytes":0,"dropped_records":0,"first_page":0,
//         "first_page_address":0,"last_page":64,"last_page_address":64,"lines_after_eof":0,
//         "pages":2}, exit 0
//   kelto_hexcheck wide.hex    (32-byte records only: nothing would be flashed)
//     -> stderr "kelto_hexcheck: 0 pages from 8 data records: none is 16 bytes long, so
//        nothing is flashed", "kelto_hexcheck: 8 data records dropped: only records of
//        exactly 16 bytes are flashed", {"crc32":"00000000","dropped_bytes":256,
//        "dropped_records":8,...,"pages":0}, exit 3
//   kelto_hexcheck empty.hex   (only the end-of-file record)
//     -> stderr "kelto_hexcheck: 0 pages: the image holds no data record, so nothing is
//        flashed", {"crc32":"00000000",...,"pages":0}, exit 3
//   kelto_hexcheck bad.hex     (checksum fails on line 3)
//     -> stderr "Error in hex file #3", nothing on stdout, exit 1 (any loader error)
//   kelto_hexcheck             -> usage on stderr, exit 2
//   kelto_hexcheck --help      -> the usage text on stdout, exit 0 (also -h)
#include <zlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "contract.h"
#include "hex_loader.h"
#include "load_warnings.h"

namespace {

// CRC-32 over the pages' bytes in ascending address order.
uint32_t imageCrc(const kelto::PageMap& image) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const auto& entry : image)
        for (const kelto::Record& rec : entry.second.recs)
            crc = crc32(crc, rec.data, sizeof rec.data);
    return static_cast<uint32_t>(crc);
}

nlohmann::json summary(const kelto::PageMap& image, const kelto::LoadStats& stats) {
    char crcText[9];
    std::snprintf(crcText, sizeof crcText, "%08x", imageCrc(image));
    nlohmann::json doc;
    doc["crc32"] = crcText;
    doc["pages"] = image.size();
    doc["first_page_address"] =
        image.empty() ? nlohmann::json() : nlohmann::json(image.begin()->first);
    doc["last_page_address"] =
        image.empty() ? nlohmann::json() : nlohmann::json(image.rbegin()->first);
    doc["first_page"] = doc["first_page_address"];  // deprecated
    doc["last_page"] = doc["last_page_address"];    // deprecated
    doc["dropped_records"] = stats.droppedRecords;
    doc["dropped_bytes"] = stats.droppedBytes;
    doc["lines_after_eof"] = stats.linesAfterEnd;
    return doc;
}

// The lines kelto_hexcheck writes: why it refuses an image of 0 pages, first,
// then a warning for each of the two counts of its JSON, as it always has
// (programs read its stderr as it is).
constexpr unsigned HEXCHECK_WARNINGS =
    kelto::WARN_NOTHING_FLASHED | kelto::WARN_DROPPED_RECORDS | kelto::WARN_LINES_AFTER_END;

constexpr char USAGE[] =
    "usage: kelto_hexcheck FILE.hex\n"
    "Loads an Intel HEX image as the firmware update does and prints what a device would hold\n"
    "after the update, as one JSON object: pages (64 bytes each), first_page_address,\n"
    "last_page_address, crc32 of the pages' bytes, dropped_records and lines_after_eof; a\n"
    "warning line on standard error for each non-zero count. Exit status 0; 1 when the loader\n"
    "rejects the file (its message on standard error); 2 for a wrong command line; 3 when the\n"
    "image holds no page, so an update would flash nothing (the JSON is printed all the same).\n"
    "dropped_bytes is the data bytes the dropped records held.\n"
    "See 'man kelto_hexcheck'.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && kelto::isHelpWord(argv[1])) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs("usage: kelto_hexcheck FILE\n", stderr);
        return kelto::HEXCHECK_USAGE;
    }
    kelto::PageMap image;
    kelto::LoadStats stats;
    if (!kelto::loadHexFile(argv[1], image, nullptr, stderr, &stats))
        return kelto::HEXCHECK_REJECTED;
    kelto::writeLoadWarnings(
        stderr, "kelto_hexcheck: ", kelto::loadWarnings(stats, image.size(), HEXCHECK_WARNINGS));
    std::puts(summary(image, stats).dump().c_str());
    return image.empty() ? kelto::HEXCHECK_NOTHING_TO_FLASH : 0;
}
