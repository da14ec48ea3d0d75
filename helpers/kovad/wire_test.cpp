/*
 * Pins the JSON that the wire functions accept and produce, down to the error texts. Decoding is
 * checked with tables of raw text, first for the params records, which ignore unknown members,
 * then for the request itself, which refuses them. Encoding is checked by comparing whole lines or
 * records with literals, or with what a json::Writer gives for the same values. The functions keep
 * no state between calls, so the tests depend on each other in nothing.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "json_writer.h"

namespace kovad::wire {
namespace {

using support::Error;

// By value, so that a caller can pass a named response and keep it: encodeLine() empties only the
// copy.
std::string line(response resp) { return encodeLine(std::move(resp)); }

// Collects what writeTo() sends out. Writing releases the record's parts, so each record can be
// turned into text only once.
std::string jsonOf(resultText result) {
  std::string text;
  support::json::StringOutput out(text);
  result.writeTo(out);
  return text;
}

TEST(DecodeParams, SessionRequestFields) {
  struct Case {
    const char* raw;
    const char* method;
    const char* path;
    const char* body;
    int64_t timeout;
  };
  // A repeated member is overwritten even by null: "timeoutMs":5 followed by null ends as 0, and
  // "PATH":null clears what "path" set, because both names fold to one field. An absent body is
  // empty while a null one is the text "null", and a string body keeps its quotes and escapes. A
  // timeout of -5 is stored as it is, since decoding sets no range.
  const Case cases[] = {
      {"", "", "", "", 0},
      {"  null ", "", "", "", 0},
      {R"({"method":"GET","path":"/v1/apps","timeoutMs":1500})", "GET", "/v1/apps", "", 1500},
      {R"({"Path":"/a","METHOD":"post"})", "post", "/a", "", 0},
      {R"({"path":"/a","path":"/b"})", "", "/b", "", 0},
      {R"({"method":"GET","path":"/a","timeoutMs":5,"method":null,"PATH":null,"timeoutMs":null})",
       "", "", "", 0},
      {R"({"method":null,"path":null,"timeoutMs":null})", "", "", "", 0},
      {R"({"query":"x=1","extra":{"deep":[1,2]}})", "", "", "", 0},
      {R"({"body": {"data": {"type": "x"}}})", "", "", R"({"data": {"type": "x"}})", 0},
      {R"({"body":"a\"b"})", "", "", R"("a\"b")", 0},
      {R"({"body":null})", "", "", "null", 0},
      {R"({"timeoutMs":-5})", "", "", "", -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // A fresh record for each case, because empty and null params leave the target as it was and
    // would show the previous values.
    sessionRequestParams p;
    ASSERT_TRUE(decodeParams(c.raw, p).ok());
    EXPECT_EQ(p.Method, c.method);
    EXPECT_EQ(p.Path, c.path);
    EXPECT_EQ(p.Body, c.body);
    EXPECT_EQ(p.TimeoutMS, c.timeout);
  }
}

TEST(DecodeParams, SessionRequestRefusesWrongTypes) {
  struct Case {
    const char* raw;
    const char* error;
  };
  // Numbers are judged by how they are written: 1e3 is refused although it equals 1000.
  // 9223372036854775808 is one more than the largest int64_t. A wrong header value is reported
  // under "headers", not under its own name. The last two cases fail validation of the whole text
  // before any member is read; the x sits at offset 17, counted from zero, after 16 bytes of
  // object and a space.
  const Case cases[] = {
      {R"({"timeoutMs":"soon"})", R"(cannot decode string into "timeoutMs" of type integer)"},
      {R"({"timeoutMs":1.5})", R"(cannot decode "timeoutMs": number 1.5 has a fraction)"},
      {R"({"timeoutMs":1e3})", R"(cannot decode "timeoutMs": number 1e3 has an exponent)"},
      {R"({"timeoutMs":9223372036854775808})",
       R"(cannot decode "timeoutMs": number 9223372036854775808 does not fit a 64-bit integer)"},
      {R"({"headers":{"X-A":1}})", R"(cannot decode number into "headers" of type string)"},
      {R"({"headers":["X-A"]})", R"(cannot decode array into "headers" of type map of strings)"},
      {R"({"method":5})", R"(cannot decode number into "method" of type string)"},
      {R"({"path":{}})", R"(cannot decode object into "path" of type string)"},
      {R"([1,2])", "cannot decode array into params object"},
      {R"("text")", "cannot decode string into params object"},
      {R"({"method":"GET")", "unexpected end of JSON input"},
      {R"({"method":"GET"} x)", "invalid character 'x' after top-level value at offset 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    sessionRequestParams p;
    support::Status s = decodeParams(c.raw, p);
    EXPECT_FALSE(s.ok());
    // The error is read only after a failure, so a case that wrongly succeeds is reported without
    // asking for an error that is not there.
    if (!s.ok()) {
      EXPECT_FALSE(s.error().text().empty());
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(DecodeParams, HeadersReplaceAsAWholeAndNullClears) {
  sessionRequestParams p;
  ASSERT_TRUE(decodeParams(R"({"headers":{"A":"1","B":"2"},"headers":{"C":"3"}})", p).ok());
  // A and B are gone: the second object is decoded into a new map that replaces the first rather
  // than being merged with it.
  EXPECT_EQ(p.Headers, (std::map<std::string, std::string>{{"C", "3"}}));
  // Uses the same record again, so that null has the entry for C to clear.
  ASSERT_TRUE(decodeParams(R"({"headers":null})", p).ok());
  EXPECT_TRUE(p.Headers.empty());
}

TEST(DecodeParams, CliExecArgs) {
  struct Case {
    const char* raw;
    bool ok;
    std::vector<std::string> args;
    const char* error;  // when not `ok`
  };
  // Arguments are kept as separate strings: "a b" is not split at its space, and "c;d" is plain
  // text. One element of the wrong type fails the whole list.
  const Case cases[] = {
      {"", true, {}, ""},
      {"null", true, {}, ""},
      {"{}", true, {}, ""},
      {R"({"args":null})", true, {}, ""},
      {R"({"args":["list","--limit","5"]})", true, {"list", "--limit", "5"}, ""},
      {R"({"ARGS":["a b","c;d"]})", true, {"a b", "c;d"}, ""},
      {R"({"args":"x"})", false, {}, R"(cannot decode string into "args" of type list of strings)"},
      {R"({"args":["a",1]})", false, {}, R"(cannot decode number into "args" of type string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    cliExecParams p;
    support::Status s = decodeParams(c.raw, p);
    EXPECT_EQ(s.ok(), c.ok);
    // Args are compared only on success, since a target is not to be used after an error.
    if (c.ok) {
      EXPECT_EQ(p.Args, c.args);
    } else if (!s.ok()) {
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(DecodeRequest, MatchesNamesAndRefusesOthers) {
  // None of these names has the usual spelling, so each takes the slower path that decodes the
  // name and folds its case. Params stays undecoded text.
  auto req = decodeRequest(R"({"ID":"2","METHOD":"ping","Params":[1]})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->ID, "2");
  EXPECT_EQ(req->Method, "ping");
  EXPECT_EQ(req->Params, "[1]");
  EXPECT_EQ(decodeRequest(R"({"id":"a","id":"b"})")->ID, "b");
  // The last occurrence counts, a null one too.
  EXPECT_EQ(decodeRequest(R"({"id":"a","id":null,"method":"ping"})")->ID, "");
  // An empty method is no decoding error; a caller has to check for it.
  EXPECT_EQ(decodeRequest(R"({"id":"1","method":"ping","method":null})")->Method, "");
  // Unlike "id" and "method", which null empties, "params" keeps the word itself.
  EXPECT_EQ(decodeRequest(R"({"params":null})")->Params, "null");
  EXPECT_TRUE(decodeRequest("null").ok());
  struct Case {
    const char* raw;
    const char* error;
  };
  // An undeclared member such as "jsonrpc" fails the request instead of being skipped. Folding
  // covers letter case only, so "i_d" does not match "id".
  const Case bad[] = {
      {R"({"id":"4","method":"ping","jsonrpc":"2.0"})", R"(unknown field "jsonrpc")"},
      {R"({"id":5})", R"(cannot decode number into "id" of type string)"},
      {R"({"method":true})", R"(cannot decode bool into "method" of type string)"},
      {"[]", "cannot decode array into request object"},
      {R"("ping")", "cannot decode string into request object"},
      {"42", "cannot decode number into request object"},
      {R"({"i_d":"1"})", R"(unknown field "i_d")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.raw);
    auto decoded = decodeRequest(c.raw);
    EXPECT_FALSE(decoded.ok());
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

TEST(EncodeResponse, WritesMembersInOrderAndOmitsEmpty) {
  // A null cause leaves out "data", and the empty id in the next case leaves out "id" together
  // with its comma.
  EXPECT_EQ(line(errorResponse("3", -32600, "method is required", nullptr)),
            "{\"id\":\"3\",\"error\":{\"code\":-32600,\"message\":\"method is required\"}}\n");
  Error cause("ASC_KEY_ID and ASC_ISSUER_ID are required");
  EXPECT_EQ(line(errorResponse("", -32603, "session open failed", &cause)),
            "{\"error\":{\"code\":-32603,\"message\":\"session open failed\",\"data\":\"ASC_KEY_ID "
            "and ASC_ISSUER_ID are required\"}}\n");
  response ok;
  ok.ID = "<&>";
  ok.Result = std::string(R"({"closed":true})");
  EXPECT_EQ(line(ok), "{\"id\":\"<&>\",\"result\":{\"closed\":true}}\n");
}

// Large texts are escaped chunk by chunk as the line is written; the line
// must be exactly the one a plain encoding of the whole text gives, whatever
// falls on a chunk boundary.
TEST(EncodeResult, LargeTextsEncodeAsTheWholeWould) {
  const std::string pieces[] = {
      "plain text ", "\"", "\\",   "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "<&>",
      "\t",          "\n", "\x01", "\x7F",     "\xFF",         "\xE2\x80",     "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98"};
  std::string text;
  for (size_t i = 0; text.size() < 9 * 1024 * 1024; i = (i * 5 + 7) % std::size(pieces)) {
    text += pieces[i];
  }
  // The reference encoding, made from whole strings in one pass. It writes both members even when
  // empty, whereas encodeResult() omits empty ones, so it fits only results where both texts hold
  // something.
  auto plain = [](std::string_view out, std::string_view err) {
    support::json::Writer w;
    w.beginObject().key("exitCode").int64(3);
    w.key("stdout").string(out).key("stderr").string(err);
    w.endObject();
    return w.take();
  };
  // The append sizes cut the text without regard to its contents: at step 1000 the first cut falls
  // between the bytes \xE2 and \x80. The output must be the same for every step.
  for (size_t step : {1000u, 4093u, 65536u}) {
    SCOPED_TRACE(step);
    // Built anew for each step, as encodeResult() moves the texts out of it.
    cliExecResult result;
    result.ExitCode = 3;
    for (size_t at = 0; at < text.size(); at += step) {
      result.Stdout.append(std::string_view(text).substr(at, step));
    }
    // Set in one assignment, beside the piecewise Stdout, so both ways of filling a text are
    // covered.
    result.Stderr = std::string_view(text).substr(0, 100000);
    EXPECT_EQ(jsonOf(encodeResult(std::move(result))),
              plain(text, std::string_view(text).substr(0, 100000)));
  }
  // With no headers and no content type, those members are left out and the body follows the
  // status code directly.
  sessionRequestResult body;
  body.StatusCode = 200;
  body.Body = text;
  std::string encoded = jsonOf(encodeResult(std::move(body)));
  support::json::Writer w;
  w.beginObject().key("statusCode").int64(200).key("body").string(text);
  // The text holds invalid UTF-8, so the record must also carry its exact bytes. The writer has to
  // add the members in the same order, because the comparison is between texts.
  w.key("bodyBase64").string(support::encodeBase64(text)).endObject();
  EXPECT_EQ(encoded, w.take());
}

}  // namespace
}  // namespace kovad::wire
