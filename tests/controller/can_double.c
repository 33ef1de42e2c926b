/* A test double of the robot controller's CAN library
 * (libFRC_NetworkCommunication.so), written from its public C interface: the
 * two CAN session calls. It stands where a controller keeps its library, so
 * that a test sees the tools reach "the controller's bus" and what they send
 * there.
 *
 * Its files are in $CAN_DOUBLE_DIR (default /var/lib/can-double):
 *   devices  what the bus answers, read at the first call, one rule a line:
 *              every MS ID#DATA   a frame that comes every MS milliseconds
 *                                 (a device's presence frame)
 *              answer ID#DATA     a device's register: an empty frame sent on
 *                                 ID is answered with ID#DATA; a frame with
 *                                 data sent on ID becomes the register's data
 *              send-status N      every send reports status N (default 0)
 *              bus-status P B F R T  what getCANStatus reports: the share P
 *                                 and the four counts (default all 0)
 *            ID is hexadecimal, DATA 0 to 8 bytes in hexadecimal; '#' starts a
 *            comment where no rule is expected.
 *   sent     every frame sent, appended as "ID#DATA" (candump's form), one
 *            write a frame, so that processes may share the file.
 *
 *   devices: every 100 08072407#   answer 08073807#526f626f74
 *   kelto_lumabar 7 name  -> {"name":"Robot"}; sent gains "08073807#"
 *
 * The state of the registers and of the periodic frames is the process's
 * own. A receive hands over the oldest queued answer that matches, else a
 * periodic frame whose period has come round since the last one handed over;
 * each exactly once. A stream (at most MAX_STREAMS, handles from 1) gets
 * every answer queued after it opened and every periodic frame of each
 * period that came round since its last read, up to its maxMessages. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "CANSessionMux.h"

#define EXPORT __attribute__((visibility("default")))

enum { MAX_RULES = 64, MAX_QUEUE = 64, MAX_STREAMS = 16, STREAM_QUEUE = 256 };

struct Frame {
    uint32_t id;
    uint8_t len;
    uint8_t data[8];
};

struct Periodic {
    struct Frame frame;
    long periodMs;
    long long lastPeriod; /* the last period whose frame was handed over */
};

static int loaded;
static int32_t sendStatus;
static struct Periodic periodic[MAX_RULES];
static int periodicCount;
static struct Frame registers[MAX_RULES];
static int registerCount;
static struct Frame queue[MAX_QUEUE];
static int queued;
static float busShare;
static uint32_t busCounts[4];

struct Stream {
    int open;
    uint32_t id, mask, max;
    long long lastMs; /* periodic frames after this have not been streamed */
    struct tCANStreamMessage waiting[STREAM_QUEUE];
    uint32_t count;
};
static struct Stream streams[MAX_STREAMS];

static const char* dir(void) {
    const char* d = getenv("CAN_DOUBLE_DIR");
    return d != NULL && d[0] != '\0' ? d : "/var/lib/can-double";
}

static long long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* "08072407#0a0b" -> the frame; 0 when the text is no frame. */
static int parseFrame(const char* text, struct Frame* f) {
    char* end = NULL;
    f->id = (uint32_t)strtoul(text, &end, 16);
    if (end == text || *end != '#') return 0;
    const char* p = end + 1;
    f->len = 0;
    while (p[0] != '\0' && p[1] != '\0' && f->len < 8) {
        unsigned byte = 0;
        if (sscanf(p, "%2x", &byte) != 1) return 0;
        f->data[f->len++] = (uint8_t)byte;
        p += 2;
    }
    return *p == '\0';
}

static int matches(uint32_t id, uint32_t want, uint32_t mask) {
    return (id & mask) == (want & mask);
}

/* Puts the frame into the stream when it matches (the oldest waiting one
 * makes room when the stream is full). */
