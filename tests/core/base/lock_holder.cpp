// Takes the instance lock on the directory given, says "locked" on standard
// output and holds it until its standard input ends, or until it is killed.
// Says "held: <text>" or "unusable: <text>" and exits 1 when it cannot.
// Run by instance_lock_test to hold a lock from another process.
#include <cstdio>

#include "base/instance_lock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lock_holder DIR\n", stderr);
        return 2;
    }
    auto lock = tessaly::InstanceLock::Acquire(argv[1]);
    if (!lock) {
        const bool held = lock.error().Reason == tessaly::LockError::Kind::HeldByAnother;
        std::printf("%s: %s\n", held ? "held" : "unusable", lock.error().Failure.Text().c_str());
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    // Ends with the test that started it, even if that test dies.
    while (std::getchar() != EOF) {
    }
    return 0;
}
