/*
 * Reads "key = value" lines into a map and cuts comma lists into trimmed items. Load hands the
 * lines of a file to ParseLine, which stores what it accepts; GetValue changes the asked name to
 * upper case in the same way, so look-ups ignore ASCII case. A later line replaces an earlier
 * value of its key, and a rejected line does not make Load fail.
 */
#include "install/product_config.h"

#include "diag/report_error.h"
#include "install/text_line_reader.h"
#include "platform/wide_string.h"

namespace install {

bool IsWideSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The result is a view into the caller's text, so it must not outlive that text.
std::u16string_view TrimWide(std::u16string_view text) {
  while (!text.empty() && IsWideSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsWideSpace(text.front())) text.remove_prefix(1);
  return text;
}

bool ProductConfig::Load(const std::u16string& path) {
  TextLineReader reader;
  if (!reader.Open(path)) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"FileOpen Error[%s]", path);
    return false;
  }
  while (const std::u16string* line = reader.ReadLine()) ParseLine(*line);
  reader.Close();
  return true;
}

void ProductConfig::ParseLine(std::u16string_view line) {
  if (line.empty() || line.starts_with(u"//")) return;
  std::size_t equals = line.find(u'=');
  if (equals == std::u16string_view::npos || equals == 0) {
    ReportError(ekInvalidValue, esSilent, eqContinue, u"ParseLine Invalid[%s ,%s]",
                std::u16string(line), u"");
    return;
  }
  std::u16string_view key = TrimWide(line.substr(0, equals));
  std::u16string_view value = line.substr(equals + 1);
  std::size_t comment = value.find(u"//");
  if (comment != std::u16string_view::npos && comment != 0 && value[comment - 1] != u':') {
    value = value.substr(0, comment);
  }
  value = TrimWide(value);
  if (key.empty() || value.empty()) {
    ReportError(ekInvalidValue, esSilent, eqContinue, u"ParseLine Invalid[%s ,%s]",
                std::u16string(key), std::u16string(value));
    return;
  }
  m_entries[platform::AsciiUpper(key)] = std::u16string(value);
}

std::u16string ProductConfig::GetValue(std::u16string_view name) const {
  std::u16string key = platform::AsciiUpper(name);
  auto found = m_entries.find(key);
  if (found != m_entries.end() && !found->second.empty()) return found->second;
  // The name is compared in upper case, so these two constants must themselves be upper case to
  // match.
  if (key == kProjectNameKey) return u"UNKNOWN_PROJECT";
  if (key == kProductNameKey) return u"UNKNOWN_PRODUCT";
  return {};
}

void SplitList(const char16_t* tpStr, std::vector<std::u16string>* pList) {
  if (tpStr == nullptr || pList == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"tpStr[0x%X] pList[0x%X]",
                static_cast<const void*>(tpStr), static_cast<const void*>(pList));
    return;
  }
  std::u16string_view rest(tpStr);
  while (true) {
    std::size_t comma = rest.find(u',');
    // Without a further comma the count is npos and takes all that is left, so the last item needs
    // no extra step: "a, ,b" appends "a" and "b".
    std::u16string_view item = TrimWide(rest.substr(0, comma));
    if (!item.empty()) pList->emplace_back(item);
    if (comma == std::u16string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace install
