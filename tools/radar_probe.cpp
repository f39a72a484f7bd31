// radar_probe: a line-protocol driver over the C++ readers and the command
// protocol, for differential tests and fuzz smoke runs.
//
// Request, one per line: {"mode": M, "text": T} or {"mode": M, "hex": H}
// (H: the text's bytes in hexadecimal, for texts that are not UTF-8).
// Answer, one per line: {"ok": bool, "message": S|null, "out": S|null}.
//
// Modes and what "message" holds on failure:
//   value         the command reader: message + " at line L column C";
//                 out = the tree written compactly
//   spec_text     read_spec_text: message with position; out = record
//   spec_value    text read as a tree, then read_spec_value; out = record
//   event_value / events_value / lists_value   the event readers
//   construct     read_spec_text then validate_spec: "" on success, else
//                 the display text ("parse: ..." / "bad spec: ...")
//   command       run_command on a fresh handle whose spec never alerts:
//                 message = the whole response text
//   session       like command, but on one handle kept across requests of
//                 this mode (a "reset_session" request starts it afresh)
//   decimal_point out = the C locale's decimal point in force
//
// `radar_probe --locale NAME` runs under that C locale (setlocale(LC_ALL)),
// for instance one with a decimal comma: no answer may change.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "quelta/event_reader.h"
#include "quelta/spec_reader.h"
#include "quelta/validate.h"
#include "quelta_json/reader.h"
#include "quelta_json/writer.h"
#include "quelta_protocol/command.h"
#include "record_text.h"

using namespace quelta;

namespace {

constexpr std::string_view kQuietSpec =
    R"({"signals":[{"kind":"funding_flip","params":[0.001]}],"threshold":2.0})";

void write_tree(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: out += "null"; break;
    case json::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case json::Type::U64: json::append_u64(out, v.as_u64()); break;
    case json::Type::I64: json::append_i64(out, v.as_i64()); break;
    case json::Type::F64: json::append_double(out, v.as_f64()); break;
    case json::Type::String: json::append_string(out, v.as_string()); break;
    case json::Type::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_tree(out, v[i]);
      }
      out += ']';
      break;
    }
    case json::Type::Object: {
      out += '{';
      bool first = true;
      for (const json::Member* m = v.begin_members(); m != v.end_members(); ++m) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, m->key);
        out += ':';
        write_tree(out, m->value);
      }
      out += '}';
      break;
    }
  }
}

struct Answer {
  bool ok = false;
  bool has_message = false;
  std::string message;
  bool has_out = false;
  std::string out;
};

Answer fail(std::string message) {
  Answer a;
  a.has_message = true;
  a.message = std::move(message);
  return a;
}

Answer success(std::string out) {
  Answer a;
  a.ok = true;
  a.has_out = true;
  a.out = std::move(out);
  return a;
}

// Reads `text` as a tree; on failure fills `answer` with the reader message.
bool read_tree(json::Document& doc, std::string_view text, Answer& answer) {
  json::SyntaxError err{};
  if (doc.read(text, err)) return true;
  answer = fail(json::describe(text, err));
  return false;
}

struct Session {
  RadarSpec spec;
  Dataset dataset;
  protocol::CommandScratch scratch;
  bool ready = false;
};

