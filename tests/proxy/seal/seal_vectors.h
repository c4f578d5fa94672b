// The known-answer vectors shared with the fetch server's tests
// (sealed_vectors.txt, also read by sealed_php_test.php).
#pragma once

#include <map>
#include <string>

namespace seal_test {

// "name: hex" lines; '#' starts a comment line.
std::map<std::string, std::string> ReadVectors(const std::string& path);
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace seal_test
