/*
 * Writes site certificate files on one background thread, which starts on the first call to Keep.
 * Keep queues a name and its data. Run takes items one at a time and releases the lock during each
 * write, and busy_ marks the write in progress so that WaitUntilWritten waits for it as well as
 * for the queue. On destruction, Run still drains the remaining queue before the thread is joined.
 */
#include "package/proxy/tls/cert_file_writer.h"

#include "package/proxy/tls/site_cert_cache.h"

namespace tunnel {

CertFileWriter::~CertFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CertFileWriter::Keep(std::string name, std::string data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace_back(std::move(name), std::move(data));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  changed_.notify_all();
}

void CertFileWriter::WaitUntilWritten() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
}

void CertFileWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    // Run returns only when the queue is empty, so files queued before the stop are still written.
    if (waiting_.empty()) return;  // stopped, nothing left
    std::pair<std::string, std::string> file = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    // Unlocking here lets Keep add to the queue while a slow write runs.
    lock.unlock();
    std::string why;
    if (!files_.Write(file.first, file.second, why))
      log_.Write("site certificate " + file.first + " cannot be kept for the next run: " + why);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tunnel
