#include "bridges/listener_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/socket_io.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

/// What the thread works on: shared by the thread and its owner, so that a thread left to end
/// by itself never outlives it.
class WatchedListeners {
 public:
  explicit WatchedListeners(UniqueFd wake) : wake_(std::move(wake)) {}

  std::uint64_t add(int fd, ListenerHandler handler) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, std::make_shared<ListenerHandler>(std::move(handler)), {}});
    wake();
    return id;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    entries_.erase(id);
    wake();
    // On the thread itself only the handler that asks can be running.
    if (thread_id_ == std::this_thread::get_id()) return;
    handler_done_.wait(lock, [&] { return running_ != id; });
  }

  std::vector<UniqueFd> copies() {
    std::lock_guard lock(mutex_);
    std::vector<UniqueFd> copied;
    for (const auto& [id, entry] : entries_) {
      // Only the sockets a sandbox can reach: a port held elsewhere would stay taken.
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (getsockname(entry.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_UNIX) {
        continue;
      }
      UniqueFd copy(fcntl(entry.fd, F_DUPFD_CLOEXEC, 3));
      if (copy) copied.push_back(std::move(copy));
    }
    return copied;
  }

  /// Ends `run` at its next look; true when called from the thread itself.
  bool stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake();
    return thread_id_ == std::this_thread::get_id();
  }

  void run() {
    std::vector<pollfd> watched;
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mutex_);
      thread_id_ = std::this_thread::get_id();
    }
    // Named for whoever looks at the process's threads (and for the tests that count it).
    (void)pthread_setname_np(pthread_self(), LISTENER_THREAD_NAME);
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        watched.assign(1, pollfd{wake_.get(), POLLIN, 0});
        ids.assign(1, 0);
        const auto now = Clock::now();
        for (const auto& [id, entry] : entries_) {
          if (entry.resting_until > now) {
            auto left =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(entry.resting_until - now).count());
            timeout = timeout < 0 ? left : std::min(timeout, left);
            continue;
          }
          watched.push_back(pollfd{entry.fd, POLLIN, 0});
          ids.push_back(id);
        }
      }
      int ready = poll(watched.data(), watched.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        // Only a shortage of kernel memory gets here; rest rather than spin.
        pollfd rest{wake_.get(), POLLIN, 0};
        (void)poll(&rest, 1, 100);
        continue;
      }
      if (watched[0].revents != 0) {
        std::uint64_t count = 0;
        (void)read(wake_.get(), &count, sizeof count);
      }
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents != 0) dispatch(ids[i]);
      }
    }
  }

 private:
  struct Entry {
    int fd = -1;
    std::shared_ptr<ListenerHandler> handler;
    Clock::time_point resting_until;
  };

  /// Makes the thread look at its entries again (the counter is reset by the thread).
  void wake() const {
    std::uint64_t one = 1;
    while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void dispatch(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto found = entries_.find(id);
    if (stopping_ || found == entries_.end()) return;
    std::shared_ptr<ListenerHandler> handler = found->second.handler;
    running_ = id;
    lock.unlock();
    std::chrono::milliseconds rest{0};
    try {
      rest = (*handler)();
    } catch (...) {
      // Handlers promise not to throw; the thread serves every other listener all the same.
    }
    lock.lock();
    running_ = 0;
    if (auto still = entries_.find(id); still != entries_.end() && rest.count() > 0) {
      still->second.resting_until = Clock::now() + rest;
    }
    handler_done_.notify_all();
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable handler_done_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;  ///< the entry whose handler runs now; 0 for none
  bool stopping_ = false;
  std::thread::id thread_id_;
};

}  // namespace

/// The thread and the sockets it watches; shared by the watches, the last of which stops and
/// joins it.
class ListenerThread {
 public:
  /// The process's thread, started when no watch holds one.
  static Result<std::shared_ptr<ListenerThread>> shared();

  ListenerThread() = default;
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  ~ListenerThread() {
    if (!thread_.joinable()) return;
    // A handler that drops the last watch cannot join its own thread: the thread ends by
    // itself once the handler returns, holding its share of the listeners until then.
    if (listeners_->stop()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  WatchedListeners& listeners() { return *listeners_; }

 private:
  std::shared_ptr<WatchedListeners> listeners_;
  std::thread thread_;
};

namespace {

std::mutex shared_thread_mutex;
std::weak_ptr<ListenerThread> shared_thread;

}  // namespace

Result<std::shared_ptr<ListenerThread>> ListenerThread::shared() {
  std::lock_guard lock(shared_thread_mutex);
  if (auto running = shared_thread.lock()) return running;
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return os_failure("failed to create the listener thread's wake-up descriptor", errno);
  auto thread = std::make_shared<ListenerThread>();
  thread->listeners_ = std::make_shared<WatchedListeners>(std::move(wake));
  try {
    thread->thread_ = std::thread([listeners = thread->listeners_] { listeners->run(); });
  } catch (const std::system_error& error) {
    return fail("failed to start the listener thread: {}", error.what());
  }
  shared_thread = thread;
  return thread;
}

ListenerWatch::ListenerWatch(ListenerWatch&& other) noexcept
    : thread_(std::move(other.thread_)), id_(std::exchange(other.id_, 0)) {}

ListenerWatch& ListenerWatch::operator=(ListenerWatch&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ListenerWatch::~ListenerWatch() { stop(); }

void ListenerWatch::stop() {
  if (!thread_) return;
  thread_->listeners().remove(id_);
  // The last watch of the process joins the thread here.
  thread_.reset();
}

Result<ListenerWatch> ListenerWatch::start(int fd, ListenerHandler on_ready) {
  auto thread = ListenerThread::shared();
  if (!thread) return std::unexpected(thread.error());
  ListenerWatch watch;
  watch.id_ = (*thread)->listeners().add(fd, std::move(on_ready));
  watch.thread_ = std::move(*thread);
  return watch;
}

std::vector<UniqueFd> copies_of_watched_listeners() {
  std::shared_ptr<ListenerThread> thread;
  {
    std::lock_guard lock(shared_thread_mutex);
    thread = shared_thread.lock();
  }
  if (!thread) return {};
  return thread->listeners().copies();
}

Result<std::optional<UniqueFd>> accept_pending_connection(int listener) {
  IoWait no_wait;
  no_wait.idle_timeout = std::chrono::milliseconds(0);
  auto connection = accept_connection(listener, no_wait);
  if (connection) return std::optional<UniqueFd>(std::move(*connection));
  if (connection.error().os_code == ETIMEDOUT) return std::optional<UniqueFd>();
  return std::unexpected(connection.error());
}

}  // namespace kiv
