#include "app/panelctl/cLineQueue.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace panelctl {

cLineQueue::cLineQueue() : readyFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

cLineQueue::~cLineQueue() {
    if (readyFd >= 0) close(readyFd);
}

void cLineQueue::push(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
    wake();
}

void cLineQueue::end() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    wake();
}

bool cLineQueue::hasEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    return ended;
}

void cLineQueue::wake() {
    const uint64_t one = 1;
    // Only fails when the counter would overflow, and then it is readable anyway.
    [[maybe_unused]] ssize_t written = write(readyFd, &one, sizeof(one));
}

std::vector<std::string> cLineQueue::take() {
    // Reset first: a line pushed from here on makes the descriptor readable again, so none is
    // left waiting unseen.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(readyFd, &count, sizeof(count));
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken(std::make_move_iterator(lines.begin()),
                                   std::make_move_iterator(lines.end()));
    lines.clear();
    return taken;
}

}  // namespace panelctl