Answer run(std::string_view mode, std::string_view text, Session& session) {
  json::Document doc;
  Answer a;
  if (mode == "value") {
    if (!read_tree(doc, text, a)) return a;
    std::string out;
    write_tree(out, doc.root());
    return success(out);
  }
  if (mode == "spec_text") {
    RadarSpec spec;
    if (auto e = read_spec_text(text, spec)) return fail(e->message);
    return success(tools::spec_record_text(spec));
  }
  if (mode == "spec_value") {
    if (!read_tree(doc, text, a)) return a;
    RadarSpec spec;
    if (auto e = read_spec_value(doc.root(), spec)) return fail(e->message);
    return success(tools::spec_record_text(spec));
  }
  if (mode == "event_value") {
    if (!read_tree(doc, text, a)) return a;
    Event ev;
    if (auto e = event_from_value(doc.root(), ev)) return fail(e->message);
    return success(tools::event_record_text(ev));
  }
  if (mode == "events_value") {
    if (!read_tree(doc, text, a)) return a;
    std::vector<Event> evs;
    if (auto e = events_from_value(doc.root(), evs)) return fail(e->message);
    std::string out = "[";
    for (std::size_t i = 0; i < evs.size(); ++i) {
      if (i) out += ", ";
      out += tools::event_record_text(evs[i]);
    }
    return success(out + "]");
  }
  if (mode == "lists_value") {
    if (!read_tree(doc, text, a)) return a;
    EventLists lists;
    if (auto e = event_lists_from_value(doc.root(), lists)) return fail(e->message);
    return success(std::to_string(lists.size()));
  }
  if (mode == "construct") {
    RadarSpec spec;
    if (auto e = read_spec_text(text, spec)) return fail(e->display());
    if (auto e = validate_spec(spec)) return fail(e->display());
    Answer ok = success(tools::spec_record_text(spec));
    ok.has_message = true;
    return ok;
  }
  if (mode == "command" || mode == "session") {
    Session fresh;
    Session& s = mode == "session" ? session : fresh;
    if (!s.ready) {
      s.spec = RadarSpec{};
      s.dataset.clear();
      if (read_spec_text(kQuietSpec, s.spec) || validate_spec(s.spec)) return fail("probe: quiet spec refused");
      s.ready = true;
    }
    protocol::run_command(s.spec, s.dataset, text, s.scratch);
    Answer r;
    r.ok = true;
    r.has_message = true;
    r.message = s.scratch.response;
    return r;
  }
  if (mode == "fastpath") {
    // Runs the command through the fast path and through the general road
    // on two handles with the same history; "out" says which road the fast
    // path took ("fast" for a feed, "fast scan", or "general"), "message"
    // the general road's response; ok is false when the fast path accepted
    // a command the general road answers differently or that leaves another
    // dataset behind.
    RadarSpec spec;
    if (read_spec_text(R"({"signals":[["oi_delta",[1,0.2]],["funding_flip",[0.001]],["book_imbalance",[0.5]],)"
                       R"(["liq_cluster",[3,10]],["oi_price_divergence",[1,0.2]]],"threshold":0})",
                       spec)) {
      return fail("probe: spec refused");
    }
    Dataset fast, general;
    protocol::CommandScratch fs, gs;
    const std::string_view seed = R"({"cmd":"feed","symbol":"A","event":["derivatives",1,100,0.0004,50]})";
    protocol::run_command_general(spec, fast, seed, fs);
    protocol::run_command_general(spec, general, seed, gs);
    bool accepted = protocol::try_fast_feed(text, spec, fast, fs.fast);
    std::string scan_response;
    const bool scanned = !accepted && protocol::try_fast_scan(text, spec, fs.fast, scan_response);
    protocol::run_command_general(spec, general, text, gs);
    std::string general_response = gs.response;
    protocol::run_command_general(spec, fast, R"({"cmd":"alerts"})", fs);
    protocol::run_command_general(spec, general, R"({"cmd":"alerts"})", gs);
    Answer r;
    r.ok = (!accepted || (general_response == "{\"ok\":true}" && fs.response == gs.response)) &&
           (!scanned || scan_response == general_response);
    r.has_message = true;
    r.message = general_response;
    r.has_out = true;
    r.out = accepted ? "fast" : scanned ? "fast scan" : "general";
    return r;
  }
  if (mode == "reset_session") {
    session.ready = false;
    return success("");
  }
  if (mode == "decimal_point") return success(std::localeconv()->decimal_point);
  return fail("probe: unknown mode");
}

std::string from_hex(std::string_view hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--locale") == 0) {
    if (std::setlocale(LC_ALL, argv[2]) == nullptr) {
      std::fprintf(stderr, "radar_probe: no locale named %s here\n", argv[2]);
      return 2;
    }
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--locale NAME]\n", argv[0]);
    return 2;
  }
#ifdef _WIN32
  // Bytes in and out as they are: no CR LF translation, no end of input at
  // a Ctrl-Z byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::ios::sync_with_stdio(false);
  Session session;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json::Document req;
    json::SyntaxError err{};
    std::string reply;
    if (!req.read(line, err) || !req.root().is_object()) {
      reply = R"({"ok":false,"message":"probe: bad request","out":null})";
    } else {
      const json::Value* mode = req.root().find("mode");
      const json::Value* text = req.root().find("text");
      const json::Value* hex = req.root().find("hex");
      std::string bytes;
      if (text && text->is_string()) bytes = std::string(text->as_string());
      else if (hex && hex->is_string()) bytes = from_hex(hex->as_string());
      Answer a = (mode && mode->is_string()) ? run(mode->as_string(), bytes, session) : fail("probe: bad request");
      reply = "{\"ok\":";
      reply += a.ok ? "true" : "false";
      reply += ",\"message\":";
      if (a.has_message) json::append_string(reply, a.message); else reply += "null";
      reply += ",\"out\":";
      if (a.has_out) json::append_string(reply, a.out); else reply += "null";
      reply += '}';
    }
    std::cout << reply << '\n' << std::flush;
  }
  return 0;
}
