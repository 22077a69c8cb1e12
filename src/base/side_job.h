// A helper thread that runs one job at a time beside its owner, so that work on one buffer (a
// digest, say) overlaps the owner's next step: Run hands a job over, Wait returns once the job
// handed over last has finished. The thread starts with the first Run and is joined when the
// object is destroyed (after the job under way, if any, has finished).
//
//   base::SideJob side;
//   side.Run([&] { sha1.Write(chunk); });
//   md5.Write(chunk);
//   side.Wait();
//
// Thread safety: one owner thread calls Run and Wait; the job runs on the helper thread. When
// the helper thread cannot be started, Run runs the job on the calling thread before it returns
// (and tries to start the helper again at the next Run).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace vamu::base {

class SideJob {
 public:
  SideJob() = default;
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  ~SideJob() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Hands job over; the previous one must have been waited for.
  void Run(std::function<void()> job) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        job();
        return;
      }
    }
    {
      std::lock_guard g(mu_);
      job_ = std::move(job);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Returns once no job is pending (at once when none was handed over).
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || (pending_ && job_); });
      if (stop_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lk.unlock();
      job();
      lk.lock();
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vamu::base
