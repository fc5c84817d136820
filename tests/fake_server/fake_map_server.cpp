#include "fake_server/fake_map_server.h"

#include <nlohmann/json.hpp>

#include <thread>
#include <utility>

namespace tessaly::test {
namespace {

const std::string prefix = "/api/agent/v1";

Reply detail(int status, const std::string& text) {
    return {status, nlohmann::json{{"detail", text}}.dump()};
}

}  // namespace

FakeMapServer::FakeMapServer(Observer observer, std::uint32_t seed)
    : observer_(std::move(observer)),
      random_(seed),
      server_(FakeServer::Transport::Http, FakeServer::Connections::KeepOpen) {
    server_.otherwise([this](const ReceivedRequest& request) { return answer(request); });
}

FakeMapServer::~FakeMapServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    released_.notify_all();
    // Held uploads are let go first: stopping waits for every answer.
    server_.stop();
}

int FakeMapServer::port() const noexcept {
    return server_.port();
}

void FakeMapServer::hold() {
    std::lock_guard lock(mu_);
    holdNext_ = true;
}

void FakeMapServer::release() {
    {
        std::lock_guard lock(mu_);
        holdNext_ = false;
        ++releases_;
    }
    released_.notify_all();
}

void FakeMapServer::fail(int status) {
    std::lock_guard lock(mu_);
    failStatus_ = status;
}

void FakeMapServer::slow(int percent, std::chrono::microseconds shortest, std::chrono::microseconds longest) {
    std::lock_guard lock(mu_);
    slowPercent_ = percent;
    shortest_ = shortest;
    longest_ = longest;
}

Reply FakeMapServer::answer(const ReceivedRequest& request) {
    const auto at = std::chrono::steady_clock::now();
    const bool upload = request.method == "POST" && request.path == prefix + "/packets";
    std::unique_lock lock(mu_);
    const auto seq = ++seq_;
    Reply reply = decide(request, upload);
    const bool saved = upload && reply.status == 200;
    const bool held = saved && std::exchange(holdNext_, false);
    const auto wait = saved && !held ? delay() : std::chrono::microseconds(0);
    observer_.arrived({seq, at, request, reply.status, held});
    if (held) {
        const auto heldAt = releases_;
        released_.wait(lock, [&] { return releases_ != heldAt || stopping_; });
    }
    lock.unlock();
    // A slow server widens the moment in which its client can be cut off mid-upload.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    reply.afterSent = [this, seq] {
        std::lock_guard sentLock(mu_);
        observer_.answered(seq);
    };
    return reply;
}

Reply FakeMapServer::decide(const ReceivedRequest& request, bool upload) {
    if (request.header("X-Api-Key").value_or("").empty()) return detail(401, "Chave de API ausente");
    if (request.method == "GET" && request.path == prefix + "/ping") return station(request);
    if (request.method == "PUT" && request.path == prefix + "/config") {
        const auto body = nlohmann::json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
        if (!body.is_object()) return detail(400, "JSON inválido");
        visibility_ = body.value("visibility", visibility_);
        return station(request);
    }
    if (upload) {
        if (failStatus_ != 0) return detail(failStatus_, "falha simulada");
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return detail(400, "JSON inválido");
        const auto packets = body.value("packets", nlohmann::json::array()).size();
        const nlohmann::json counts{
            {"received", packets}, {"saved", packets}, {"deleted", 0}, {"ignored", 0}, {"invalid", 0}};
        return {200, counts.dump()};
    }
    return detail(404, "Not Found");
}

Reply FakeMapServer::station(const ReceivedRequest& request) const {
    const auto callsign = request.header("X-Callsign").value_or("");
    return {200, nlohmann::json{{"callsign", callsign},
                                {"name", "Estação de teste"},
                                {"visibility", visibility_},
                                {"delay_minutes", 15},
                                {"lat", nullptr},
                                {"lon", nullptr},
                                {"grid", "GG40ab"},
                                {"map_url", "http://" + request.header("Host").value_or("") + "/m/" + callsign},
                                {"private_url", nullptr}}
                     .dump()};
}

std::chrono::microseconds FakeMapServer::delay() {
    if (slowPercent_ <= 0 || std::uniform_int_distribution(0, 99)(random_) >= slowPercent_) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(shortest_.count(), longest_.count())(random_));
}

}  // namespace tessaly::test
