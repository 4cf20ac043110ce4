/*
 * Builds the answers to the requests a client can make: greeting, updater check, product request
 * and range request. PlaceClient first turns the greeting and the address into a Placement, and
 * that value then decides both the channel searched and the rollout side taken. Product and range
 * requests both go through ChooseProductFile, which hands back either a finished failure or the
 * parts of an answer; the two callers differ in how they describe and cut the file. No state is
 * kept between calls, and pointers into the content are borrowed, so the content must outlive the
 * call.
 */
#include "server/exchange.h"

#include <limits>
#include <optional>

#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"

namespace server {
namespace {

using wire::FailureBody;

std::string Versions(std::uint32_t from, std::uint32_t to) {
  return std::to_string(from) + "->" + std::to_string(to);
}

// The file as the content holds it; false when it has none (a content
// made by hand in a test).
bool OpenServed(const ServedFile& file, Reply& reply) {
  // On false `reply` is untouched, so its file_size stays 0 and no bytes follow the packet.
  if (!file.fd || !file.fd->valid()) return false;
  reply.file = file.fd;
  reply.file_size = file.size;
  return true;
}

// `text` goes to the client; `log_text` is the same with the client's
// strings escaped.
Reply Failure(std::uint16_t cmd, std::uint32_t reason, const std::string& text,
              const std::string& subject, const std::string& log_text) {
  Reply reply;
  reply.packet = wire::BuildFailure(cmd, FailureBody{reason, platform::Utf8ToUtf16(text)});
  reply.failed = true;
  reply.note = subject + " failed: " + log_text;
  return reply;
}

// For texts that are fit for both the client and the log as they stand.
Reply Failure(std::uint16_t cmd, std::uint32_t reason, const std::string& text,
              const std::string& subject) {
  return Failure(cmd, reason, text, subject, text);
}

// Patches are keyed by the version they start from, 0 being the full install. With keys 0 and 3,
// installed 3 gets patch 3 and installed 2 falls back to 0; with key 3 alone, installed 2 gets
// null. The pointer leads into the map and lives as long as it does.
const ServedFile* ChoosePatch(const Patches& patches, std::uint32_t installed) {
  auto it = patches.find(installed);
  if (it == patches.end()) it = patches.find(0);
  return it == patches.end() ? nullptr : &it->second;
}

// The file's path under a mirror's base: as it lies in the content folder,
// whatever way the manifest spelled it.
std::string MirrorPath(const Content& content, const ServedFile& file) {
  // The closing slash keeps a sibling folder from matching: under root "/srv/c", "/srv/c2/x" is
  // not taken for a file of the content.
  const std::string prefix = content.root + "/";
  return file.path.starts_with(prefix) ? file.path.substr(prefix.size()) : file.relative;
}

}  // namespace

std::string LogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte above 0x7f would be negative and its shift would index outside
    // kHex.
    auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a name that spells out "\x20" cannot be mistaken for an
    // escaped space. "a b" comes out as "a\x20b".
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

unsigned RolloutBucket(std::string_view installation) {
  // FNV-1a: the same on every server and build, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : installation) {
    // Without the cast a signed char would be sign-extended and flip the upper bits too, giving
    // other buckets on platforms where char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<unsigned>(hash % 100);
}

// Without a previous release everyone gets the current one, whatever `rollout` says. With one and
// a rollout of 10, buckets 0 to 9 get the new version and 10 to 99 the previous. Version and
// patches are taken from the same release, so the patch chosen later leads to the version
// announced.
Offer OfferFor(const Product& product, const Placement& placement) {
  if (product.previous && RolloutBucket(placement.installation) >= product.rollout) {
    return {product.previous->version, &product.previous->patches};
  }
  return {product.version, &product.patches};
}

Placement PlaceClient(const Content& content, const wire::ExtHello& hello,
                      const std::string& address) {
  Placement placement;
  std::string channel = wire::FieldText(hello.fields, wire::kTagChannel);
  if (content.HasChannel(channel)) placement.channel = std::move(channel);
  const wire::OptionalField* id = wire::FindField(hello.fields, wire::kTagInstallationId);
  // An id that is missing, empty or too long is replaced by the address, so such clients share a
  // bucket when they share an address, and may change bucket when it changes.
  placement.installation =
      id != nullptr && !id->value.empty() && id->value.size() <= wire::kMaxInstallationIdBytes
          ? std::string(id->value.begin(), id->value.end())
          : address;
  return placement;
}

Reply AnswerUpdaterCheck(const Content& content, std::uint32_t installed) {
  // A client ahead of the build is told it is current, as is every client when the content has no
  // updater.
  if (!content.updater || installed >= content.updater->version) {
    Reply reply;
    reply.packet = wire::BuildUpdaterCurrent();
    reply.note = "updater " + std::to_string(installed) + " current";
    return reply;
  }
  const UpdaterBuild& build = *content.updater;
  std::string subject = "updater " + Versions(installed, build.version);
  Reply reply;
  // Has to come before the packet is built, which takes its size from reply.file_size.
  if (!OpenServed(build.file, reply)) {
    return Failure(wire::US_UPDATER_FAIL, kFailFileUnavailable, "update file unavailable", subject);
  }
  reply.packet =
      wire::BuildUpdaterNew({build.version, static_cast<std::uint32_t>(reply.file_size)});
  reply.note = subject;
  return reply;
}

namespace {

// What both product requests share: the checks, the answer and the file.
// `file` is null when no file is due; on failure the reply is returned.
struct Chosen {
  wire::ProductInfoAns ans;
  const ServedFile* file = nullptr;
  // Set once the lookup succeeds, so it is there whenever `file` is; both are borrowed from the
  // content.
  const Product* product = nullptr;
  std::string subject;
  std::optional<Reply> failure;
};

// Checks run from project to product to patch to open file, and the first that fails fills
// `failure`. Callers must test that before anything else, since the other fields may be only
// partly filled by then.
Chosen ChooseProductFile(const Content& content, const wire::ProductUpdateReq& request, bool first,
                         const Placement& placement) {
  Chosen chosen;
  std::string project = platform::Utf16ToUtf8(request.tpProjectName);
  std::string name = platform::Utf16ToUtf8(request.tpProductName);
  chosen.subject = LogText(project) + "/" + LogText(name);
  // Asked apart from the product lookup so that the client learns which of its two names is
  // unknown.
  if (!content.HasProject(request.tpProjectName, placement.channel)) {
    chosen.failure =
        Failure(wire::US_PRODUCT_FAIL, kFailUnknownProject, "unknown project \"" + project + "\"",
                chosen.subject, "unknown project \"" + LogText(project) + "\"");
    return chosen;
  }
  const Product* product =
      content.Find(request.tpProjectName, request.tpProductName, placement.channel);
  if (!product) {
    chosen.failure =
        Failure(wire::US_PRODUCT_FAIL, kFailUnknownProduct, "unknown product \"" + name + "\"",
                chosen.subject, "unknown product \"" + LogText(name) + "\"");
    return chosen;
  }
  chosen.product = product;
  const std::uint32_t installed = request.dwVersion;
  const Offer offer = OfferFor(*product, placement);
  UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
  chosen.subject += " " + Versions(installed, offer.version);
  UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE

  wire::ProductInfoAns& ans = chosen.ans;
  // The client stores the file under this name, and its install step looks
  // for each entry's archive under the entry's own name.
  ans.szFileName = request.tpProductName;
  // A player ahead of us keeps the version recorded; never move it back.
  ans.dwVersion = std::max(installed, offer.version);
  if (first) {
    for (std::size_t i = 0; i < product->sub_products.size(); ++i) {
      const std::u16string sub = platform::Utf8ToUtf16(product->sub_products[i]);
      const Product* listed = content.Find(request.tpProjectName, sub, placement.channel);
      // The version goes through OfferFor with the same placement, so it is the one this client
      // would be offered if it asked for the sub-product itself.
      ans.SubProducts[i] = {sub, OfferFor(*listed, placement).version};
    }
  }
  // With 5 installed and 4 offered, as can happen outside a rollout, no file is chosen and the
  // answer keeps version 5.
  if (installed < offer.version) {
    chosen.file = ChoosePatch(*offer.patches, installed);
    if (!chosen.file) {
      // A known product: its name is the manifest's, not the client's.
      chosen.failure =
          Failure(wire::US_PRODUCT_FAIL, kFailNoUpdatePath,
                  "no update of \"" + name + "\" from version " + std::to_string(installed),
                  chosen.subject);
      return chosen;
    }
    // Checked here for both callers, which is why they can ignore what OpenServed returns.
    if (!chosen.file->fd || !chosen.file->fd->valid()) {
      chosen.failure = Failure(wire::US_PRODUCT_FAIL, kFailFileUnavailable,
                               "update file unavailable", chosen.subject);
    }
  }
  return chosen;
}

}  // namespace

Reply AnswerProductRequest(const Content& content, const wire::ProductUpdateReq& request,
                           bool first, const Placement& placement) {
  Chosen chosen = ChooseProductFile(content, request, first, placement);
  if (chosen.failure) return std::move(*chosen.failure);
  Reply reply;
  if (chosen.file) {
    if (chosen.file->size > std::numeric_limits<std::uint32_t>::max()) {
      // Its size does not fit the answer; only a range request can fetch it.
      return Failure(wire::US_PRODUCT_FAIL, kFailFileUnavailable,
                     "update file over 4 GiB: this updater cannot receive it", chosen.subject,
                     "file over 4 GiB asked without ranges");
    }
    OpenServed(*chosen.file, reply);
  }
  // Cannot truncate: larger files were turned away above, and without a file the size is 0.
  chosen.ans.dwFileSize = static_cast<std::uint32_t>(reply.file_size);
  reply.packet = wire::BuildProductInfo(chosen.ans);
  reply.note = chosen.subject + (reply.file_size ? "" : " current");
  return reply;
}

Reply AnswerHello(const wire::ExtHello&, const Placement& placement) {
  // The live channel is an empty string inside the server but is named to the client; the log note
  // below leaves it out.
  const std::string_view channel =
      placement.channel.empty() ? wire::kLiveChannel : std::string_view(placement.channel);
  Reply reply;
  reply.packet = wire::BuildExtWelcome({wire::kExtensionVersion,
                                        wire::kFeatureRanges,
                                        {wire::TextField(wire::kTagChannel, channel)}});
  reply.note = "hello";
  if (!placement.channel.empty()) reply.note += " channel " + placement.channel;
  return reply;
}

Reply AnswerRangeRequest(const Content& content, const wire::RangeRequest& request, bool first,
                         const Placement& placement) {
  Chosen chosen = ChooseProductFile(content, request.product, first, placement);
  if (chosen.failure) return std::move(*chosen.failure);
  wire::RangeInfo info;
  // dwFileSize is not filled in on this path; the size travels in info.file_size instead.
  info.info = chosen.ans;
  Reply reply;
  if (chosen.file) {
    OpenServed(*chosen.file, reply);
    const std::uint64_t size = chosen.file->size;
    std::uint64_t offset = request.offset;
    // A resume of another file than the one it started is sent whole.
    const bool same = request.if_size == 0 ||
                      (request.if_size == size && request.if_version == chosen.ans.dwVersion);
    if (!same) offset = 0;
    // Must precede the subtraction below, which would wrap. An offset equal to the size passes and
    // gives an empty range, so a client that already has all the bytes gets no failure.
    if (offset > size) {
      return Failure(wire::US_PRODUCT_FAIL, kFailRangeOutside,
                     "range from " + std::to_string(offset) + " outside the file of " +
                         std::to_string(size) + " bytes",
                     chosen.subject);
    }
    const std::uint64_t left = size - offset;
    // A length past the end is cut, not refused: 500 bytes asked from 600 of 1000 gives 400.
    std::uint64_t length =
        request.length == wire::kToTheEnd ? left : std::min(request.length, left);
    // A client that can fetch over HTTP gets the mirrors instead of bytes;
    // it asks again without the welcome when none of them serves it.
    const std::vector<std::string>& mirrors = content.MirrorsOf(*chosen.product);
    const bool to_mirrors = length != 0 && !mirrors.empty() &&
                            wire::FindField(request.fields, wire::kTagMirrorsWelcome) != nullptr;
    if (to_mirrors) {
      // Cleared before the fields below are filled, so packet, reply and log note agree that no
      // bytes follow.
      length = 0;
      info.fields.push_back(wire::BuildMirrorsField({MirrorPath(content, *chosen.file), mirrors}));
    }
    info.file_size = size;
    info.offset = offset;
    info.length = length;
    reply.file_offset = offset;
    reply.file_size = length;
    // Keeps the rule that a Reply holds a file only when it has bytes to send.
    if (length == 0) reply.file.reset();
    // Reads like "p/main 3->5 range 600+400/1000": offset, length, full size.
    chosen.subject += " range " + std::to_string(offset) + "+" + std::to_string(length) + "/" +
                      std::to_string(size) + (same ? "" : " (changed, whole)") +
                      (to_mirrors ? " mirrors" : "");
  }
  reply.packet = wire::BuildRangeInfo(info);
  reply.note = chosen.subject + (chosen.file ? "" : " current");
  return reply;
}

}  // namespace server
