#include "api/transfer.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#ifdef _WIN32
#include <mstcpip.h>               // after curl.h, which brings winsock2.h
#ifndef SIO_TCP_SET_ACK_FREQUENCY  // missing from older MinGW headers
#define SIO_TCP_SET_ACK_FREQUENCY _WSAIOW(IOC_VENDOR, 23)
#endif
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#endif

#include "api/redirect_policy.h"
#include "base/visible_text.h"

namespace tessaly {
namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* cancelledText = "requisição cancelada";

void initCurlOnce() {
    // A failure here shows up as curl_easy_init returning null.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct URLDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// The easy handle is attached to the multi handle for one hop.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        if (code_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    [[nodiscard]] CURLMcode code() const noexcept { return code_; }

private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

// Makes the multi handle reachable by Canceller::cancel while it lives.
class CancelWatch {
public:
    CancelWatch(Canceller::State* state, CURLM* multi) : state_(state), multi_(multi) {
        if (state_ == nullptr) return;
        std::lock_guard lock(state_->mu);
        state_->transfers.push_back(multi_);
    }
    ~CancelWatch() {
        if (state_ == nullptr) return;
        std::lock_guard lock(state_->mu);
        std::erase(state_->transfers, static_cast<void*>(multi_));
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    [[nodiscard]] bool cancelled() const {
        if (state_ == nullptr) return false;
        std::lock_guard lock(state_->mu);
        return state_->cancelled;
    }

private:
    Canceller::State* state_;
    CURLM* multi_;
};

struct BodySink {
    std::string data;
    std::size_t limit = 0;
    bool cut = false;
};

std::size_t onBody(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    const std::size_t n = size * nmemb;
    try {
        const std::size_t room = sink->limit - sink->data.size();
        if (n > room) {
            // Returning less than n stops the transfer: the rest is never read.
            sink->data.append(ptr, room);
            sink->cut = true;
            return 0;
        }
        sink->data.append(ptr, n);
        return n;
    } catch (...) {
        return 0;
    }
}

struct Address : Endpoint {
    URLHandle handle;
};

// The Date of the answer being read. Every answer starts afresh: an
// interim one's headers are not the final answer's.
std::size_t onHeader(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
    auto* date = static_cast<std::optional<std::string>*>(userdata);
    const std::size_t n = size * nitems;
    const std::string_view line(buffer, n);
    constexpr std::string_view name = "date:";
    const auto sameLetter = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; };
    try {
        if (line.starts_with("HTTP/")) {
            date->reset();
        } else if (line.size() >= name.size() && std::ranges::equal(line.substr(0, name.size()), name, sameLetter)) {
            std::string_view value = line.substr(name.size());
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            value = first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
            *date = std::string(value);
        }
    } catch (...) {
        date->reset();  // out of memory: as if the server had sent none
    }
    return n;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

Result<Address> parseAddress(const std::string& url) {
    Address a{{}, URLHandle(curl_url())};
    if (!a.handle) return Fail("memória insuficiente");
    if (const CURLUcode rc = curl_url_set(a.handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return Fail("endereço inválido \"" + CutOutside(url) + "\": " + curl_url_strerror(rc));
    }
    a.scheme = urlPart(a.handle.get(), CURLUPART_SCHEME);
    a.host = urlPart(a.handle.get(), CURLUPART_HOST);
    a.port = urlPart(a.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return a;
}

// A control character would end the header line early and let the value
// forge headers of its own.
bool validHeaderValue(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

Result<HeaderList> buildHeaders(const Request& req) {
    HeaderList list;
    const auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)list.release();  // now owned through next
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : req.headers) {
        if (!validHeaderValue(value)) return Fail("valor inválido no cabeçalho " + name);
        // "Name:" alone would tell curl to leave the header out; "Name;" sends it empty.
        if (!add(value.empty() ? name + ";" : name + ": " + value)) return Fail("memória insuficiente");
    }
    if (req.body && !add("Content-Type: application/json")) return Fail("memória insuficiente");
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!add("Expect:")) return Fail("memória insuficiente");
    return list;
}

FailureKind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return FailureKind::NoConnection;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FailureKind::NameNotFound;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return FailureKind::TLS;
        default:
            return FailureKind::Other;
    }
}

// The address may be a redirect's and curl's words may quote the server:
// both are cut.
Error transportError(const Request& req, CURLcode code, const char* detail, long osError = 0) {
    std::string why = CutOutside(detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code));
    // curl says "Couldn't connect to server"; the system says why.
    if (osError != 0) {
#ifdef _WIN32
        why += " (" + WindowsErrorText(static_cast<unsigned long>(osError)) + ")";
#else
        why += " (" + std::system_category().message(static_cast<int>(osError)) + ")";
#endif
    }
    return Error(req.method + " " + CutOutside(req.url) + ": " + why, kindOf(code));
}

