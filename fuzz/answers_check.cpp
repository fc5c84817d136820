#include <string>

#include "api/answers.h"
#include "checks.h"

namespace tessaly::fuzz {

std::string checkServerAnswer(std::string_view input) {
    int status = 0;
    if (input.size() >= 2) {
        status = (static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1])) % 1000;
        input.remove_prefix(2);
    }
    // Only crashes, hangs and undefined behaviour count here: any body may
    // decode or fail to.
    (void)DecodeServerConfig(input);
    (void)DecodeIngestResult(input);
    (void)ServerMessage(status, input);
    return {};
}

}  // namespace tessaly::fuzz