static void pushTo(struct Stream* s, const struct Frame* f, long long ms) {
    {
        if (!s->open || !matches(f->id, s->id, s->mask)) return;
        if (s->count == s->max) {
            memmove(&s->waiting[0], &s->waiting[1], (s->count - 1) * sizeof s->waiting[0]);
            --s->count;
        }
        struct tCANStreamMessage* m = &s->waiting[s->count++];
        memset(m, 0, sizeof *m);
        m->messageID = f->id;
        m->timeStamp = (uint32_t)ms;
        memcpy(m->data, f->data, f->len);
        m->dataSize = f->len;
    }
}

static void streamFrame(const struct Frame* f, long long ms) {
    for (int i = 0; i < MAX_STREAMS; ++i) pushTo(&streams[i], f, ms);
}

static void load(void) {
    char path[512], line[256], frame[64];
    loaded = 1;
    snprintf(path, sizeof path, "%s/devices", dir());
    FILE* in = fopen(path, "r");
    if (in == NULL) return;
    while (fgets(line, sizeof line, in) != NULL) {
        long ms = 0;
        long status = 0;
        struct Frame f;
        if (sscanf(line, "every %ld %63s", &ms, frame) == 2 && ms > 0 && parseFrame(frame, &f) &&
            periodicCount < MAX_RULES) {
            periodic[periodicCount].frame = f;
            periodic[periodicCount].periodMs = ms;
            periodic[periodicCount].lastPeriod = -1;
            ++periodicCount;
        } else if (sscanf(line, "answer %63s", frame) == 1 && parseFrame(frame, &f) &&
                   registerCount < MAX_RULES) {
            registers[registerCount++] = f;
        } else if (sscanf(line, "send-status %ld", &status) == 1) {
            sendStatus = (int32_t)status;
        } else if (sscanf(line, "bus-status %f %u %u %u %u", &busShare, &busCounts[0],
                          &busCounts[1], &busCounts[2], &busCounts[3]) == 5) {
        }
    }
    fclose(in);
}

static void record(const struct Frame* f) {
    char path[512], line[64];
    snprintf(path, sizeof path, "%s/sent", dir());
    int n = snprintf(line, sizeof line, "%08X#", (unsigned)f->id);
    for (int i = 0; i < f->len; ++i) n += snprintf(line + n, sizeof line - n, "%02X", f->data[i]);
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) != n) { /* a lost line shows in the test */
    }
    close(fd);
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_sendMessage(uint32_t messageID,
                                                               const uint8_t* data,
                                                               uint8_t dataSize, int32_t periodMs,
                                                               int32_t* status) {
    (void)periodMs;
    if (!loaded) load();
    if (dataSize > 8 || (data == NULL && dataSize > 0)) {
        *status = ERR_CANSessionMux_InvalidBuffer;
        return;
    }
    struct Frame f = {messageID, dataSize, {0}};
    if (dataSize > 0) memcpy(f.data, data, dataSize);
    record(&f);
    *status = sendStatus;
    if (sendStatus != CAN_SESSION_MUX_OK) return;
    for (int i = 0; i < registerCount; ++i) {
        if (registers[i].id != messageID) continue;
        if (dataSize > 0) {
            registers[i] = f;
        } else if (queued < MAX_QUEUE) {
            queue[queued++] = registers[i];
            streamFrame(&registers[i], nowMs());
        }
    }
}

