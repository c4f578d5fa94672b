/*
 * Reads known-answer vectors into a name-to-value map and converts between hex text and raw bytes
 * for the seal tests.
 */
#include "tests/proxy/seal/seal_vectors.h"

#include <fstream>

#include "common/hex.h"

namespace seal_test {

std::map<std::string, std::string> ReadVectors(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(": ");
    // Lines without ": " are skipped; a repeated name keeps its last value.
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // An odd trailing hex digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const std::string& bytes) { return HexEncode(bytes); }

}  // namespace seal_test
