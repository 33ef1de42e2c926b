/*
 * Turns one load's LoadStats and page count into warning lines by walking ROWS in order. Each row
 * pairs a LoadWarning bit with a counting function and a printf format. A row yields a line only
 * when its bit is in `which` and its count is above 0. The two WARN_NOTHING_FLASHED rows exclude
 * each other through droppedRecords, so at most one of them fires. writeLoadWarnings then prints
 * the lines with the caller's prefix.
 */
#include "load_warnings.h"

namespace kelto {

namespace {

// One warning: its bit, the count that calls for it (0: no line), and its
// line as a format of that count ("%d") and the plural ending ("%s").
struct WarningRow {
    LoadWarning kind;
    int (*count)(const LoadStats& stats, size_t pageCount);
    const char* format;
};

const WarningRow ROWS[] = {
    {WARN_NOTHING_FLASHED,
     [](const LoadStats& s, size_t pageCount) { return pageCount == 0 ? s.droppedRecords : 0; },
     "0 pages from %d data record%s: none is 16 bytes long, so nothing is flashed"},
    {WARN_NOTHING_FLASHED,
     [](const LoadStats& s, size_t pageCount) {
         // Fires only when the first row gave 0; its format has no conversion, so the 1 only
         // switches the line on.
         return pageCount == 0 && s.droppedRecords == 0 ? 1 : 0;
     },
     "0 pages: the image holds no data record, so nothing is flashed"},
    {WARN_DROPPED_RECORDS, [](const LoadStats& s, size_t) { return s.droppedRecords; },
     "%d data record%s dropped: only records of exactly 16 bytes are flashed"},
    {WARN_LINES_AFTER_END, [](const LoadStats& s, size_t) { return s.linesAfterEnd; },
     "%d line%s after the end-of-file record: read like any other, and 16-byte records among "
     "them are flashed"},
    {WARN_EXTENDED_ADDRESS, [](const LoadStats& s, size_t) { return s.extendedAddressRecords; },
     "%d extended-address record%s (type 02 or 04) ignored: every record is flashed at its own "
     "16-bit address, so data meant for addresses above 64 KiB lands at the low addresses"},
};

std::string warningLine(const WarningRow& row, int count) {
    char line[256];
    // The format receives the count and the plural ending. Formats without conversions ignore
    // both, and snprintf cuts anything past 255 characters.
    std::snprintf(line, sizeof line, row.format, count, count == 1 ? "" : "s");
    return line;
}

}  // namespace

std::vector<std::string> loadWarnings(const LoadStats& stats, size_t pageCount, unsigned which) {
    std::vector<std::string> lines;
    for (const WarningRow& row : ROWS) {
        const int n = row.count(stats, pageCount);
        // The count is computed for every row, then filtered. For example, droppedRecords 8 with 0
        // pages gives row one 8, row two 0 and row three 8, so two lines.
        if ((which & row.kind) != 0 && n > 0) lines.push_back(warningLine(row, n));
    }
    return lines;
}

void writeLoadWarnings(FILE* to, const char* prefix, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::fprintf(to, "%s%s\n", prefix, line.c_str());
    std::fflush(to);
}

}  // namespace kelto
