/*
 * Reads, writes and blinks one-byte device fields, and moves a device to a new ID, each through
 * one CAN frame on the message ID it is given. get and blink print one document, set prints
 * nothing, and setID ends with a bus scan whose document lists the IDs heard.
 */
#include "fields.h"

#include <cstdlib>

#include "can.h"
#include "clock.h"
#include "numeral.h"
#include "presence.h"
#include "report.h"
#include "sum_rule.h"

namespace kelto {

namespace {
constexpr uint8_t NO_VALUE = 255;
}  // namespace

int get(uint32_t messageID, char* field) {
    uint8_t data[8];
    send(messageID, nullptr, 0);
    // Preset to 255 so that an unanswered query is caught: a reply whose value is 255 also reads
    // as no answer.
    data[0] = NO_VALUE;
    const int32_t status = receive(messageID, data, RECEIVE_TIMEOUT_MS);
    if (data[0] == NO_VALUE) return reportError(NO_RESPONSE);
    jsonLib json = jsonLib::object();
    json[field] = static_cast<unsigned>(data[0]);
    printDocument(json);
    return status;
}

void set(uint32_t messageID, char* arg) {
    int value = 0;
    // A value that is not a valid numeral sends nothing. Otherwise only its low 8 bits go out, so
    // 300 reaches the device as 44.
    if (!toInt32(arg, &value)) return;
    uint8_t data[8] = {static_cast<uint8_t>(value)};
    send(messageID, data, 1);
}

int blink(uint32_t messageID, uint8_t seconds) {
    uint8_t data[8] = {seconds};
    const int32_t status = send(messageID, data, 1);
    jsonLib json = jsonLib::object();
    json["blink"] = static_cast<unsigned>(seconds);
    printDocument(json);
    return status;
}

int setID(uint32_t messageID, uint8_t oldID, uint8_t newID) {
    // When the old and new IDs are equal, no frame is sent, and only the scan runs.
    if (oldID == newID) return scan();
    std::srand(static_cast<unsigned>(nowUs() / 1000000));  // time(NULL): whole seconds
    uint8_t data[8] = {oldID, newID};
    // Bytes 0-1 carry the old and new ID. Bytes 2-7 are filled by fillSumRule before all 8 are
    // sent.
    fillSumRule(data, 2);
    send(messageID, data, 8);
    sleepMs(ID_CHANGE_PAUSE_MS);
    return scan();
}

}  // namespace kelto
