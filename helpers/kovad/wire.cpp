#include "wire.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "base64.h"
#include "hot_path.h"
#include "json_value.h"
#include "json_writer.h"
#include "text.h"

namespace kovad::wire {

using support::Error;
using support::Result;
using support::Status;
namespace json = support::json;

namespace {

void writeSessionInfo(json::Writer& w, const sessionInfo& info) {
  w.beginObject();
  if (!info.Profile.empty()) w.key("profile").string(info.Profile);
  w.key("usesInMemoryKey").boolean(info.UsesInMemoryKey);
  w.endObject();
}

// Member decoding shared by the params records. Each returns an error that
// names the member and what was wrong with it.
Error typeError(std::string_view field, std::string_view value, const char* want) {
  return Error("cannot decode " + std::string(json::kindName(json::kindOf(value))) + " into \"" +
               std::string(field) + "\" of type " + want);
}

// A null member empties its field: of a member given twice, the last value
// counts even when it is null.
HOT_PATH Status decodeStringMember(std::string_view field, std::string_view value,
                                   std::string& out) {
  switch (json::kindOf(value)) {
    case json::Kind::kNull:
      out.clear();
      return {};
    case json::Kind::kString:
      json::decodeStringTo(value, out);
      return {};
    default:
      return typeError(field, value, "string");
  }
}

Status decodeInt64Member(std::string_view field, std::string_view value, int64_t& out) {
  switch (json::kindOf(value)) {
    case json::Kind::kNull:
      out = 0;
      return {};
    case json::Kind::kNumber: {
      auto n = json::decodeInt64(value);
      if (!n) return n.error().wrap("cannot decode \"" + std::string(field) + "\"");
      out = *n;
      return {};
    }
    default:
      return typeError(field, value, "integer");
  }
}

Status decodeStringListMember(std::string_view field, std::string_view value,
                              std::vector<std::string>& out) {
  switch (json::kindOf(value)) {
    case json::Kind::kNull:
      out.clear();
      return {};
    case json::Kind::kArray: {
      std::vector<std::string> list;
      Status status;
      json::forEachElement(value, [&](std::string_view element) {
        if (!status) return;
        if (json::kindOf(element) == json::Kind::kString) {
          list.push_back(json::decodeString(element));
        } else if (json::kindOf(element) == json::Kind::kNull) {
          list.emplace_back();
        } else {
          status = typeError(field, element, "string");
        }
      });
      if (status) out = std::move(list);
      return status;
    }
    default:
      return typeError(field, value, "list of strings");
  }
}

Status decodeStringMapMember(std::string_view field, std::string_view value,
                             std::map<std::string, std::string>& out) {
  switch (json::kindOf(value)) {
    case json::Kind::kNull:
      out.clear();
      return {};
    case json::Kind::kObject: {
      std::map<std::string, std::string> map;
      Status status;
      json::forEachMember(value, [&](const std::string& name, std::string_view member) {
        if (!status) return;
        if (json::kindOf(member) == json::Kind::kString) {
          map[name] = json::decodeString(member);
        } else if (json::kindOf(member) == json::Kind::kNull) {
          map[name].clear();
        } else {
          status = typeError(field, member, "string");
        }
      });
      if (status) out = std::move(map);
      return status;
    }
    default:
      return typeError(field, value, "map of strings");
  }
}

// The request member that `rawName`, a name as written with its quotes,
// names when it is spelled the usual way, else -1. Every request names its
// members this way, so only another spelling is decoded and folded.
HOT_PATH int requestField(std::string_view rawName) {
  const auto is = [rawName](const char(&text)[9]) {
    return std::memcmp(rawName.data(), text, 8) == 0;
  };
  switch (rawName.size()) {
    case 4:
      return std::memcmp(rawName.data(), "\"id\"", 4) == 0 ? 0 : -1;
    case 8:
      return is("\"method\"") ? 1 : is("\"params\"") ? 2 : -1;
    default:
      return -1;
  }
}

// Runs `member` for each member of the params object, after the checks that
// every params record shares; stops at the first member that fails.
template <typename MemberFn>
Status decodeObject(std::string_view raw, MemberFn member) {
  std::string_view trimmed = support::trimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return {};
  if (Status valid = json::validate(trimmed); !valid) return valid;
  if (json::kindOf(trimmed) != json::Kind::kObject) {
    return Error("cannot decode " + std::string(json::kindName(json::kindOf(trimmed))) +
                 " into params object");
  }
  Status status;
  json::forEachMember(trimmed, [&](const std::string& name, std::string_view value) {
    if (status) status = member(name, value);
  });
  return status;
}

}  // namespace

namespace {

// Reads one member of a request, its name as written, into `req`.
HOT_PATH Status decodeRequestMember(std::string_view rawName, std::string_view member,
                                    request& req) {
  static constexpr std::string_view kFields[] = {"id", "method", "params"};
  int field = requestField(rawName);
  std::string name;
  if (field < 0) {
    name = json::decodeString(rawName);
    field = json::matchField(name, kFields);
  }
  switch (field) {
    case 0:
      return decodeStringMember("id", member, req.ID);
    case 1:
      return decodeStringMember("method", member, req.Method);
    case 2:
      req.Params.assign(member);
      return {};
    default:
      return Error("unknown field " + support::quote(name));
  }
}

void clearRequest(request& req) {
  req.ID.clear();
  req.Method.clear();
  req.Params.clear();
}

}  // namespace

Status decodeRequest(std::string_view value, request& req) {
  clearRequest(req);
  switch (json::kindOf(value)) {
    case json::Kind::kNull:
      return {};
    case json::Kind::kObject:
      break;
    default:
      return Error("cannot decode " + std::string(json::kindName(json::kindOf(value))) +
                   " into request object");
  }
  size_t pos = json::internal::itemsBegin(value, '{');
  std::string_view rawName;
  std::string_view member;
  while (json::internal::nextMember(value, pos, rawName, member)) {
    if (Status s = decodeRequestMember(rawName, member, req); !s) return s;
  }
  return {};
}

HOT_PATH Status decodeRequest(std::span<const json::Member> members, request& req) {
  clearRequest(req);
  for (const json::Member& m : members) {
    if (Status s = decodeRequestMember(m.name, m.value, req); !s) return s;
  }
  return {};
}

Result<request> decodeRequest(std::string_view value) {
  request req;
  if (Status s = decodeRequest(value, req); !s) return s.error();
  return req;
}

Status decodeParams(std::string_view raw, cliExecParams& target) {
  static constexpr std::string_view kFields[] = {"args"};
  return decodeObject(raw, [&](const std::string& name, std::string_view value) -> Status {
    if (json::matchField(name, kFields) == 0)
      return decodeStringListMember("args", value, target.Args);
    return {};
  });
}

Status decodeParams(std::string_view raw, sessionRequestParams& target) {
  static constexpr std::string_view kFields[] = {"method", "path", "headers", "body", "timeoutMs"};
  return decodeObject(raw, [&](const std::string& name, std::string_view value) -> Status {
    switch (json::matchField(name, kFields)) {
      case 0:
        return decodeStringMember("method", value, target.Method);
      case 1:
        return decodeStringMember("path", value, target.Path);
      case 2:
        return decodeStringMapMember("headers", value, target.Headers);
      case 3:
        target.Body = std::string(value);  // raw JSON, null included
        return {};
      case 4:
        return decodeInt64Member("timeoutMs", value, target.TimeoutMS);
      default:
        return {};
    }
  });
}

response errorResponse(std::string id, int64_t code, std::string message, const Error* err) {
  response resp;
  resp.ID = std::move(id);
  resp.Error = responseError{code, std::move(message), err != nullptr ? err->text() : ""};
  return resp;
}

void resultText::writeParts(json::Output& out) {
  for (auto& part : parts_) {
    if (auto* text = std::get_if<support::ChunkedText>(&part)) {
      json::writeChunks(out, std::move(*text), false);
    } else {
      out.write(std::get<std::string>(part));
      std::string().swap(std::get<std::string>(part));
    }
  }
  parts_.clear();
}

namespace {

// Out of line, so that the common path of encodeResponse stays short.
[[gnu::noinline]] void writeError(const responseError& e, json::Output& out) {
  std::string error = "\"error\":{\"code\":";
  char digits[24];
  error.append(digits, std::to_chars(digits, digits + sizeof digits, e.Code).ptr);
  error += ",\"message\":";
  json::appendString(error, e.Message, false);
  if (!e.Data.empty()) {
    error += ",\"data\":";
    json::appendString(error, e.Data, false);
  }
  error += '}';
  out.write(error);
}

}  // namespace

HOT_PATH void encodeResponse(response&& resp, json::Output& out) {
  // Written by hand rather than through a json::Writer: this runs for every
  // request, and the shape is fixed.
  out.write("{");
  if (!resp.ID.empty()) {
    out.write("\"id\":");
    json::writeString(out, resp.ID, false);
    if (resp.Result || resp.Error) out.write(",");
  }
  if (resp.Result) {
    out.write("\"result\":");
    resp.Result->writeTo(out);
  } else if (resp.Error) {
    writeError(*resp.Error, out);
  }
  out.write("}\n");
}

std::string encodeLine(response&& resp) {
  std::string line;
  json::StringOutput out(line);
  encodeResponse(std::move(resp), out);
  return line;
}

// Large texts stay raw in the record: they are escaped as the line is
// written, chunk by chunk.
resultText encodeResult(cliExecResult&& r) {
  resultText out("{\"exitCode\":" + std::to_string(r.ExitCode));
  if (!r.Stdout.empty()) {
    out.appendJSON(",\"stdout\":");
    out.appendString(std::move(r.Stdout));
  }
  if (!r.Stderr.empty()) {
    out.appendJSON(",\"stderr\":");
    out.appendString(std::move(r.Stderr));
  }
  out.appendJSON("}");
  return out;
}

resultText encodeResult(const sessionOpenResult& r) {
  json::Writer w;
  w.beginObject().key("session");
  writeSessionInfo(w, r.Session);
  w.endObject();
  return w.take();
}

// A body that is not valid UTF-8 cannot reach the host intact as JSON text:
// "body" carries it with U+FFFD in place of the invalid bytes, and
// "bodyBase64" carries the exact bytes beside it.
resultText encodeResult(sessionRequestResult&& r) {
  bool binary = false;
  for (size_t i = 0; i < r.Body.chunkCount() && !binary; ++i) {
    // Chunks split no sequence, so the body is valid when each chunk is.
    binary = !support::isValidUTF8(r.Body.chunk(i));
  }
  // Rare: the exact bytes, before the body moves into the record.
  std::string base64 = binary ? support::encodeBase64(r.Body.str()) : std::string();
  json::Writer w;
  w.beginObject().key("statusCode").int64(r.StatusCode);
  if (!r.Headers.empty()) {
    w.key("headers").beginObject();
    for (const auto& [name, values] : r.Headers) {
      w.key(name).beginArray();
      for (const auto& v : values) w.string(v);
      w.endArray();
    }
    w.endObject();
  }
  if (!r.ContentType.empty()) w.key("contentType").string(r.ContentType);
  w.endObject();
  std::string head = w.take();
  head.pop_back();  // the closing brace, written again after the body
  resultText out(std::move(head));
  if (!r.Body.empty()) {
    out.appendJSON(",\"body\":");
    out.appendString(std::move(r.Body));
  }
  if (binary) {
    // Base64 needs no escaping.
    out.appendJSON(",\"bodyBase64\":\"" + base64 + "\"}");
  } else {
    out.appendJSON("}");
  }
  return out;
}

}  // namespace kovad::wire