static void handOver(const struct Frame* f, uint32_t* messageID, uint8_t* data, uint8_t* dataSize,
                     uint32_t* timeStamp, int32_t* status) {
    memcpy(data, f->data, f->len);
    if (dataSize != NULL) *dataSize = f->len;
    if (timeStamp != NULL) *timeStamp = (uint32_t)nowMs();
    *messageID = f->id;
    *status = CAN_SESSION_MUX_OK;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_receiveMessage(uint32_t* messageID,
                                                                  uint32_t messageIDMask,
                                                                  uint8_t* data, uint8_t* dataSize,
                                                                  uint32_t* timeStamp,
                                                                  int32_t* status) {
    if (!loaded) load();
    if (messageID == NULL || data == NULL) {
        *status = ERR_CANSessionMux_InvalidBuffer;
        return;
    }
    for (int i = 0; i < queued; ++i) {
        if (!matches(queue[i].id, *messageID, messageIDMask)) continue;
        struct Frame f = queue[i];
        memmove(&queue[i], &queue[i + 1], (size_t)(queued - i - 1) * sizeof queue[0]);
        --queued;
        handOver(&f, messageID, data, dataSize, timeStamp, status);
        return;
    }
    const long long now = nowMs();
    for (int i = 0; i < periodicCount; ++i) {
        struct Periodic* p = &periodic[i];
        const long long period = now / p->periodMs;
        if (!matches(p->frame.id, *messageID, messageIDMask) || period <= p->lastPeriod) continue;
        p->lastPeriod = period;
        handOver(&p->frame, messageID, data, dataSize, timeStamp, status);
        return;
    }
    *status = ERR_CANSessionMux_MessageNotFound;
}

/* Built with KELTO_DOUBLE_TWO_CALLS: a controller library of an older
 * release, without the stream and status calls. */
#ifndef KELTO_DOUBLE_TWO_CALLS
EXPORT void FRC_NetworkCommunication_CANSessionMux_openStreamSession(uint32_t* sessionHandle,
                                                                     uint32_t messageID,
                                                                     uint32_t messageIDMask,
                                                                     uint32_t maxMessages,
                                                                     int32_t* status) {
    if (!loaded) load();
    if (sessionHandle == NULL || maxMessages == 0) {
        *status = ERR_CANSessionMux_InvalidBuffer;
        return;
    }
    for (int i = 0; i < MAX_STREAMS; ++i) {
        if (streams[i].open) continue;
        memset(&streams[i], 0, sizeof streams[i]);
        streams[i].open = 1;
        streams[i].id = messageID;
        streams[i].mask = messageIDMask;
        streams[i].max = maxMessages < STREAM_QUEUE ? maxMessages : STREAM_QUEUE;
        streams[i].lastMs = nowMs();
        *sessionHandle = (uint32_t)i + 1;
        *status = CAN_SESSION_MUX_OK;
        return;
    }
    *status = ERR_CANSessionMux_NotAllowed;
}

static struct Stream* streamOf(uint32_t handle) {
    if (handle == 0 || handle > MAX_STREAMS || !streams[handle - 1].open) return NULL;
    return &streams[handle - 1];
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_readStreamSession(
    uint32_t sessionHandle, struct tCANStreamMessage* messages, uint32_t messagesToRead,
    uint32_t* messagesRead, int32_t* status) {
    struct Stream* s = streamOf(sessionHandle);
    if (s == NULL) {
        *status = ERR_CANSessionMux_NotAllowed;
        return;
    }
    const long long now = nowMs();
    for (int i = 0; i < periodicCount; ++i) {
        const long long period = periodic[i].periodMs;
        for (long long t = (s->lastMs / period + 1) * period; t <= now; t += period)
            pushTo(s, &periodic[i].frame, t);
    }
    s->lastMs = now;
    uint32_t n = s->count < messagesToRead ? s->count : messagesToRead;
    memcpy(messages, s->waiting, n * sizeof s->waiting[0]);
    memmove(&s->waiting[0], &s->waiting[n], (s->count - n) * sizeof s->waiting[0]);
    s->count -= n;
    *messagesRead = n;
    *status = CAN_SESSION_MUX_OK;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_closeStreamSession(uint32_t sessionHandle) {
    struct Stream* s = streamOf(sessionHandle);
    if (s != NULL) s->open = 0;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_getCANStatus(
    float* percentBusUtilization, uint32_t* busOffCount, uint32_t* txFullCount,
    uint32_t* receiveErrorCount, uint32_t* transmitErrorCount, int32_t* status) {
    if (!loaded) load();
    *percentBusUtilization = busShare;
    *busOffCount = busCounts[0];
    *txFullCount = busCounts[1];
    *receiveErrorCount = busCounts[2];
    *transmitErrorCount = busCounts[3];
    *status = CAN_SESSION_MUX_OK;
}
#endif
