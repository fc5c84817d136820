#include "support/fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

#if defined(TESSALY_TEST_TLS) && defined(CPPHTTPLIB_OPENSSL_SUPPORT)
#define TESSALY_FAKE_TLS 1
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

namespace tessaly::test {
namespace {

// More than any test or benchmark sends over one connection.
constexpr std::size_t keepOpenRequests = 1'000'000'000;

bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

void writeReply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.body.empty()) return;
    if (!reply.afterSent) {
        res.set_content(reply.body, reply.contentType);
        return;
    }
    // Written through a provider: only the sink tells whether the client got it.
    res.set_content_provider(reply.body.size(), reply.contentType,
                             [body = reply.body, afterSent = reply.afterSent](std::size_t offset, std::size_t length,
                                                                              httplib::DataSink& sink) {
                                 if (!sink.write(body.data() + offset, length)) return false;
                                 if (offset + length == body.size()) afterSent();
                                 return true;
                             });
}

#ifdef TESSALY_FAKE_TLS
template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw std::runtime_error("certificate extension");
}

// A self-signed certificate that is its own authority, valid for both
// loopback names the tests use.
std::pair<CertPtr, KeyPtr> makeCertificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    if (!key || !cert) throw std::runtime_error("certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate signature");
    return {std::move(cert), std::move(key)};
}

void writeCertificate(X509* cert, const std::string& path) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw std::runtime_error("certificate PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    writeFile(path, std::string(data, static_cast<std::size_t>(size)));
}
#endif

}  // namespace

#ifdef __SANITIZE_THREAD__
// libcpp-httplib is not built with TSan, so TSan cannot see its function-local
// statics being guarded and reports their first use on two worker threads as
// a race. Ignoring the library's own calls keeps every check on our code,
// handlers included.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

struct FakeServer::Impl {
    std::unique_ptr<TempDir> certDir;
    std::string caFile;
    std::unique_ptr<httplib::Server> server;
    int port = 0;
    std::thread thread;

    std::mutex stopMu;  // one stop() at a time
    mutable std::mutex mu;
    // Signals a new request, the start of listening and stop().
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    Handler otherwise;
    std::vector<ReceivedRequest> requests;
    bool listening = false;
    bool stopping = false;

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        ReceivedRequest received{
            req.method, req.path, {req.headers.begin(), req.headers.end()}, req.body, req.remote_port};
        Handler handler;
        {
            std::lock_guard lock(mu);
            requests.push_back(received);
            if (const auto it = handlers.find({req.method, req.path}); it != handlers.end()) {
                handler = it->second;
            } else {
                handler = otherwise;
            }
        }
        changed.notify_all();
        // Outside the lock: a handler may block (hang) or take its time.
        writeReply(handler ? handler(received) : Reply{404, R"({"detail":"not scripted"})"}, res);
    }
};

FakeServer::FakeServer(Transport transport, Connections connections, Nagle nagle) : impl_(std::make_unique<Impl>()) {
    // A client that hangs up mid-answer must not kill the test program
    // (OpenSSL writes without MSG_NOSIGNAL).
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Impl& s = *impl_;
    if (transport == Transport::Https) {
#ifdef TESSALY_FAKE_TLS
        auto [cert, key] = makeCertificate();
        s.certDir = std::make_unique<TempDir>();
        s.caFile = (*s.certDir / "ca.pem").string();
        writeCertificate(cert.get(), s.caFile);
        s.server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());  // takes references of its own
#else
        throw std::runtime_error("this build has no TLS for the fake server");
#endif
    } else {
        s.server = std::make_unique<httplib::Server>();
    }

    const auto dispatch = [&s](const httplib::Request& req, httplib::Response& res) { s.dispatch(req, res); };
    s.server->Get(".*", dispatch);  // HEAD as well
    s.server->Post(".*", dispatch);
    s.server->Put(".*", dispatch);
    s.server->Patch(".*", dispatch);
    s.server->Delete(".*", dispatch);
    s.server->Options(".*", dispatch);
    // Without Nagle, answers leave at once rather than after the client's
    // delayed ACK.
    s.server->set_tcp_nodelay(nagle == Nagle::Off);
    if (connections == Connections::CloseEach) {
        s.server->set_keep_alive_max_count(1);
    } else {
        // Long enough for a slow test to find its connection still open.
        s.server->set_keep_alive_timeout(5);
        if (connections == Connections::KeepOpen) s.server->set_keep_alive_max_count(keepOpenRequests);
    }
    // httplib calls this from its listening thread once it is running, which
    // is what stop() needs to take effect; the pool is big enough for
    // several hanging requests at once.
    s.server->new_task_queue = [&s] {
        {
            std::lock_guard lock(s.mu);
            s.listening = true;
        }
        s.changed.notify_all();
        return new httplib::ThreadPool(16);
    };

    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0) throw std::runtime_error("fake server: cannot bind to 127.0.0.1");
    s.thread = std::thread([server = s.server.get()] { server->listen_after_bind(); });
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&s] { return s.listening; });
}

FakeServer::~FakeServer() {
    stop();
}

bool FakeServer::tlsAvailable() {
#ifdef TESSALY_FAKE_TLS
    return true;
#else
    return false;
#endif
}

void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handlers[{method, path}] = std::move(handler);
}

void FakeServer::reply(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void FakeServer::otherwise(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->otherwise = std::move(handler);
}

void FakeServer::hang(const std::string& method, const std::string& path) {
    on(method, path, [&s = *impl_](const ReceivedRequest&) {
        std::unique_lock lock(s.mu);
        s.changed.wait(lock, [&s] { return s.stopping; });
        return Reply{503, R"({"detail":"stopped"})"};
    });
}

Reply FakeServer::redirect(int status, std::string location) {
    Reply r(status);
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string FakeServer::url(std::string_view host) const {
    return std::string(impl_->caFile.empty() ? "http" : "https") + "://" + std::string(host) + ":" +
           std::to_string(impl_->port);
}

int FakeServer::port() const noexcept {
    return impl_->port;
}

const std::string& FakeServer::caFile() const noexcept {
    return impl_->caFile;
}

std::vector<ReceivedRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t FakeServer::requestCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool FakeServer::waitForRequest(const std::string& method, const std::string& path,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return std::ranges::any_of(impl_->requests,
                                   [&](const ReceivedRequest& r) { return r.method == method && r.path == path; });
    });
}

void FakeServer::stop() {
    Impl& s = *impl_;
    const std::lock_guard stopLock(s.stopMu);
    if (!s.thread.joinable()) return;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
    }
    s.changed.notify_all();
    s.server->stop();
    // listen_after_bind returns once every worker has finished, hanging
    // handlers included, which stopping has just released.
    if (s.thread.joinable()) s.thread.join();
}

}  // namespace tessaly::test
