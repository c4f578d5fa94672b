// Writes new site certificates to their cache files on a thread of its own,
// so the handshake that needed a certificate does not wait for the disk
// (a few milliseconds under Wine, more than the certificate took to make).
// Portable.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/service_log.h"

namespace tunnel {

class SiteCertFiles;

class CertFileWriter {
 public:
  // Both must outlive the writer. A file that cannot be written leaves a
  // line in `log`; it costs only a new certificate in the next run.
  CertFileWriter(SiteCertFiles& files, LogSink& log) : files_(files), log_(log) {}
  // Writes what is still waiting, then stops.
  ~CertFileWriter();
  CertFileWriter(const CertFileWriter&) = delete;
  CertFileWriter& operator=(const CertFileWriter&) = delete;

  void Keep(std::string name, std::string data);
  // Returns once everything kept so far is written (or failed).
  void WaitUntilWritten();

 private:
  void Run();

  SiteCertFiles& files_;
  LogSink& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> waiting_;
  bool busy_ = false;  // the thread is writing one
  bool stop_ = false;
  std::thread thread_;  // started with the first file
};

}  // namespace tunnel
