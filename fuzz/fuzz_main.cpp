// A libFuzzer program for the check named by TESSALY_FUZZ_TARGET.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks.h"

namespace {

const tessaly::fuzz::Target& target() {
    static const tessaly::fuzz::Target* const found = tessaly::fuzz::findTarget(TESSALY_FUZZ_TARGET);
    if (found == nullptr) {
        std::fprintf(stderr, "no fuzz check named %s\n", TESSALY_FUZZ_TARGET);
        std::abort();
    }
    return *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem = target().check(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        // An abort is what libFuzzer saves as a crash input.
        std::fprintf(stderr, "fuzz_%s: %s\n", TESSALY_FUZZ_TARGET, problem.c_str());
        std::abort();
    }
    return 0;
}
