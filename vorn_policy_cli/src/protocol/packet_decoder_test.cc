/*
 * Tests decode_daemon_packet and oversized_packet_error by the exact texts they give. It covers
 * which records decode, which packets are refused and with what message, how text quoted from a
 * megabyte packet is cut short, and where the nesting bound falls. Every case goes through
 * error_for, so one string comparison checks a packet that decodes and one that is refused.
 */
#include "protocol/packet_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/errors.h"
#include "support/fake_daemon.h"

namespace vorn_cli {
namespace {

// The error text for `packet`, or "" when it decodes.
std::string error_for(const std::string& packet) {
  // Only ProtocolError is caught, so any other exception escapes and fails the test instead of
  // passing as an error text; the decoded packet itself is dropped.
  try {
    decode_daemon_packet(packet);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

TEST(PacketDecoderTest, ProgressAndFinalRecords) {
  // The five fields joined with spaces are checked in one comparison. The expected "r1 apply p1 ok
  // done" shows that progress_packet takes stage, policy id, status, message and then the request
  // id.
  const DaemonPacket progress = decode_daemon_packet(testing::progress_packet("apply", "p1", "ok", "done", "r1"));
  const ProgressEnvelope& p = std::get<ProgressEnvelope>(progress);
  EXPECT_EQ(p.id + " " + p.stage + " " + p.policy_id + " " + p.status + " " + p.message, "r1 apply p1 ok done");

  // "extra" is a member the record does not read, and the members are not sorted, yet raw must
  // dump back to exactly this text.
  const std::string packet = R"({"id":"other","kind":"final","ok":false,"code":"X","message":"m","data":{"k":1},"extra":[1]})";
  const FinalEnvelope final = std::get<FinalEnvelope>(decode_daemon_packet(packet));
  EXPECT_EQ(final.id, "other");
  EXPECT_FALSE(final.ok);
  EXPECT_EQ(final.code, "X");
  EXPECT_EQ(final.message, "m");
  EXPECT_EQ(final.data.dump(), R"({"k":1})");
  EXPECT_EQ(final.raw.dump(), packet);
}

TEST(PacketDecoderTest, UnusablePacketsAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string packet;
    const char* error;  // exact, or a prefix when it ends in ": "
  };
  // The cases also fix the order of checks: "ok" and "data" are judged before the id, code and
  // message strings, so a packet missing several members names only the first. A kind is matched
  // case-sensitively and shown quoted; an absent kind shows as None, and a kind that is not a
  // string shows as its JSON value. Progress strings such as status are looked for inside data.
  const Case cases[] = {
      {"not utf-8", "{\"kind\":\"final\xFF\"}", "invalid json packet: "},
      {"not json", "{nope", "invalid json packet: "},
      {"empty", "", "invalid json packet: "},
      {"a json array", "[1]", "packet must be a json object"},
      {"kind in another case", R"({"kind":"Final"})", "unknown packet kind: 'Final'"},
      {"kind missing", R"({"id":"x"})", "unknown packet kind: None"},
      {"kind a number", R"({"kind":3})", "unknown packet kind: 3"},
      {"ok a number", R"({"kind":"final","ok":1,"data":{},"id":"","code":"","message":""})", "final.ok must be bool"},
      {"ok a string", R"({"kind":"final","ok":"true","data":{}})", "final.ok must be bool"},
      {"data missing and id missing", R"({"kind":"final","ok":true})", "final.data must be object"},
      {"data null", R"({"kind":"final","ok":true,"data":null})", "final.data must be object"},
      {"data an array", R"({"kind":"final","ok":true,"data":[]})", "final.data must be object"},
      {"code null", R"({"kind":"final","ok":true,"data":{},"id":"","code":null,"message":""})",
       "field must be string: code"},
      {"message missing", R"({"kind":"final","ok":true,"data":{},"id":"","code":"OK"})",
       "field must be string: message"},
      {"progress without data or id", R"({"kind":"progress"})", "progress.data must be object"},
      {"progress without status", R"({"kind":"progress","id":"r","data":{"stage":"s","policy_id":"p","message":"m"}})",
       "field must be string: status"},
      {"byte order mark", "\xEF\xBB\xBF{\"kind\":\"final\"}", "invalid json packet: byte order mark is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_for(c.packet);
    const std::string expected = c.error;
    // A prefix case passes when the error starts with the text (rfind at 0) and goes on past it;
    // after "invalid json packet: " the parser's own message must follow.
    if (expected.size() >= 2 && expected.substr(expected.size() - 2) == ": ") {
      EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
      EXPECT_GT(error.size(), expected.size()) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
  }
}

TEST(PacketDecoderTest, TextsQuotedFromALongPacketAreCutShort) {
  // The parser's message quotes the unterminated string it read last.
  const std::string unterminated = R"({"id":"r","kind":"final","ok":true,"data":{"pad":")" + std::string(1 << 20, 'x');
  // 1 << 20 is 1048576 x characters, so an error under 300 characters proves the quoted text was
  // cut, and it must still name the packet's full length.
  const std::string error = error_for(unterminated);
  EXPECT_EQ(error.rfind("invalid json packet: ", 0), 0u) << error;
  EXPECT_LT(error.size(), 300u) << error;
  EXPECT_NE(error.find("... (packet of " + std::to_string(unterminated.size()) + " bytes)"), std::string::npos)
      << error;

  const std::string long_kind = R"({"kind":")" + std::string(1 << 20, 'k') + R"("})";
  // A kind over 64 characters is shown as its first 64 and "...", inside the quotes.
  EXPECT_EQ(error_for(long_kind), "unknown packet kind: '" + std::string(64, 'k') + "...'");
}

TEST(PacketDecoderTest, AnOversizedPacketIsNamedByItsLengthAndItsStart) {
  const std::string head = R"({"id":"r","kind":"final","ok":true,"code":"OK","message":"m","data":{"events":[)";
  // The head runs past 64 characters, so the escape sequence after it is never shown. At a length
  // equal to the limit the text gives no byte count, and a head as short as "{}" is shown whole,
  // without "...".
  EXPECT_EQ(std::string(oversized_packet_error(head + "\x1b[2J", 5000000, 4194304).what()),
            "packet too large: 5000000 bytes, more than the 4194304 a client reads; it begins " + head.substr(0, 64) +
                "...");
  EXPECT_EQ(std::string(oversized_packet_error("{}", 4194304, 4194304).what()),
            "packet too large: more than the 4194304 bytes a client reads; it begins {}");
}

TEST(PacketDecoderTest, AFinalWithAnEmptyIdIsAccepted) {
  EXPECT_EQ(error_for(testing::final_packet(false, "INVALID_JSON", "invalid request: x", JsonObject::object(), "")), "");
}

// Wraps n arrays in data's "n": n = 3 gives "n":[[[]]], so the packet is n + 2 levels deep.
std::string nested_final(std::size_t containers_inside_data) {
  return R"({"id":"r","kind":"final","ok":true,"code":"OK","message":"m","data":{"n":)" +
         std::string(containers_inside_data, '[') + std::string(containers_inside_data, ']') + "}}";
}

TEST(PacketDecoderTest, NestingIsBoundedAt512Levels) {
  // The packet and its data object are two levels already.
  EXPECT_EQ(error_for(nested_final(510)), "");
  // 510 + 2 = 512 meets the bound and decodes, while 511 + 2 = 513 is refused; 100000 gives the
  // same text.
  EXPECT_EQ(error_for(nested_final(511)), "invalid json packet: nesting depth exceeds 512");
  EXPECT_EQ(error_for(nested_final(100000)), "invalid json packet: nesting depth exceeds 512");
}

}  // namespace
}  // namespace vorn_cli
