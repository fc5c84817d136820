#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessaly::fuzz {

// Runs one input through a part of the core and returns what went wrong, or
// an empty text. Memory errors, undefined behaviour and exceptions are left
// to whoever runs it: the sanitizers under the fuzzer, GoogleTest in tests.
using Check = std::string (*)(std::string_view input);

struct Target {
    std::string_view name;  // also its folder under tests/data/fuzz
    Check check;
};

// A logger datagram: recognition, description, and the agent queueing it.
[[nodiscard]] std::string checkDatagram(std::string_view input);
// A queue.jsonl as found at start; appends and rewrites after it.
[[nodiscard]] std::string checkQueueFile(std::string_view input);
// A config.json as found at start; saving and loading again.
[[nodiscard]] std::string checkConfigFile(std::string_view input);
// A server answer: the first two bytes give the HTTP status, the rest is the body.
[[nodiscard]] std::string checkServerAnswer(std::string_view input);

[[nodiscard]] std::span<const Target> targets();
// Null when there is no target of that name.
[[nodiscard]] const Target* findTarget(std::string_view name);

}  // namespace tessaly::fuzz
