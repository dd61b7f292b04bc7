/*
 * Reads, normalizes and writes JSON in a canonical form, and hashes text with SHA-256. In the
 * canonical form object keys are sorted by byte, unsigned integers become int64, floats are
 * written with 17 significant digits in general notation, and strings get the minimal escaping.
 * ParseCanonicalJson rewrites each bare "-0" token before the strict parse so that the sign of
 * zero is kept. CanonicalizeJson builds a sorted copy of a value. Both writers go through
 * WriteValue: WriteCanonicalJson writes members in the order they are held, while ToCanonicalJson
 * sorts them as it writes. Both refuse non-finite numbers and unsigned values above the int64
 * maximum.
 */
#include "resources/canonical_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace vorn_policy::resources {
namespace {

using base::Json;
using base::Result;
using base::Status;

constexpr std::string_view kUintOutOfRange = "uint64 out of int64 range";
constexpr std::string_view kNonFinite = "NaN/Inf is not allowed in canonical JSON";
// Held as uint64 so that unsigned values can be compared with it without a sign conversion.
constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// NaN fails every comparison and infinity is larger than the largest double, so both give false.
bool IsFinite(double d) { return std::fabs(d) <= std::numeric_limits<double>::max(); }

// Byte order as unsigned values; std::string_view compares through
// char_traits<char>, which already compares as unsigned char.
bool KeyLess(std::string_view a, std::string_view b) { return a < b; }

using Member = JsonMember;

Status WriteDouble(std::string& out, double d) {
  if (!IsFinite(d)) return base::Status(codes::kInvalidNumber, std::string(kNonFinite));
  // "%.17g" with exact rounding, independent of the locale.
  char buf[64];
  // In general notation trailing zeros are dropped, so 1.0 is written as "1" and -0.0 as "-0",
  // while 0.1 becomes "0.10000000000000001".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  if (ec != std::errc()) return base::Status(codes::kInternalError, "cannot format number");
  out.append(buf, end);
  return base::OkStatus();
}

// These bytes can continue a number token after "-0". "-0.5", "-0e1" and "-05" are not bare "-0"
// tokens and are left unchanged.
bool IsNumberByte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'; }

// Where each number token "-0" ends, outside strings.
std::vector<std::size_t> NegativeZeroEnds(std::string_view text) {
  std::vector<std::size_t> ends;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (i + 2 == text.size() || !IsNumberByte(text[i + 2]))) {
      // Records the position just past the "0". In `[-0,1]` the '-' is at 1 and the position
      // recorded is 3.
      ends.push_back(i + 2);
    }
  }
  return ends;
}

}  // namespace

Result<Json> ParseCanonicalJson(std::string_view text) {
  const std::vector<std::size_t> ends = NegativeZeroEnds(text);
  // With no "-0" tokens the text is parsed as it is, without making a copy.
  if (ends.empty()) return base::ParseJsonStrict(text);
  // "-0.0" is the same number to every reader, and one that keeps its sign.
  std::string spelled;
  // Each rewrite adds two bytes.
  spelled.reserve(text.size() + 2 * ends.size());
  std::size_t from = 0;
  // For `[-0,1]` with the end at 3 this builds "[-0" + ".0" + ",1]", which gives "[-0.0,1]".
  for (std::size_t end : ends) {
    spelled.append(text.substr(from, end - from));
    spelled.append(".0");
    from = end;
  }
  spelled.append(text.substr(from));
  return base::ParseJsonStrict(spelled);
}

// The pointers point into `members`, so they are valid only as long as that object is not changed.
std::vector<const JsonMember*> SortedMembers(const Json::object_t& members) {
  std::vector<const JsonMember*> sorted;
  sorted.reserve(members.size());
  for (const JsonMember& member : members) sorted.push_back(&member);
  // Compares the keys only; keys inside one object are distinct, so the order comes out the same
  // every time.
  auto less = [](const JsonMember* a, const JsonMember* b) { return KeyLess(a->first, b->first); };
  // Values read back from canonical texts hold their members sorted already.
  if (!std::is_sorted(sorted.begin(), sorted.end(), less)) std::sort(sorted.begin(), sorted.end(), less);
  // The is_sorted check above skips the sort for input that is already in order.
  return sorted;
}

Status WriteCanonicalInt64(std::string& out, std::int64_t n) {
  // The longest int64, its minimum, takes 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
  return base::OkStatus();
}

Status EscapeCanonicalString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x22: out.append("\\\""); break;
      case 0x5C: out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          // The high nibble is always 0 or 1 here, because c is below 0x20.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return base::OkStatus();
}

