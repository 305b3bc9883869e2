/*
 * Tracks one serve's listening socket and its connections under a single mutex, so a stop or a
 * drain from any thread can shut descriptors that the accept loop and the connection coroutines
 * own. Connections register by id, mark calls beginning and ending, and ask whether the drain shut
 * them; the last removal during a drain delivers the idle mailbox.
 */
#include "net/serve_control.hpp"

namespace vantrel::net {

bool ServeControl::listen(int fd, const std::function<void()>& serving) {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    listen_fd_ = fd;
    // Runs under the lock, so a stop cannot slip in between the check and the descriptor being
    // recorded.
    serving();
    return true;
}

void ServeControl::unlisten() {
    std::lock_guard lock(mutex_);
    listen_fd_ = -1;
}

void ServeControl::request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // SHUT_RD wakes a pending accept without closing the descriptor, which stays its owner's to
    // close.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RD);
}

bool ServeControl::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

std::optional<ServeControl::Id> ServeControl::add(int fd) {
    std::lock_guard lock(mutex_);
    // Once draining, no new connection is registered.
    if (draining_) return std::nullopt;
    Id id = next_++;
    Entry entry;
    entry.fd = fd;
    connections_.emplace(id, std::move(entry));
    return id;
}

void ServeControl::remove(Id id) {
    std::shared_ptr<Mailbox<bool>> idle;
    {
        std::lock_guard lock(mutex_);
        connections_.erase(id);
        if (draining_ && connections_.empty()) idle = std::move(idle_);
    }
    // Delivered after the lock is released; the mailbox takes its own mutex.
    if (idle) idle->deliver(true);
}

void ServeControl::hand_off(Id id) {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(id); found != connections_.end()) found->second.fd = -1;
}

void ServeControl::call_begins(Id id) {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(id); found != connections_.end()) found->second.answering = true;
}

void ServeControl::on_deadline(Id id, std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(id); found != connections_.end()) found->second.cancel = std::move(cancel);
}

bool ServeControl::call_ends(Id id) {
    std::function<void()> cancel;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    found->second.answering = false;
    cancel = std::move(found->second.cancel);
    // A connection answering a call is skipped by begin_drain; here it learns the drain began and
    // should close.
    return !draining_;
}

bool ServeControl::shut_by_drain(Id id) {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    return found != connections_.end() && found->second.shut;
}

void ServeControl::begin_drain(std::shared_ptr<Mailbox<bool>> idle) {
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        for (auto& [id, entry] : connections_) {
            // A handed-off descriptor (fd below zero) is not ours to shut.
            if (entry.answering || entry.fd < 0) continue;
            ::shutdown(entry.fd, SHUT_RD);
            entry.shut = true;
        }
        if (!connections_.empty()) {
            idle_ = std::move(idle);
            return;
        }
    }
    // With no connections left, the drain is idle at once.
    idle->deliver(true);
}

void ServeControl::close_all() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        for (auto& [id, entry] : connections_) {
            if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
            entry.shut = true;
            if (entry.cancel) cancels.push_back(std::move(entry.cancel));
        }
    }
    // Cancels run after the lock is released, so a cancel may call back into this object.
    for (auto& cancel : cancels) cancel();
}

}  // namespace vantrel::net
