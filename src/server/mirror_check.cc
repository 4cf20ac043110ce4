/*
 * Compares each mirror's copy of the patches with the local file by fetching only its last block,
 * so no full download is needed. CheckMirrors builds the URLs and CheckOne returns an empty string
 * or the reason a copy differs. Transfers run one after another and the caller waits for them all.
 */
#include "server/mirror_check.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "wire/signature.h"

namespace server {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Returning less than was offered makes curl abort the transfer, so a server that ignores the
// range and sends the whole file is cut off early.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > wire::kSignatureBlockSize) return 0;
  body->append(data, size * count);
  return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  if (line.size() > 14 &&
      (line.starts_with("Content-Range:") || line.starts_with("content-range:"))) {
    // 14 is the length of "Content-Range:".
    std::string value = line.substr(14);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    value.erase(0, value.find_first_not_of(' '));
    *static_cast<std::string*>(out) = value;
  }
  return size * count;
}

// Slashes stay, so folders remain folders, while a space becomes %20. `base` is used as it stands,
// with no slash added between the two.
std::string Url(const std::string& base, const std::string& relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = base;
  for (char c : relative) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xf];
    }
  }
  return url;
}

// Empty when the mirror's copy ends in the same block at the same size.
std::string CheckOne(const std::string& url, const ServedFile& file) {
  // A file shorter than the block would make the offset below wrap.
  if (!file.fd || file.size < wire::kSignatureBlockSize) return "no local file to compare";
  std::string local(wire::kSignatureBlockSize, '\0');
  const auto from = static_cast<off_t>(file.size - wire::kSignatureBlockSize);
  // pread leaves the descriptor's own position alone, which matters because the content shares it.
  if (::pread(file.fd->get(), local.data(), local.size(), from) !=
      static_cast<ssize_t>(local.size())) {
    return "local file unreadable";
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return "curl could not be set up";
  std::string body;
  std::string content_range;
  // Left open at the end, so a longer copy sends more than one block and is stopped by Collect.
  const std::string range = std::to_string(from) + "-";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &content_range);
  const CURLcode code = curl_easy_perform(easy.get());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Tested before curl's code: a full answer with status 200 also ends in a write error, and the
  // status explains it better. With 0 there was no response, and curl's code gives the reason.
  if (status != 0 && status != 206) return "HTTP status " + std::to_string(status);
  if (code != CURLE_OK) return curl_easy_strerror(code);
  // Proves offset and total size at once: for 1000 bytes and a block of 100 it would be "bytes
  // 900-999/1000".
  const std::string want = "bytes " + std::to_string(from) + "-" + std::to_string(file.size - 1) +
                           "/" + std::to_string(file.size);
  if (content_range != want) {
    return "Content-Range \"" + content_range + "\", expected \"" + want + "\"";
  }
  if (body != local) return "another signature block than the local file's";
  return {};
}

}  // namespace

// Gives one line for each pair of mirror and patch; a failed check does not stop the rest.
std::vector<MirrorCheckLine> CheckMirrors(const Content& content) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<MirrorCheckLine> lines;
  const std::string prefix = content.root + "/";
  for (const auto& [key, product] : content.products) {
    for (const std::string& base : content.MirrorsOf(product)) {
      for (const auto& [from, file] : product.patches) {
        // The same rule as MirrorPath in exchange.cc, so the path checked is the one clients are
        // given; change both together.
        const std::string relative =
            file.path.starts_with(prefix) ? file.path.substr(prefix.size()) : file.relative;
        const std::string url = Url(base, relative);
        const std::string why = CheckOne(url, file);
        lines.push_back({why.empty(), url + ": " + (why.empty() ? "ok" : why)});
      }
    }
  }
  return lines;
}

}  // namespace server
