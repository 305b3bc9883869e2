#include "python/asyncio/loop_channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vantrel::py {

namespace {

// What the loop calls when the eventfd is readable.
struct ChannelReader {
    std::shared_ptr<LoopChannel> channel;
};

PyObject* channel_reader_call(PyObject* o, PyObject*, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        value_of<ChannelReader>(o).channel->run_jobs();
        return none().release();
    });
}

PyTypeObject* channel_reader_class() {
    return define_type<ChannelReader>(
        {"_LoopChannel", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&channel_reader_call)}}});
}

// The channel this thread used last, and a weak reference to its loop: a
// thread runs one loop at a time, and a new one gets a channel of its own.
struct LastChannel {
    SharedRef loop;  // a weak reference
    std::shared_ptr<LoopChannel> channel;
};
thread_local LastChannel last_channel;

}  // namespace

LoopChannel::LoopChannel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

LoopChannel::~LoopChannel() { ::close(fd_); }

std::shared_ptr<LoopChannel> LoopChannel::attach(PyObject* loop, PyObject* context) {
    std::shared_ptr<LoopChannel> channel;
    try {
        channel = std::make_shared<LoopChannel>();
    } catch (const std::system_error& e) {
        raise(PyExc_OSError, std::string("cannot wake the event loop: ") + e.what());
    }
    channel_reader_class();
    Ref reader = make<ChannelReader>(ChannelReader{channel});
    Ref add_reader = own(PyObject_GetAttrString(loop, "add_reader"));
    Ref fd = integer(channel->fd_);
    if (!context) {
        own(PyObject_CallFunctionObjArgs(add_reader.get(), fd.get(), reader.get(), nullptr));
        return channel;
    }
    // Registered inside the context: the jobs run in it, and each task they
    // create takes a copy of it.
    check(PyContext_Enter(context));
    Ref added = Ref::steal(PyObject_CallFunctionObjArgs(add_reader.get(), fd.get(), reader.get(), nullptr));
    check(PyContext_Exit(context));
    if (!added) throw Error{};
    return channel;
}

std::shared_ptr<LoopChannel> LoopChannel::of_loop(PyObject* loop) {
    LastChannel& last = last_channel;
    if (last.channel && PyWeakref_GetObject(last.loop.get()) == loop) return last.channel;
    Ref weak = own(PyWeakref_NewRef(loop, nullptr));
    auto channel = attach(loop);
    last.loop = SharedRef(std::move(weak));
    last.channel = channel;
    return channel;
}

void LoopChannel::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (woken_) return;
    woken_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd_, &one, sizeof one);
}

void LoopChannel::run_jobs() {
    // Reset the eventfd first: a job posted after it wakes the loop again.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = ::read(fd_, &count, sizeof count);
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        woken_ = false;
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
}

}  // namespace vantrel::py
