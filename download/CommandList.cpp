// The download command list: a bracketed or ';'-separated list of entries.
#include <algorithm>
#include <string>

#include "praxload/PraxDownload.h"

std::string CPraxDownload::RemoveBrackets(std::string text) {
  if (text.empty() || text[0] != '[') return text;
  text.erase(0, 1);
  // The last character goes unseen: for a well-formed list it is the final ']'.
  if (!text.empty()) text.pop_back();
  while (text.find_first_of("[]") != std::string::npos) {
    size_t close = text.find(']');
    if (close == std::string::npos) break;
    text[close] = ';';
    // Likewise the character after an inner ']', the next entry's '['.
    if (close + 1 < text.size()) text.erase(close + 1, 1);
  }
  return text;
}

std::string CPraxDownload::ExtractCommand(std::string list, int index) {
  std::string text = RemoveBrackets(std::move(list));
  if (index < 1) return std::string();
  size_t start = 0;
  for (int n = 1; n < index; ++n) {
    size_t separator = text.find(';', start);
    if (separator == std::string::npos) return std::string();
    start = separator + 1;
  }
  size_t end = text.find(';', start);
  std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The handshake closes every command with its own ')'.
  entry.erase(std::remove(entry.begin(), entry.end(), ')'), entry.end());
  return entry;
}
