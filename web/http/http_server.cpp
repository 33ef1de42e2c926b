#include "http/http_server.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "http/listen.h"
#include "http/read_deadlines.h"

namespace kelto::web {

namespace {

constexpr size_t THREAD_STACK_BYTES = 512 * 1024;
constexpr size_t POST_BUFFER_BYTES = 16 * 1024;
constexpr char FILE_FIELD[] = "file";

// One request while it arrives: what is known of it so far.
struct Pending {
    HttpServer* server = nullptr;
    HttpRequest rq;
    MHD_PostProcessor* post = nullptr;
    bool multipart = false;  // a multipart/form-data upload
    size_t bodyLimit = 0;    // the most its body may hold, from its type
    size_t bodyBytes = 0;
    bool tooLarge = false;  // the body or its file passed its limit: 413 at the end
    std::string tooLargeText;
    unsigned headerCount = 0;
    bool large = false;  // counted among the server's large bodies until it ends
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* p = static_cast<Pending*>(cls);
    ++p->headerCount;
    std::string& slot = p->rq.headers[lowerCase(key ? key : "")];
    slot = slot.empty() ? std::string(value ? value : "") : slot + ", " + (value ? value : "");
    return MHD_YES;
}

int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

std::string localAddress(MHD_Connection* connection) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(socketOf(connection), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return "";
    return addressText(reinterpret_cast<sockaddr*>(&local));
}

// The address the connection came from, numeric; "" when unknown.
std::string clientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info && info->client_addr ? addressText(info->client_addr) : "";
}

bool isMultipart(const HttpRequest& rq) {
    return lowerCase(rq.header("content-type")).rfind("multipart/form-data", 0) == 0;
}

void markTooLarge(Pending& p, size_t limit, const char* what) {
    p.tooLarge = true;
    p.tooLargeText = std::string(what) + " is larger than " + std::to_string(limit) + " bytes";
}

// A multipart field other than "file", kept while all of them stay within
// MULTIPART_FIELD_BYTES.
void collectField(Pending& p, const char* key, const char* data, size_t size) {
    size_t total = size;
    for (const auto& [name, value] : p.rq.fields) total += name.size() + value.size();
    if (total + std::strlen(key) > MULTIPART_FIELD_BYTES) {
        markTooLarge(p, MULTIPART_FIELD_BYTES, "the form's fields");
        return;
    }
    p.rq.fields[key].append(data, size);
}

// The multipart field "file", kept up to its limit, and the other fields
// (collectField).
MHD_Result collectFile(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                       const char*, const char* data, uint64_t, size_t size) {
    auto* p = static_cast<Pending*>(cls);
    if (key == nullptr || p->tooLarge) return MHD_YES;
    if (std::strcmp(key, FILE_FIELD) != 0) {
        collectField(*p, key, data, size);
        return MHD_YES;
    }
    HttpRequest& rq = p->rq;
    if (!rq.hasFile) {
        rq.hasFile = true;
        rq.fileName = filename ? filename : "";
    }
    const size_t limit = p->server->limits().fileBytes;
    if (rq.fileContent.size() + size > limit) {
        markTooLarge(*p, limit, "the image");
        rq.fileContent.clear();
        return MHD_YES;
    }
    rq.fileContent.append(data, size);
    return MHD_YES;
}

constexpr size_t STREAM_BLOCK_BYTES = 16 * 1024;

// libmicrohttpd's reader of a BodyStream (held through a shared_ptr it owns).
ssize_t readStream(void* cls, uint64_t, char* buf, size_t room) {
    const size_t n = (*static_cast<std::shared_ptr<BodyStream>*>(cls))->next(buf, room);
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(n);
}

void freeStream(void* cls) {
    delete static_cast<std::shared_ptr<BodyStream>*>(cls);
}

// The response of `res`'s body, stream or file; null when it cannot be made.
MHD_Response* makeResponse(MHD_Connection* connection, const HttpResponse& res) {
    if (res.stream) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, res.streamIdleSeconds);
        auto* held = new std::shared_ptr<BodyStream>(res.stream);
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, STREAM_BLOCK_BYTES, readStream, held, freeStream);
        if (!response) delete held;
        return response;
    }
    if (res.file) {
        const int fd = dup(*res.file);  // libmicrohttpd closes its own
        MHD_Response* response = fd < 0 ? nullptr : MHD_create_response_from_fd(res.fileBytes, fd);
        if (fd >= 0 && !response) close(fd);
        return response;
    }
    return MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                           MHD_RESPMEM_MUST_COPY);
}

