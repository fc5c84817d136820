#include "api/canceller.h"

#include <curl/curl.h>

namespace tessaly {

Canceller::Canceller() : state_(std::make_shared<State>()) {}

Canceller::~Canceller() = default;

void Canceller::Cancel() {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
    // Under the lock, so no transfer can clean up its multi handle meanwhile.
    for (void* multi : state_->transfers) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool Canceller::Cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

}  // namespace tessaly
