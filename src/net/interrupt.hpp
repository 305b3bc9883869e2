// A watch for the interrupt signal (Ctrl+C) that leaves the process's own
// handler in charge: the handler installed here wakes every watch and then
// calls the one it found, so Python still sees KeyboardInterrupt.
#pragma once

#include <asio.hpp>

namespace vantrel::net {

class InterruptWatch {
  public:
    // Installs the handler for the first watch of the process. Fails with
    // IoFailure when no watch can be set up.
    explicit InterruptWatch(const asio::any_io_executor& executor);
    // The last watch to go puts the previous handler back, unless someone has
    // replaced ours in the meantime.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Completes at the next interrupt (one that came since the last wait
    // counts too).
    asio::awaitable<void> wait();

  private:
    int slot_ = -1;
    asio::posix::stream_descriptor reader_;
};

}  // namespace vantrel::net