MHD_Result send(MHD_Connection* connection, HttpResponse res, bool api) {
    addCommonHeaders(res, api);
    MHD_Response* response = makeResponse(connection, res);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
    for (const auto& [name, value] : res.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return queued;
}

bool isApi(const HttpRequest& rq) {
    return rq.path.rfind("/api/", 0) == 0;
}

// The refusal of a large body while `most` are taken (HttpLimits::largeBodies).
HttpResponse busyResponse(unsigned most) {
    HttpResponse res =
        errorResponse(503, "the server is already receiving " + std::to_string(most) +
                               " uploads at once; try again when one has finished");
    res.headers.emplace_back("Retry-After", "1");
    return res;
}

// The values of a field that collectHeader joined, each without the spaces
// around it: "5, 6" -> {"5", "6"}; "" -> {}.
std::vector<std::string> listValues(const std::string& joined) {
    std::vector<std::string> values;
    std::istringstream in(joined);
    std::string value;
    while (std::getline(in, value, ',')) {
        const size_t first = value.find_first_not_of(" \t");
        const size_t last = value.find_last_not_of(" \t");
        values.push_back(first == std::string::npos ? "" : value.substr(first, last - first + 1));
    }
    return values;
}

// Why the request cannot be read as one, or "": it has no path ("GET ?x":
// libmicrohttpd hands over the path without its query, here ""), or its
// body is framed in two ways (RFC 9112 section 6.3), so that a server and a
// proxy before it could split the bytes into requests differently. Such a
// request is refused and its connection closed. Content-Length fields (or a
// list in one) that all say the same length are one length.
std::string requestFault(const HttpRequest& rq) {
    if (rq.path.empty()) return "the request has no path";
    if (rq.headers.count("transfer-encoding") && rq.headers.count("content-length"))
        return "the request has both Transfer-Encoding and Content-Length";
    const std::vector<std::string> lengths = listValues(rq.header("content-length"));
    for (const std::string& length : lengths)
        if (length != lengths.front()) return "the request has Content-Length values that differ";
    return "";
}

// A refusal after which the connection is closed: what follows on it is not
// read as a request.
HttpResponse closingError(int status, const std::string& message) {
    HttpResponse res = errorResponse(status, message);
    res.headers.emplace_back("Connection", "close");
    return res;
}

// The first call of a request: its headers are in. A response queued here
// refuses it before its body is read.
MHD_Result begin(HttpServer& server, MHD_Connection* connection, const char* url,
                 const char* method, Pending*& pending) {
    pending = new Pending;
    pending->server = &server;
    HttpRequest& rq = pending->rq;
    rq.method = method;
    rq.path = url;
    rq.localAddress = localAddress(connection);
    rq.clientAddress = clientAddress(connection);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, pending);
    if (pending->headerCount > server.limits().headerCount)
        return send(
            connection,
            errorResponse(431, "the request has more than " +
                                   std::to_string(server.limits().headerCount) + " header fields"),
            isApi(rq));
    const std::string fault = requestFault(rq);
    if (!fault.empty()) return send(connection, closingError(400, fault), isApi(rq));
    if (std::optional<HttpResponse> refused = server.site().admit(rq))
        return send(connection, *refused, isApi(rq));
    pending->multipart = isMultipart(rq);
    const HttpLimits& limits = server.limits();
    pending->bodyLimit = pending->multipart                ? limits.uploadBytes
                         : rq.path == limits.largeJsonPath ? limits.largeJsonBytes
                                                           : limits.jsonBytes;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    if (length && std::strtoull(length, nullptr, 10) > pending->bodyLimit) {
        markTooLarge(*pending, pending->bodyLimit,
                     pending->multipart ? "the upload" : "the request body");
        return send(connection, errorResponse(413, pending->tooLargeText), isApi(rq));
    }
    if (rq.method == "POST" && pending->bodyLimit > limits.jsonBytes &&
        !(pending->large = server.takeLargeBody()))
        return send(connection, busyResponse(limits.largeBodies), isApi(rq));
    if (pending->multipart)
        pending->post =
            MHD_create_post_processor(connection, POST_BUFFER_BYTES, collectFile, pending);
    return MHD_YES;
}

