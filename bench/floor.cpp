// The floor that a switch query is measured against: a process that does nothing but the
// protocol's own 100 ms of waits (one readiness wait and one reply wait of 50 ms). It links
// only what a minimal C++ program needs, so the ratio to it also charges the tool for loading
// its libraries, starting its thread and exiting.
#include <cerrno>
#include <ctime>

int main() {
    constexpr long kFloorNs = 100L * 1000 * 1000;
    timespec left{0, kFloorNs};
    // A signal cuts nanosleep short and leaves the rest in 'left'.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    return 0;
}
