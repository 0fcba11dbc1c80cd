#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace panelctl {

// Lines handed from the receive thread to the main thread, with a descriptor that becomes
// readable when there are lines, so that the main thread can wait for lines, signals and a
// time-out in one poll(2).
class cLineQueue {
  public:
    cLineQueue();
    ~cLineQueue();

    cLineQueue(const cLineQueue&) = delete;
    cLineQueue& operator=(const cLineQueue&) = delete;

    // Whether the descriptor could be made; without it nothing can wait for the lines.
    bool isReady() const { return readyFd >= 0; }
    int fd() const { return readyFd; }

    // Any thread.
    void push(std::string line);
    // Every line pushed so far, in order; the descriptor is not readable afterwards until
    // the next push.
    std::vector<std::string> take();
    // Any thread: no line will follow (the device hung up). The descriptor becomes readable,
    // and take() still hands out the lines pushed before.
    void end();
    bool hasEnded();

  private:
    void wake();

    std::mutex mutex;
    std::deque<std::string> lines;
    bool ended = false;
    int readyFd = -1;
};

}  // namespace panelctl
