/*
 * Tests of the request envelope. ParseRequest is given packets, and its fields, its dumped data or
 * its failure code and message are compared with the expected values. The two serializers are
 * checked against fixed bytes and against the general compact writer. The failure tables fix which
 * check comes first, so reordering the checks in ParseRequest changes the codes expected here.
 * Expected texts are compared through DumpCompact, so they also pin member order and escaping.
 */
#include "service/packets.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn_policy::service {
namespace {

// Brackets only, depth levels deep: Nested(3) is "[[[]]]", three nested arrays.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseRequest, ReadsTheFourMembersAndKeepsDataOfAnyKind) {
  struct Case {
    std::string packet;
    std::string data;
  };
  // A missing data member comes back as the empty object "{}", while an explicit null stays null.
  // Members may come in any order, and unknown members such as extra are accepted.
  const Case cases[] = {
      {R"({"id":"r1","module":"sessions","action":"list"})", "{}"},
      {R"({"id":"r1","module":"sessions","action":"list","data":null})", "null"},
      {R"({"id":"r1","module":"sessions","action":"list","data":[1,"x"]})", R"([1,"x"])"},
      {R"({"data":"s","extra":{"a":1},"action":"list","module":"sessions","id":"r1"})", R"("s")"},
  };
  for (const Case& c : cases) {
    ParsedRequest parsed = ParseRequest(c.packet);
    ASSERT_TRUE(parsed.ok()) << c.packet << ": " << parsed.status().message();
    EXPECT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->id, "r1");
    EXPECT_EQ(parsed->module, "sessions");
    EXPECT_EQ(parsed->action, "list");
    EXPECT_EQ(base::DumpCompact(parsed->data), c.data) << c.packet;
  }
}

TEST(ParseRequest, RepeatedMembersAndEscapedNulsReadAsTheObjectHoldsThem) {
  struct Case {
    std::string packet;
    std::string id, module, action, data;
  };
  const Case cases[] = {
      {R"({"id":"a","module":"m","id":"b","action":"x","data":1,"data":{"k":2}})", "b", "m", "x", R"({"k":2})"},
      {R"({"id":7,"module":"m","action":"x","id":"c"})", "c", "m", "x", "{}"},
      {R"({"id":"ab\u0000cd","module":"m\u0000","action":"\u0000x"})", "ab", "m", "", "{}"},
      {" \n{ \"id\" : \"r\" , \"module\":\"m\",\"action\":\"x\",\"data\":{\"d\":{}} } \t", "r", "m", "x",
       R"({"d":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    ParsedRequest parsed = ParseRequest(c.packet);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->id, c.id);
    EXPECT_EQ(parsed->module, c.module);
    EXPECT_EQ(parsed->action, c.action);
    EXPECT_EQ(base::DumpCompact(parsed->data), c.data);
  }
  // The last of a repeated name decides, also when it is not a string.
  ParsedRequest refused = ParseRequest(R"({"id":"a","module":"m","action":"x","id":null})");
  EXPECT_EQ(refused.status().code(), "INVALID_FIELD_TYPE");
  EXPECT_EQ(refused.status().message(), "field is not a string: id");
}

TEST(ParseRequest, FailuresNameTheFirstProblem) {
  struct Case {
    std::string packet;
    std::string code;
    std::string message;  // empty: only the code is fixed (the parser's own text)
  };
  // Missing members are reported before type errors, and in the order id, module, action:
  // {"module":"m"} names id although action is missing too. Non-objects, trailing text, a raw NUL
  // after the object, comments, trailing commas, NaN and the byte 0xff inside a string all fail as
  // INVALID_JSON.
  const Case cases[] = {
      {R"({"module":"m"})", "MISSING_FIELD", "missing required field: id"},
      {R"({"id":"r"})", "MISSING_FIELD", "missing required field: module"},
      {R"({"id":"r","module":"m"})", "MISSING_FIELD", "missing required field: action"},
      {R"({"id":7,"module":"m","action":"a"})", "INVALID_FIELD_TYPE", "field is not a string: id"},
      {R"({"id":"r","module":null,"action":"a"})", "INVALID_FIELD_TYPE", "field is not a string: module"},
      {R"({"id":"r","module":"m","action":["a"]})", "INVALID_FIELD_TYPE", "field is not a string: action"},
      {R"([1,2])", "INVALID_JSON", "request must be an object"},
      {R"("text")", "INVALID_JSON", "request must be an object"},
      {"", "INVALID_JSON", ""},
      {R"({"id":"r")", "INVALID_JSON", ""},
      {R"({"id":"r","module":"m","action":"a"} x)", "INVALID_JSON", ""},
      {std::string(R"({"id":"r","module":"m","action":"a"})") + '\0' + "x", "INVALID_JSON", ""},
      {R"({"id":"r",/*c*/"module":"m","action":"a"})", "INVALID_JSON", ""},
      {R"({"id":"r","module":"m","action":"a",})", "INVALID_JSON", ""},
      {R"({"id":"r","module":"m","action":"a","data":NaN})", "INVALID_JSON", ""},
      {"{\"id\":\"\xff\",\"module\":\"m\",\"action\":\"a\"}", "INVALID_JSON", ""},
  };
  for (const Case& c : cases) {
    ParsedRequest parsed = ParseRequest(c.packet);
    EXPECT_FALSE(parsed.ok()) << c.packet;
    EXPECT_FALSE(parsed.ok()) << c.packet;
    EXPECT_EQ(parsed.status().code(), c.code) << c.packet;
    // The parser's own text is not pinned, but a failure must never carry an empty message.
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.status().message(), c.message) << c.packet;
    } else {
      EXPECT_FALSE(parsed.status().message().empty()) << c.packet;
    }
  }
}