Result<Json> CanonicalizeJson(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::string:
      // These kinds are already canonical. Integers and strings are changed only when written out.
      return Result<Json>(value);
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > kInt64Max) return base::Status(codes::kInvalidNumber, std::string(kUintOutOfRange));
      // An unsigned value in range is turned into the signed integer kind, so 5u and 5 come out as
      // the same value.
      return Result<Json>(Json(static_cast<std::int64_t>(u)));
    }
    case Json::value_t::number_float: {
      // Finite floats are kept unchanged; the fixed formatting happens only when they are written.
      if (!IsFinite(value.get<double>())) return base::Status(codes::kInvalidNumber, std::string(kNonFinite));
      return Result<Json>(value);
    }
    case Json::value_t::array: {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(value.size());
      for (const Json& element : value) {
        // The first element that fails ends the whole canonicalization with its status.
        VORN_ASSIGN_OR_RETURN(Json r, CanonicalizeJson(element));
        elements.push_back(std::move(r));
      }
      return out;
    }
    case Json::value_t::object: {
      // Sorting pointers avoids copying the members before each value has been canonicalized.
      const std::vector<const Member*> sorted = SortedMembers(value.get_ref<const Json::object_t&>());
      Json out = Json::object();
      auto& out_members = out.get_ref<Json::object_t&>();
      out_members.reserve(sorted.size());
      for (const auto* member : sorted) {
        VORN_ASSIGN_OR_RETURN(Json r, CanonicalizeJson(member->second));
        // Keys are distinct, so a plain append keeps the sorted order.
        out_members.emplace_back(member->first, std::move(r));
      }
      return out;
    }
    default:
      // Binary and discarded values never come from our parsers.
      return base::Status(codes::kInternalError, "unsupported JSON value in canonical JSON");
  }
}

namespace {

enum class MemberOrder {
  kAsHeld,  // the value was canonicalized already
  kSorted,  // sorted while writing, so no canonical copy is built
};

// Both writers share this code; `order` is passed down unchanged to every nested array and object.
Status WriteValue(std::string& out, const Json& value, MemberOrder order) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return base::OkStatus();
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return base::OkStatus();
    case Json::value_t::number_integer:
      return WriteCanonicalInt64(out, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // Checked here as well, because a value written as held may not have been through
      // CanonicalizeJson.
      if (u > kInt64Max) return base::Status(codes::kInvalidNumber, std::string(kUintOutOfRange));
      return WriteCanonicalInt64(out, static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return WriteDouble(out, value.get<double>());
    case Json::value_t::string:
      return EscapeCanonicalString(out, value.get_ref<const std::string&>());
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        VORN_RETURN_IF_ERROR(WriteValue(out, element, order));
      }
      out.push_back(']');
      return base::OkStatus();
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      bool first = true;
      // `first` is shared by every call, so commas go only between members.
      auto write_member = [&](const Member& member) {
        if (!first) out.push_back(',');
        first = false;
        EscapeCanonicalString(out, member.first);
        out.push_back(':');
        return WriteValue(out, member.second, order);
      };
      out.push_back('{');
      // Writes members in the order they are held; the output is sorted only if the value was
      // canonicalized first.
      if (order == MemberOrder::kAsHeld) {
        for (const Member& member : members) {
          VORN_RETURN_IF_ERROR(write_member(member));
        }
      } else {
        // Sorts a list of pointers, so the value itself is never copied or changed.
        for (const Member* member : SortedMembers(members)) {
          VORN_RETURN_IF_ERROR(write_member(*member));
        }
      }
      out.push_back('}');
      return base::OkStatus();
    }
    default:
      return base::Status(codes::kInternalError, "unsupported JSON value in canonical JSON");
  }
}

}  // namespace

// Expects a value that came from CanonicalizeJson or was read from canonical text.
Status WriteCanonicalJson(std::string& out, const Json& value) { return WriteValue(out, value, MemberOrder::kAsHeld); }

Result<std::string> ToCanonicalJson(const Json& value) {
  std::string text;
  // A first guess at the size; larger values make the string grow as needed.
  text.reserve(256);
  VORN_RETURN_IF_ERROR(WriteValue(text, value, MemberOrder::kSorted));
  return text;
}

// Returns the 32-byte digest as 64 lowercase hex characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Fetched once: looking the digest up again on every call costs more
  // than hashing a short text.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A missing algorithm, a failed digest or a length other than 32 ends the process instead of
  // returning a partial hash.
  if (sha256 == nullptr || EVP_Digest(data.data(), data.size(), digest, &length, sha256, nullptr) != 1 ||
      length != 32) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // Writes each byte as two hex digits, high nibble first, so 0xAB becomes "ab".
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace vorn_policy::resources
