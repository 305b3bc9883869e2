// What stops one serve and drains it, shared by its accept loop, its
// connections and whoever asks it to stop, from any thread. A stop is
// latched and closes the listening socket at once (shutdown() wakes the
// accept, even when every worker is busy); a drain shuts the read side of
// idle connections, lets calls already received answer, and at its deadline
// closes what is left.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/runtime.hpp"

namespace vantrel::net {

class ServeControl {
  public:
    using Id = std::uint64_t;

    // The listening socket, from now on shut down by a stop; `serving` runs
    // with it, unless a stop came first (false).
    bool listen(int fd, const std::function<void()>& serving);
    // The listening socket is about to close: a stop no longer touches it.
    void unlisten();
    void request_stop();
    bool stop_requested() const;

    // A connection being served on `fd`; nullopt when the drain has begun
    // (close it at once).
    std::optional<Id> add(int fd);
    // The connection has ended.
    void remove(Id id);
    // The descriptor has been handed to someone else: never shut it.
    void hand_off(Id id);
    // A call has been received and is being answered.
    void call_begins(Id id);
    // What cancels the call being answered, run at the drain's deadline.
    void on_deadline(Id id, std::function<void()> cancel);
    // The reply went out; false when the connection is to close (drain).
    bool call_ends(Id id);
    // The drain shut this connection's read side (an end of stream seen on
    // it says nothing of the peer).
    bool shut_by_drain(Id id);

    // Starts the drain: idle connections see an end of stream. `idle` gets
    // a value once no connection is left (at once when none is).
    void begin_drain(std::shared_ptr<Mailbox<bool>> idle);
    // The deadline: every connection left is shut both ways and the calls
    // in flight are cancelled.
    void close_all();

  private:
    struct Entry {
        int fd = -1;
        bool answering = false;
        bool shut = false;
        std::function<void()> cancel;
    };

    mutable std::mutex mutex_;
    int listen_fd_ = -1;
    bool stop_ = false;
    bool draining_ = false;
    Id next_ = 1;
    std::unordered_map<Id, Entry> connections_;
    std::shared_ptr<Mailbox<bool>> idle_;
};

}  // namespace vantrel::net