TEST(ParseRequest, NestingOf32PassesAnd33Fails) {
  // The request object itself is one level. So request(32) puts Nested(31) under data for 32
  // levels in all, and request(33) makes 33; the limit counts the envelope too.
  auto request = [](int depth) {
    return R"({"id":"r","module":"m","action":"a","data":)" + Nested(depth - 1) + "}";
  };
  EXPECT_TRUE(ParseRequest(request(32)).ok());
  ParsedRequest too_deep = ParseRequest(request(33));
  EXPECT_EQ(too_deep.status().code(), "INVALID_JSON");
  EXPECT_FALSE(too_deep.status().message().empty());
}

TEST(ReadRequiredStringField, CutsAtAnEscapedNul) {
  base::Json object = base::Json::parse(R"({"id":"ab\u0000cd","n":"\u00e9x"})");
  EXPECT_EQ(ReadRequiredStringField(object, "id").value(), "ab");
  EXPECT_EQ(ReadRequiredStringField(object, "n").value(), "\xc3\xa9x");
}

TEST(Packets, ProgressAndFinalBytesAreFixed) {
  // Progress members come in the order id, kind, data, with the four texts nested under data. The
  // final adds ok, code and message between kind and data.
  EXPECT_EQ(SerializeProgressPacket("r1", "pre_check", "p1", "running", "m"),
            R"({"id":"r1","kind":"progress","data":{"stage":"pre_check","policy_id":"p1","status":"running","message":"m"}})");
  EXPECT_EQ(SerializeFinalPacket(MakeErrorResponse("r1", "UNKNOWN_ACTION", "unknown module/action: a/b")),
            R"({"id":"r1","kind":"final","ok":false,"code":"UNKNOWN_ACTION","message":"unknown module/action: a/b","data":{}})");
  FinalResponse ok;
  ok.id = "x";
  // The message holds a quote, a newline and a two-byte character. The first two are escaped and
  // the character is written as raw bytes. The data keeps "b" before "a", as parsed.
  ok.status = base::OkStatus("q\"\n\xc3\xa9");
  ok.data = base::Json::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(SerializeFinalPacket(ok),
            "{\"id\":\"x\",\"kind\":\"final\",\"ok\":true,\"code\":\"OK\",\"message\":\"q\\\"\\n\xc3\xa9\","
            "\"data\":{\"b\":1,\"a\":[true,null]}}");
}

// The final's text is written by hand around its values; it must stay what
// the general writer gives for the same members, escapes and replaced
// bytes included.
TEST(Packets, FinalIsTheCompactTextOfItsMembers) {
  struct Case {
    const char* name;
    std::string id;
    base::Status status;
    base::Json data;
  };
  // The cases cover empty texts, quotes and control bytes, invalid and multi-byte UTF-8, and null
  // and nested data; data is not an object in every case.
  const Case cases[] = {
      {"ok with data", "r1", base::OkStatus("sessions listed"), base::Json::parse(R"({"sessions":[],"count":0})")},
      {"failure", "r2", base::Status("NOT_FOUND", "session not found: s1"), base::Json::object()},
      {"empty texts", "", base::OkStatus(), base::Json::object()},
      {"escapes", "a\"b\\c\x01", base::Status("X", "tab\there\nline \x7f"), base::Json("s\"")},
      {"invalid UTF-8", "id\xff", base::Status("X", "bad \xc3\x28 byte"), base::Json::array({"\xe2\x82"})},
      {"multi-byte UTF-8", "\xc3\xa9", base::OkStatus("\xe4\xb8\xad\xf0\x9f\x98\x80"), nullptr},
      {"nested data", "r3", base::OkStatus(), base::Json::parse(R"({"a":[1,-2,3.5,true,null,{"b":"c"}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalResponse final;
    final.id = c.id;
    final.status = c.status;
    final.data = c.data;
    // The same members are built through a general Json object and dumped. Any difference in how
    // control bytes or DEL are escaped, or in how invalid UTF-8 is replaced, makes the two texts
    // differ.
    base::Json object = base::Json::object();
    object["id"] = c.id;
    object["kind"] = "final";
    object["ok"] = c.status.ok();
    object["code"] = base::AnswerCode(c.status);
    object["message"] = c.status.message();
    object["data"] = c.data;
    EXPECT_EQ(SerializeFinalPacket(final), base::DumpCompact(object));
  }
}

TEST(ReadOptionalStringField, OnlyAStringMemberOfAnObjectCounts) {
  base::Json object = base::Json::parse(R"({"s":"v","n":1})");
  EXPECT_EQ(ReadOptionalStringField(object, "s"), "v");
  EXPECT_FALSE(ReadOptionalStringField(object, "n").has_value());
  EXPECT_FALSE(ReadOptionalStringField(object, "missing").has_value());
  EXPECT_FALSE(ReadOptionalStringField(base::Json::array({"s"}), "s").has_value());
}

}  // namespace
}  // namespace vorn_policy::service
