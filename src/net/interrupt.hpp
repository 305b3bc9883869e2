// Ctrl+C for servers, left in the process's own hands: the interrupt
// signal's handler shuts down the listening socket of every watch, so each
// accept loop ends at its next step whatever else completed, and then calls
// the handler it found, so Python still sees KeyboardInterrupt.
#pragma once

#include <cstdint>

namespace vantrel::net {

class InterruptWatch {
  public:
    // Watches for interrupts on behalf of the listening socket `listen_fd`.
    // Installs the handler for the first watch of the process; a process
    // that ignores the signal gets no watch (active() is false). Fails with
    // IoFailure when no watch can be set up.
    explicit InterruptWatch(int listen_fd);
    // The last watch to go puts the previous handler back, unless someone has
    // replaced ours in the meantime. The socket may be closed after this.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool active() const { return slot_ >= 0; }
    // An interrupt came since the watch was set up.
    bool fired() const;

  private:
    int slot_ = -1;
    std::uint64_t seen_ = 0;
};

}  // namespace vantrel::net