std::string multiError(const Request& req, CURLMcode code) {
    return req.method + " " + CutOutside(req.url) + ": " + curl_multi_strerror(code);
}

// Multi handles of finished requests. Under the multi interface the open
// connections (and the name cache) live in the multi handle, so the next
// request, from whichever client, reuses a connection left open instead of
// connecting and negotiating TLS again. Each request brings a fresh easy
// handle, so nothing else of one request reaches the next. A multi handle
// serves one request at a time: libcurl cannot share a connection between
// threads at once. The newest is taken first: its connection is the least
// likely to have been closed by the server meanwhile.
class MultiPool {
public:
    MultiHandle take() {
        {
            std::lock_guard lock(mu);
            if (!idle_.empty()) {
                MultiHandle h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        initCurlOnce();
        return MultiHandle(curl_multi_init());
    }

    void give(MultiHandle h) {
        {
            std::lock_guard lock(mu);
            if (idle_.size() < maxIdle) {
                idle_.push_back(std::move(h));
                return;
            }
        }
        // Closed here, outside the lock.
    }

private:
    // The sender and one task of the window at a time.
    static constexpr std::size_t maxIdle = 2;
    std::mutex mu;
    std::vector<MultiHandle> idle_;
};

// Never destroyed: a request may still be running while the program exits.
MultiPool& multiPool() {
    static auto* pool = new MultiPool;
    return *pool;
}

#ifndef _WIN32
// Connections outlive the request that opened them: a browser or other
// program started meanwhile must not inherit them.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}
#endif

// A server that writes an answer's headers and its body apart with Nagle's
// algorithm on holds the body until the headers are acknowledged, and our
// side delays that acknowledgement (40 ms on Linux, up to 200 ms on
// Windows): every request on a kept connection would wait for it.
#ifdef _WIN32
int ackEverySegment(void*, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        DWORD frequency = 1;
        DWORD returned = 0;
        (void)WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr,
                       nullptr);
    }
    return CURL_SOCKOPT_OK;
}
#endif

// Linux turns quick acknowledgements off again after each of our writes, so
// they are asked for at every turn of the loop that drives the transfer, on
// the sockets it waits on. (CURLINFO_ACTIVESOCKET names the socket only
// once a transfer is done.)
void ackQuickly([[maybe_unused]] CURLM* multi) {
#ifdef TCP_QUICKACK
    fd_set reading;
    fd_set writing;
    fd_set other;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&other);
    int last = -1;
    if (curl_multi_fdset(multi, &reading, &writing, &other, &last) != CURLM_OK) return;
    for (int fd = 0; fd <= last; ++fd) {
        if (!FD_ISSET(fd, &reading)) continue;
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // fails harmlessly on other kinds
    }
#endif
}

struct Hop {
    long status = 0;
    std::string body;
    std::string location;  // absolute; empty when the answer is no redirect
    std::optional<std::string> date;
};

