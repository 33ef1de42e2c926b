// What both tools promise the programs that drive them, written once: the
// device IDs a command line takes, the length of a name, every wait a run
// makes (so that a caller can bound how long a run may take), and every exit
// status with the text the tools print for it and plain words for a person.
// The tools read these, and so do kelto_web and its page; each tool's own
// facts (command words, presence window, texts) are in its *_contract.h.
//
//   statusMeaning(32)  -> "another firmware update of this device kind is running on the bus; ..."
//   statusMeaning(199) -> "the CAN library could not use the bus (status -44089)"
//                         (ID blink ends with the CAN library's send status, low 8 bits)
//   statusMeaning(42)  -> nullptr: no tool ends with 42
//   transferWaitsMs(2) -> 200 + 2 * 70 + 1000
#ifndef KELTO_COMMON_CONTRACT_H
#define KELTO_COMMON_CONTRACT_H

#include <cstddef>
#include <cstdint>

#include "CANSessionMux.h"

namespace kelto {

// --- device IDs, names, values -------------------------------------------------

// A device ID on a command line: its whole decimal value lies in 1..59.
constexpr int MIN_DEVICE_ID = 1;
constexpr int MAX_DEVICE_ID = 59;
// The bus scan listens for the IDs 0 to BUS_IDS - 1.
constexpr int BUS_IDS = 64;
// A device's name (and serial) is at most this many bytes.
constexpr size_t NAME_BYTES = 8;
// Values are sent as their low 8 bits: 0 to 255 reach the device as given.
constexpr int BYTE_VALUE_MAX = 255;

// True for "--help" and "-h": the word that, as the only argument, asks
// kelto_lumabar, kelto_torvexc or kelto_hexcheck for its usage text.
constexpr bool isHelpWord(const char* word) {
    auto same = [](const char* a, const char* b) {
        while (*a != 0 && *a == *b) ++a, ++b;
        return *a == *b;
    };
    return same(word, "--help") || same(word, "-h");
}

// --- waits (milliseconds) ---------------------------------------------------------

// A receive polls every RECEIVE_PERIOD_MS; a query waits RECEIVE_TIMEOUT_MS
// for the device's answer.
constexpr int RECEIVE_PERIOD_MS = 10;
constexpr int RECEIVE_TIMEOUT_MS = 1000;
// Before every name read, so that a read that follows a write sees it.
constexpr int NAME_READ_PAUSE_MS = 100;
// After the ID-change frame, before the scan that follows it.
constexpr int ID_CHANGE_PAUSE_MS = 200;

// The firmware update: the pause after each bootloader-entry frame, after
// entering the bootloader, after each of a page's four slots and three page
// commands (PAGE_STEPS of PAGE_STEP_MS), and before the application starts.
constexpr int ENTRY_WAIT_MS = 20;
constexpr int BOOT_SETTLE_MS = 200;
constexpr int PAGE_STEP_MS = 10;
constexpr int PAGE_STEPS = 7;
constexpr int RUN_APP_DELAY_MS = 1000;

// The waits of an update of `pages` pages once its device sits in its
// bootloader: settle, every page, and the pause before the application.
constexpr int transferWaitsMs(int pages) {
    return BOOT_SETTLE_MS + pages * PAGE_STEPS * PAGE_STEP_MS + RUN_APP_DELAY_MS;
}

// --- the listing -------------------------------------------------------------------

// The word of the listing: `list` reads every device heard, `list ID` one.
constexpr char LIST_WORD[] = "list";
// The listing's queries of one device: name, serial, versions, and, for the
// motor controller, each of its settings.
constexpr int IDENTITY_QUERIES = 3;
// At most this many of a listing's queries wait for their answers at once.
constexpr int LIST_IN_FLIGHT = 64;

// The waits of a listing that hears `devices` devices and asks each
// `queriesPerDevice` questions: the presence window, one name pause, and a
// receive timeout for each LIST_IN_FLIGHT queries (a query waits at most
// RECEIVE_TIMEOUT_MS, and the next goes out as soon as one is done).
constexpr int listWaitsMs(int windowMs, int devices, int queriesPerDevice) {
    const int queries = devices * queriesPerDevice;
    const int batches = (queries + LIST_IN_FLIGHT - 1) / LIST_IN_FLIGHT;
    return windowMs + (queries > 0 ? NAME_READ_PAUSE_MS : 0) + batches * RECEIVE_TIMEOUT_MS;
}

// --- the bootloader check --------------------------------------------------------

// `bootcheck` asks whether a device of the tool's kind sits in its
// bootloader (where it would take the pages of any update of its kind). It
// first listens one presence window for a running device at ID 0, which
// would take the check's entry frame too, and then waits up to
// BOOT_CHECK_MS for a bootloader's answer.
constexpr char BOOT_CHECK_WORD[] = "bootcheck";
constexpr int BOOT_CHECK_MS = 100;
// Its document: {"bootcheck": one of these} (with the versions when found).
constexpr char BOOT_CHECK_CLEAR[] = "clear";          // no bootloader answered
constexpr char BOOT_CHECK_FOUND[] = "found";          // one (or more) answered
constexpr char BOOT_CHECK_UNCHECKED[] = "unchecked";  // a device runs at ID 0: nothing sent

constexpr int bootCheckWaitsMs(int windowMs) {
    return windowMs + BOOT_CHECK_MS;
}

// --- kelto_hexcheck -------------------------------------------------------------------

// kelto_hexcheck's exit statuses besides 0 (the image loads and holds pages):
// the loader refused the file; the command line was wrong; the image loads
// but holds no page (no data record, or none of 16 bytes), so an update
// would flash nothing: refused, its summary printed all the same.
constexpr int HEXCHECK_REJECTED = 1;
constexpr int HEXCHECK_USAGE = 2;
constexpr int HEXCHECK_NOTHING_TO_FLASH = 3;

// --- kelto_watch -----------------------------------------------------------------------

// kelto_watch listens for the presence frames of both kinds (IDs 0 to
// BUS_IDS - 1). A device is lost when no presence frame of its came for more
// than WATCH_LOST_PERIODS of its periods; the bus's line comes every
// WATCH_BUS_LINE_MS. Its exit statuses besides 0 (every device heard stayed
// heard, no bus error counted) and NO_DEVICES (nobody was heard):
constexpr int WATCH_LOST_PERIODS = 3;
constexpr int WATCH_BUS_LINE_MS = 1000;
constexpr int WATCH_TROUBLE = 1;    // a device dropped out, or the bus counted an error
constexpr int WATCH_USAGE = 2;      // the command line was wrong
constexpr int WATCH_BAD_LOG = 3;    // --replay: a line of the log could not be read
constexpr int WATCH_NO_STREAM = 4;  // the CAN library would not open a stream
// Byte 0 of a presence frame: the device's status, reported when it changes.
constexpr int PRESENCE_STATUS_BYTE = 0;

// --- the rows of the tools' tables ---------------------------------------------------

// A command or field word and its message ID with device number 0.
struct CommandWord {
    const char* word;
    uint32_t messageId;
};

// A tool's own text for a status, where the tools differ.
struct StatusText {
    int code;
    const char* text;
};

// --- exit statuses ------------------------------------------------------------------

// Status codes: a run's exit status, and the key of its text in the tool's
// ERROR_MESSAGE. 0 is success.
enum Status : int {
    ID_NOT_FOUND = 10,             // the device's presence frame was not heard
    RECEIVE_TIMEOUT = 11,          // in the tables, reported by no caller
    NO_DEVICES = 12,               // scan heard nobody
    NO_RESPONSE = 13,              // a query went unanswered for 1000 ms
    NEW_ID_TAKEN = 14,             // a device already answers at the new ID
    NO_ARGUMENTS = 20,             // the command line is empty
    BAD_FIRST_ARGUMENT = 21,       // not scan, version, (reset,) or an ID with a command
    ID_NOT_DIGITS = 22,            // the device ID is not digits only
    ID_OUT_OF_RANGE = 23,          // a device ID or new ID outside 1..59
    TOO_MANY_ARGUMENTS = 24,       // more than one value (motor tool)
    BAD_VALUE = 25,                // a value is not a numeral that fits 32 bits
    FIRMWARE_FILE_REJECTED = 26,   // the loader refused the image; nothing was sent
    VALUE_NOT_ALLOWED = 27,        // a value after a read-only field
    VALUE_REQUIRED = 28,           // a missing or surplus value
    PATH_WITH_SPACES = 29,         // more than one firmware path argument
    UNKNOWN_COMMAND = 30,          // the word after the ID is no command
    NAME_TOO_LONG = 31,            // a new name above 8 bytes
    FIRMWARE_UPDATE_RUNNING = 32,  // another update of the kind holds the lock; nothing sent
    NO_RESULT = 99,                // a lighting command was sent (no document)
};

// One status of both tools. `text` is what both print in their error
// document; null where each tool has a text of its own (its *_contract.h) or
// prints none (26). `meaning` is the status in plain words.
struct StatusInfo {
    int code;
    const char* text;
    const char* meaning;
};

inline constexpr StatusInfo STATUSES[] = {
    {0, "Success (or error error)", "success"},
    {ID_NOT_FOUND, "ID not found on network", "the device is not on the bus"},
    {RECEIVE_TIMEOUT, "CAN receive timeout", "a CAN receive timed out"},
    {NO_DEVICES, "No devices found", "no devices found on the bus"},
    {NO_RESPONSE, nullptr, "the device did not answer"},
    {NEW_ID_TAKEN, "New ID already found on network", "the new ID is already taken on the bus"},
    {NO_ARGUMENTS, "This executable requires arguments", "the tool was given no arguments"},
    {BAD_FIRST_ARGUMENT, nullptr, "the first argument is neither a command nor a device ID"},
    {ID_NOT_DIGITS, "First argument must be a valid ID", "the device ID is not a number"},
    {ID_OUT_OF_RANGE, "IDs must be greater than zero and less than sixty (0 < id < 60).",
     "the device ID is outside 1 to 59"},
    {TOO_MANY_ARGUMENTS, "Too many arguments", "the tool was given too many arguments"},
    {BAD_VALUE, nullptr, "a value is not a number the tool accepts"},
    {FIRMWARE_FILE_REJECTED, nullptr, "the firmware file was rejected; nothing was sent"},
    {VALUE_NOT_ALLOWED, "This field does not allow a set value.", "this field cannot be written"},
    {VALUE_REQUIRED, "This field requires a value.",
     "the command was given too few or too many values"},
    {PATH_WITH_SPACES, "Firmware path must not contain spaces.",
     "the firmware path is more than one argument (it contains spaces)"},
    {UNKNOWN_COMMAND, "Unrecognized command",
     "the word after the device ID is not a command of the tool"},
    {NAME_TOO_LONG, "New name longer than eight characters", "the name is longer than 8 bytes"},
    {FIRMWARE_UPDATE_RUNNING, nullptr,
     "another firmware update of this device kind is running on the bus; nothing was sent"},
    {NO_RESULT, "Reached end of program without producing an error message or result",
     "lighting command sent"},
};
static_assert(MIN_DEVICE_ID == 1 && MAX_DEVICE_ID == 59 && NAME_BYTES == 8,
              "the texts and meanings above name the ID range and the name length");

// `ID blink` ends with the CAN library's send status when the send fails:
// the exit status is its low 8 bits (-44089 ends with 199). These are the
// statuses a send can write (MessageNotFound is a receive's).
struct CanStatusInfo {
    int32_t status;
    const char* meaning;
};

inline constexpr CanStatusInfo CAN_SEND_STATUSES[] = {
    {ERR_CANSessionMux_InvalidBuffer, "the CAN library refused the frame's buffer (status -44086)"},
    {ERR_CANSessionMux_NotAllowed, "the CAN library did not allow the frame (status -44088)"},
    {ERR_CANSessionMux_NotInitialized, "the CAN library could not use the bus (status -44089)"},
};

// The exit status a run ends with when main returns `status`.
constexpr int exitStatusOf(int32_t status) {
    return static_cast<int>(static_cast<uint32_t>(status) & 0xFF);
}

// Plain words for an exit status of either tool, or null for a status no
// tool ends with.
constexpr const char* statusMeaning(int exitStatus) {
    for (const StatusInfo& s : STATUSES)
        if (s.code == exitStatus) return s.meaning;
    for (const CanStatusInfo& s : CAN_SEND_STATUSES)
        if (exitStatusOf(s.status) == exitStatus) return s.meaning;
    return nullptr;
}

}  // namespace kelto

#endif