// A piece of the body. A body that passes its limit without having said its
// length is cut off: the connection is closed.
MHD_Result receive(Pending& p, const char* data, size_t size) {
    p.bodyBytes += size;
    if (p.bodyBytes > p.bodyLimit) return MHD_NO;
    if (p.post) return MHD_post_process(p.post, data, size);
    p.rq.body.append(data, size);
    return MHD_YES;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* data, size_t* size, void** state) {
    auto& server = *static_cast<HttpServer*>(cls);
    auto*& pending = *reinterpret_cast<Pending**>(state);
    if (pending == nullptr) return begin(server, connection, url, method, pending);
    if (*size != 0) {
        const MHD_Result r = receive(*pending, data, *size);
        *size = 0;
        return r;
    }
    server.deadlines().reading(connection, -1, false);
    if (pending->tooLarge)
        return send(connection, errorResponse(413, pending->tooLargeText), isApi(pending->rq));
    return send(connection, server.site().handle(pending->rq), isApi(pending->rq));
}

// The connection's next request, if any, begins arriving now, with the
// server's idle timeout (a stream had its own).
void onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    auto* server = static_cast<HttpServer*>(cls);
    server->deadlines().reading(connection, -1, true);
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              server->limits().idleSeconds);
    auto* pending = static_cast<Pending*>(*state);
    if (pending == nullptr) return;
    if (pending->large) server->endLargeBody();
    if (pending->post) MHD_destroy_post_processor(pending->post);
    delete pending;
    *state = nullptr;
}

void onConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
    ReadDeadlines& deadlines = static_cast<HttpServer*>(cls)->deadlines();
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        deadlines.reading(connection, socketOf(connection), true);
    else
        deadlines.closed(connection);
}

}  // namespace

void addCommonHeaders(HttpResponse& res, bool api) {
    res.headers.insert(
        res.headers.begin(),
        {{"Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
          "frame-ancestors 'none'"},
         {"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"},
         {"Cache-Control", api ? "no-store" : "no-cache"}});
}

HttpServer::HttpServer(Site& site) : site_(site) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(int fd, const HttpLimits& limits, std::string* error) {
    limits_ = limits;
    fd_ = fd;
    deadlines_ = std::make_unique<ReadDeadlines>(limits.readSeconds);
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_POLL | MHD_USE_ITC;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, onRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        limits.perClient, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.headerBytes, MHD_OPTION_THREAD_STACK_SIZE,
        THREAD_STACK_BYTES, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, onConnection, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *error = "cannot start the HTTP server (libmicrohttpd)";
        return false;
    }
    deadlines_->start();
    return true;
}

bool HttpServer::takeLargeBody() {
    unsigned taken = largeBodies_.load();
    do {
        if (taken >= limits_.largeBodies) return false;
    } while (!largeBodies_.compare_exchange_weak(taken, taken + 1));
    return true;
}

void HttpServer::stopAccepting() {
    if (daemon_ == nullptr || fd_ < 0) return;
    const MHD_socket quiesced = MHD_quiesce_daemon(daemon_);
    if (quiesced != MHD_INVALID_SOCKET) close(quiesced);
    fd_ = -1;
}

void HttpServer::stop() {
    if (daemon_ == nullptr) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    deadlines_->stop();
}

}  // namespace kelto::web
