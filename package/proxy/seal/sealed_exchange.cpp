/*
 * Seals one request envelope into records and opens the sealed answer. SealedRequestWriter must be
 * started before Add. It fills records up to kSealedRecordContent and seals the record that holds
 * the envelope's last byte as final, so its output length equals SealedRequestLength.
 * SealedAnswerReader drives a RecordOpener. It gathers the first line of the opened content as the
 * status line, then hands out the rest piece by piece until the final record is exhausted.
 */
#include "package/proxy/seal/sealed_exchange.h"

#include <algorithm>

#include "common/decimal.h"

namespace proxy::seal {
namespace {

constexpr size_t kMaxAnswerLine = 1024;

}  // namespace

uint64_t SealedRequestLength(uint64_t plainTotal) {
  uint64_t prefix = kKeyBytes + kStreamHeaderBytes;
  // The full records before the last one; a last record always exists, even if it is empty. With
  // plainTotal = 2*kSealedRecordContent: full = 1 and last = kSealedRecordContent; with 0: full =
  // 0, last = 0.
  uint64_t full = plainTotal == 0 ? 0 : (plainTotal - 1) / kSealedRecordContent;
  uint64_t last = plainTotal - full * kSealedRecordContent;
  return prefix + full * (kRecordOverhead + PaddedSize(kSealedRecordContent)) + kRecordOverhead +
         PaddedSize(static_cast<size_t>(last));
}

bool NewExchange(std::string_view channelPublic, std::string_view ephemeralSecret, ExchangeStart& start) {
  return ClientKeys(channelPublic, ephemeralSecret, start.ephemeralPublic, start.keys);
}

bool SealedRequestWriter::Start(std::string_view channelPublic, std::string_view ephemeralSecret, uint64_t plainTotal,
                                std::string& out) {
  ExchangeStart start;
  return NewExchange(channelPublic, ephemeralSecret, start) && Start(start, plainTotal, out);
}

bool SealedRequestWriter::Start(const ExchangeStart& start, uint64_t plainTotal, std::string& out) {
  keys_ = start.keys;
  out.append(start.ephemeralPublic);
  if (!sealer_.Start(keys_.request, out)) return false;
  left_ = plainTotal;
  gathered_.clear();
  // An empty envelope gets no Add call to close the stream, so its empty final record is sealed
  // here.
  return plainTotal > 0 || sealer_.Seal(nullptr, 0, true, out);
}

bool SealedRequestWriter::SealRecord(const char* p, size_t n, std::string& out) {
  return sealer_.Seal(p, n, left_ == 0, out);
}

bool SealedRequestWriter::Add(const char* p, size_t n, std::string& out) {
  if (n > left_) return false;
  while (n > 0) {
    // When nothing is half-gathered, a full record's worth of bytes, or the envelope's whole
    // remaining tail, is sealed straight from the caller's buffer without copying.
    if (gathered_.empty() && (n >= kSealedRecordContent || n == left_)) {
      // A whole record straight from the caller's bytes.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, kSealedRecordContent));
      // left_ drops before sealing so that SealRecord sees zero on the envelope's last record and
      // seals it as final.
      left_ -= take;
      if (!SealRecord(p, take, out)) return false;
      p += take;
      n -= take;
      continue;
    }
    size_t take = std::min(n, kSealedRecordContent - gathered_.size());
    gathered_.append(p, take);
    p += take;
    n -= take;
    left_ -= take;
    // A gathered record is sealed as soon as it is full or the envelope is complete, whichever
    // comes first.
    if (gathered_.size() == kSealedRecordContent || left_ == 0) {
      if (!SealRecord(gathered_.data(), gathered_.size(), out)) return false;
      gathered_.clear();
    }
  }
  return true;
}

SealedAnswerReader::Step SealedAnswerReader::Fail(std::string why) {
  bad_ = true;
  error_ = std::move(why);
  return Step::kBad;
}

bool SealedAnswerReader::ParseLine() {
  // "<3 digits> <marker>\r\n"
  if (line_.size() < 6 || line_.compare(line_.size() - 2, 2, "\r\n") != 0 || line_[3] != ' ') return false;
  uint64_t status = 0;
  if (!ParseDecimal(std::string_view(line_).substr(0, 3), 999, status)) return false;
  status_ = static_cast<int>(status);
  marker_ = line_.substr(4, line_.size() - 6);
  for (char c : marker_)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  // Statuses below 100 are refused even when three digits parsed.
  return status_ >= 100;
}

SealedAnswerReader::Step SealedAnswerReader::Next(const char*& p, size_t& n) {
  for (;;) {
    if (bad_) return Step::kBad;
    if (used_ < record_.size()) {
      if (!headDone_) {
        // The status line may span records; bytes are appended to line_ up to the first '\n', and
        // the length is checked on each append.
        size_t eol = record_.find('\n', used_);
        size_t upTo = eol == std::string::npos ? record_.size() : eol + 1;
        line_.append(record_, used_, upTo - used_);
        used_ = upTo;
        if (line_.size() > kMaxAnswerLine) return Fail("the sealed answer's status line is too long");
        // No newline yet: the loop opens the next record to continue the line.
        if (eol == std::string::npos) continue;
        if (!ParseLine()) return Fail("the sealed answer's status line is malformed");
        headDone_ = true;
        return Step::kHead;
      }
      // After the head, the rest of the current record goes out in one piece; piece_ points into
      // record_, which is replaced only when the next record is opened.
      piece_ = std::string_view(record_).substr(used_);
      used_ = record_.size();
      return Step::kContent;
    }
    // The answer ends only once the final record's content has all been given out; bytes the
    // caller still holds then fail.
    if (final_) {
      if (!headDone_) return Fail("the sealed answer ended before its status line");
      if (n > 0) return Fail("data after the final sealed record");
      return Step::kEnd;
    }
    record_.clear();
    used_ = 0;
    switch (opener_.Next(p, n, record_)) {
      case RecordOpener::Step::kNeedMore: record_.clear(); return Step::kNeedMore;
      case RecordOpener::Step::kBad: return Fail(opener_.Error());
      // kFinal does not end the answer here: the loop first gives out this record's content, then
      // reaches the final_ check.
      case RecordOpener::Step::kFinal: final_ = true; break;
      case RecordOpener::Step::kRecord: break;
    }
  }
}

}  // namespace proxy::seal
