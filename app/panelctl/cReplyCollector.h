#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "subcpu/cSubcpuDelegate.h"

namespace panelctl {

// Collects the sub-CPU's replies to the toolbox's requests, as the driver decodes them on its
// receive thread, for the main thread to wait for. Events are not replies and do not count.
class cReplyCollector : public cSubcpuDelegate {
  public:
    enum eReply { REPLY_SWITCH, REPLY_GPIO, REPLY_AD, REPLY_AD_RAW };

    struct Reply {
        int value;  // switch on (1) or off (0), GPIO level, analog value
        int hold;   // GPIO replies only: the sub-CPU holds the line's level
    };

    // Forgets every reply so far: only those to requests sent from now on count.
    void clear();
    // Waits until a reply of this kind has come for every key (switch index, line, channel),
    // at most bound; true when all came.
    bool waitForAll(eReply kind, const std::vector<int>& keys, std::chrono::milliseconds bound);
    // The latest reply for one key, if any came.
    bool reply(eReply kind, int key, Reply& result) const;

    void ReceivedReplySwitchOn(short row, short column) override;
    void ReceivedReplySwitchOff(short row, short column) override;
    void ReceivedReplyAdValue(int channel, int value) override;
    void ReceivedReplyAdRawValue(int channel, int value) override;
    void ReceivedReplyGpioStatus(int line, int level, int hold) override;

  private:
    using Key = std::pair<eReply, int>;

    void record(eReply kind, int key, Reply reply);
    bool hasAll(eReply kind, const std::vector<int>& keys) const;

    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::map<Key, Reply> replies;
};

}  // namespace panelctl
