/*
 * Implements the identity reads and the name write. query zero-fills the buffer between the send
 * and the receive, so getText and getVersions format only what arrived. A failed receive becomes
 * the NO_RESPONSE document with status 13. The listing reuses payloadText and putVersions to
 * format the same replies.
 */
#include "identity.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "can.h"
#include "clock.h"
#include "report.h"

namespace kelto {

namespace {

// Sends the empty read request and waits for the reply. Bytes the reply
// does not carry read as zero.
int32_t query(uint32_t messageID, uint8_t* data) {
    send(messageID, nullptr, 0);
    std::memset(data, 0, 8);
    return receive(messageID, data, RECEIVE_TIMEOUT_MS);
}

// Reads one text property and prints it under `key`.
int getText(uint32_t messageID, const char* key) {
    uint8_t data[8];
    // Any non-zero receive status prints the NO_RESPONSE error and returns 13, whatever the
    // platform reported.
    if (query(messageID, data) != 0) return reportError(NO_RESPONSE);
    jsonLib json = jsonLib::object();
    json[key] = payloadText(data);
    printDocument(json);
    return 0;
}

// Bytes print in decimal, so major 2 and minor 10 give "2.10". Sixteen bytes hold the longest
// case, "255.255".
std::string versionText(uint8_t major, uint8_t minor) {
    char s[16];
    std::snprintf(s, sizeof s, "%d.%d", major, minor);
    return s;
}

}  // namespace

std::string payloadText(const uint8_t* data) {
    size_t n = 0;
    while (n < NAME_BYTES && data[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(data), n);
}

void putVersions(jsonLib& json, const uint8_t* data) {
    json["firmware"] = versionText(data[0], data[1]);
    json["hardware"] = versionText(data[2], data[3]);
    json["bootloader"] = versionText(data[4], data[5]);
}

int getName(uint32_t messageID) {
    sleepMs(NAME_READ_PAUSE_MS);
    return getText(messageID, "name");
}

int setName(uint32_t messageID, int argc, char** argv) {
    std::string value;
    // The name words start at argv[3]. Words split by the shell are joined back with one space, so
    // "ab" "cd" becomes "ab cd".
    for (int i = 3; i < argc; ++i) {
        if (i > 3) value += ' ';
        value += argv[i];
    }
    // Checked before the copy, so memcpy never writes past the 8-byte frame. A name of exactly 8
    // bytes is sent with no terminating zero.
    if (value.size() > NAME_BYTES) return reportError(NAME_TOO_LONG);
    uint8_t data[8] = {0};
    std::memcpy(data, value.data(), value.size());
    send(messageID, data, 8);
    return 0;
}

int getSerial(uint32_t messageID) {
    return getText(messageID, "serial");
}

int getVersions(uint32_t messageID) {
    uint8_t data[8];
    if (query(messageID, data) != 0) return reportError(NO_RESPONSE);
    jsonLib json = jsonLib::object();
    putVersions(json, data);
    printDocument(json);
    return 0;
}

}  // namespace kelto