class Exchange {
public:
    Exchange(const Limits& limits, Canceller::State* cancel, std::string caFile)
        : limits_(limits),
          caFile_(std::move(caFile)),
          deadline_(Clock::now() + limits.timeout),
          multi_(multiPool().take()) {  // libcurl is initialised from here on
        easy_.reset(curl_easy_init());
        if (multi_) watch_.emplace(cancel, multi_.get());
    }
    ~Exchange() {
        watch_.reset();  // Canceller::cancel no longer reaches the multi handle
        easy_.reset();   // its connection stays in the multi handle
        // After a failure the connection's state is unknown (an aborted
        // transfer, a name lookup left running): start afresh next time.
        if (answered_) multiPool().give(std::move(multi_));
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Result<Response> run(Request req) {
        if (!multi_ || !easy_) return Fail("não foi possível iniciar o cliente HTTP");
        for (int redirects = 0;; ++redirects) {
            auto address = parseAddress(req.url);
            if (!address) return std::unexpected(std::move(address.error()));
            auto hop = perform(req, *address);
            if (!hop) return std::unexpected(std::move(hop.error()));
            if (hop->location.empty()) {
                answered_ = true;
                return Response{hop->status, std::move(hop->body), std::move(hop->date)};
            }
            auto target = parseAddress(hop->location);
            const Redirect redirect{req.method, hop->status, *address, hop->location,
                                    target ? std::optional<Endpoint>(*target) : std::nullopt};
            if (auto refused = refusal(redirect, redirects, limits_.maxRedirects)) return std::unexpected(*refused);
            req.url = std::move(hop->location);
        }
    }

private:
    Result<Hop> perform(const Request& req, const Address& address) {
        if (watch_->cancelled()) return Fail(cancelledText);
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (remaining.count() <= 0) return std::unexpected(transportError(req, CURLE_OPERATION_TIMEDOUT, nullptr));

        auto headers = buildHeaders(req);
        if (!headers) return std::unexpected(std::move(headers.error()));
        char errorText[CURL_ERROR_SIZE] = {};
        BodySink sink{{}, limits_.maxBody, false};
        std::optional<std::string> date;

        CURL* h = easy_.get();
        // Declared after everything the handle points to: on every path the
        // handle forgets those pointers (after leaving the multi handle)
        // before they go away. Reset keeps the connections for the next hop.
        const std::unique_ptr<CURL, decltype(&curl_easy_reset)> forget(h, &curl_easy_reset);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_CURLU, address.handle.get());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, see run()
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#ifdef _WIN32
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, ackEverySegment);
#else
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
#endif
        // Removing a handle must not wait for a slow name lookup to finish:
        // Stop and the time limit depend on it.
        curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &date);
        if (req.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        } else if (req.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }

        const Attachment attachment(multi_.get(), h);
        if (attachment.code() != CURLM_OK) return Fail(multiError(req, attachment.code()));
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi_.get(), &running);
            if (mc == CURLM_OK && running == 0) break;
            ackQuickly(multi_.get());
            if (watch_->cancelled()) return Fail(cancelledText);
            // Wakes on socket activity, curl's own timers or Canceller::cancel.
            if (mc == CURLM_OK) mc = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) return Fail(multiError(req, mc));
        }

        CURLcode result = CURLE_OK;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        }
        Hop hop;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
        // What was read of an error answer is enough to report it; a success
        // answer cut short by anything but our own limit is a failed request.
        const bool bodyCut = result == CURLE_WRITE_ERROR && sink.cut;
        if (result != CURLE_OK && !bodyCut && hop.status < 300) {
            // Only a failed connect is explained by the system's last error:
            // after a retry on a fresh connection it may be stale.
            long osError = 0;
            if (result == CURLE_COULDNT_CONNECT) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
            return std::unexpected(transportError(req, result, errorText, osError));
        }
        if (isRedirect(hop.status)) {
            const char* location = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
                hop.location = location;
            }
        }
        hop.body = std::move(sink.data);
        hop.date = std::move(date);
        return hop;
    }

    Limits limits_;
    std::string caFile_;
    Clock::time_point deadline_;
    MultiHandle multi_;
    EasyHandle easy_;
    std::optional<CancelWatch> watch_;
    bool answered_ = false;
};

}  // namespace

bool plainToAnotherMachine(const std::string& url) {
    const auto address = parseAddress(url);
    return address && plainToAnotherMachine(*address);
}

Result<Response> send(Request req, const Limits& limits, Canceller::State* cancel, const std::string& caFile) {
    Exchange exchange(limits, cancel, caFile);
    return exchange.run(std::move(req));
}

}  // namespace http
}  // namespace tessaly
