// How the JSON-RPC client turns a thing error in nymea's reply into an error,
// whatever nymea puts beside it.
#include <gtest/gtest.h>

#include <string>

#include "tavrik/nymea/nymea_client.hpp"

using namespace tavrik;

namespace {

// Answers every request with `params` and a success status.
class CannedClient : public JsonRpcNymeaClient {
 public:
  json params;

 protected:
  // Builds the whole reply as a JSON object first and only then prunes it with the filter's apply,
  // so this client tests the built-reply path; TextClient below goes through the filter's own text
  // reader instead. The reply echoes the request's id so the client can match it to its request.
  json transact(const json& request, const ReplyFilter& keep) override {
    json reply{{"id", request["id"]}, {"status", "success"}, {"params", params}};
    keep.apply(reply);
    return reply;
  }
};

// Answers every request with a message text, parsed the way a front-end
// reading text parses it.
class TextClient : public JsonRpcNymeaClient {
 public:
  // Spliced unchecked into the reply text, so malformed text or repeated member names reach the
  // filter's reader exactly as written.
  std::string params_text;

 protected:
  json transact(const json& request, const ReplyFilter& keep) override {
    // The id is dumped back as JSON text, so the reply carries the very value the client sent;
    // parse reads and filters in a single pass.
    return keep.parse(R"({"id": )" + request["id"].dump() + R"(, "status": "success", "params": )" +
                      params_text + "}");
  }
};

}  // namespace

TEST(JsonRpcNymeaClient, AThingErrorIsARequestErrorWhateverItsDisplayMessage) {
  struct Case {
    const char* name;
    json display_message;  // null: left out
    std::string text;
  };
  // Worked fallbacks: an absent or empty displayMessage leaves the error's own name as the text,
  // the number 42 becomes "42", and an object becomes its compact dump without spaces.
  const Case cases[] = {
      {"text", "Thing not reachable", "Thing not reachable"},
      {"absent", json(), "ThingErrorHardwareNotAvailable"},
      {"empty", "", "ThingErrorHardwareNotAvailable"},
      {"number", 42, "42"},
      {"object", {{"de", "weg"}}, R"({"de":"weg"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedClient client;
    client.params = {{"thingError", "ThingErrorHardwareNotAvailable"}};
    // A null in the table means the member is not put into params at all, which differs from the
    // empty-string case.
    if (!c.display_message.is_null()) client.params["displayMessage"] = c.display_message;
    try {
      client.execute_action("thing", "action", true);
      // Reached only when nothing was thrown; any exception other than NymeaRequestError escapes
      // the catch and fails the test.
      ADD_FAILURE() << "no error";
    } catch (const NymeaRequestError& e) {
      EXPECT_EQ(e.status, "ThingErrorHardwareNotAvailable");
      EXPECT_EQ(e.error_text, c.text);
    }
  }

  CannedClient fine;
  // The numeric displayMessage beside ThingErrorNoError checks that a display message alone does
  // not turn a reply into an error.
  fine.params = {{"thingError", "ThingErrorNoError"}, {"displayMessage", 1}};
  EXPECT_NO_THROW(fine.execute_action("thing", "action", true));
}

TEST(JsonRpcNymeaClient, ThingAndStateTypeRepliesKeepExactlyWhatIsRead) {
  // reply_filter hands back references; the cases below store these references, so both filters
  // must outlive the table.
  const auto& things_filter = nymea_methods::reply_filter(nymea_methods::GET_THINGS);
  const auto& types_filter = nymea_methods::reply_filter(nymea_methods::GET_STATE_TYPES);
  EXPECT_TRUE(nymea_methods::reply_filter(nymea_methods::GET_THING_CLASSES).keeps_all());

  struct Case {
    const char* name;
    const ReplyFilter& filter;
    std::string text;
    json expected;
  };
  // Worked example for "things": each thing object keeps only id and thingClassId, with their
  // values whole even when an object or null; a thing with neither becomes {}; a string and a
  // number in the list stay as they are; an array in the list has its objects filtered the same
  // way. Members outside params, like deprecationWarning, are kept whole, while params keeps only
  // thingError, displayMessage and the list. In "state types" the second "name" replaces the
  // first, so "power" is kept.
  const Case cases[] = {
      {"things",
       things_filter,
       R"({"id": 7, "status": "success", "deprecationWarning": {"a": [1]},
           "params": {"thingError": "ThingErrorNoError", "extra": {"id": "x"},
                      "things": [{"id": "t1", "thingClassId": "c1", "name": "Meter",
                                  "params": [{"paramTypeId": "p", "value": {"id": 1}}],
                                  "states": [{"stateTypeId": "s", "value": 2.5}]},
                                 {"name": "no ids", "setupStatus": "x"},
                                 {"id": {"odd": [1, 2]}, "thingClassId": null},
                                 "not a thing", 5, [{"id": "nested", "other": 1}]]}})",
       {{"id", 7},
        {"status", "success"},
        {"deprecationWarning", {{"a", {1}}}},
        {"params",
         {{"thingError", "ThingErrorNoError"},
          {"things",
           {{{"id", "t1"}, {"thingClassId", "c1"}},
            json::object(),
            {{"id", {{"odd", {1, 2}}}}, {"thingClassId", nullptr}},
            "not a thing",
            5,
            {{{"id", "nested"}}}}}}}}},
      {"things is no list",
       things_filter,
       R"({"id": 1, "status": "success", "params": {"things": "none", "x": 1}})",
       {{"id", 1}, {"status", "success"}, {"params", {{"things", "none"}}}}},
      {"thing error",
       things_filter,
       R"({"id": 1, "status": "success", "params": {"thingError": "ThingErrorHardwareFailure",
           "displayMessage": {"de": "kaputt"}, "things": []}})",
       {{"id", 1},
        {"status", "success"},
        {"params",
         {{"thingError", "ThingErrorHardwareFailure"},
          {"displayMessage", {{"de", "kaputt"}}},
          {"things", json::array()}}}}},
      {"state types",
       types_filter,
       R"({"id": 2, "status": "success", "params": {"stateTypes": [
           {"id": "s1", "name": "currentPower", "type": "Double", "unit": "UnitWatt",
            "possibleValues": ["a", "b"], "defaultValue": 0, "name": "power"}]}})",
       {{"id", 2},
        {"status", "success"},
        {"params", {{"stateTypes", {{{"id", "s1"}, {"name", "power"}}}}}}}},
      {"error frame",
       types_filter,
       R"({"id": 3, "status": "error", "error": {"code": -32000, "message": "boom"}})",
       {{"id", 3}, {"status", "error"}, {"error", {{"code", -32000}, {"message", "boom"}}}}},
      {"notification",
       things_filter,
       R"({"id": 9, "notification": "Integrations.StateChanged", "params": {"value": 1}})",
       {{"id", 9}, {"notification", "Integrations.StateChanged"}, {"params", json::object()}}},
      // Only a message's "params" is filtered.
      {"not an object", things_filter, R"([{"things": [{"id": 1, "x": 2}]}, 3])",
       json::parse(R"([{"things": [{"id": 1, "x": 2}]}, 3])")},
  };
  // Each case is checked three ways: parsing with the filter, parsing whole and then applying it,
  // and a default ReplyFilter, which must match the full parser untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.parse(c.text), c.expected);
    // A reply built whole and filtered afterwards looks the same.
    json whole = json::parse(c.text);
    c.filter.apply(whole);
    EXPECT_EQ(whole, c.expected);
    EXPECT_EQ(ReplyFilter().parse(c.text), json::parse(c.text));
  }

  // Through the client: the registry's reads, and the thing error's text.
  TextClient client;
  // get_things returns the filtered params (thingError and the trimmed things), not the whole
  // reply.
  client.params_text = R"({"thingError": "ThingErrorNoError", "things": [
      {"id": "t1", "thingClassId": "c1", "name": "Meter", "states": [{"value": 1}]}]})";
  EXPECT_EQ(client.get_things(),
            json({{"thingError", "ThingErrorNoError"},
                  {"things", {{{"id", "t1"}, {"thingClassId", "c1"}}}}}));
  client.params_text = R"({"stateTypes": [{"id": "s1", "name": "power", "type": "Double"}]})";
  // get_state_types returns the stateTypes list itself, each entry cut to id and name; TextClient
  // ignores the class id argument.
  EXPECT_EQ(client.get_state_types("c1"), json({{{"id", "s1"}, {"name", "power"}}}));
  client.params_text =
      R"({"thingError": "ThingErrorHardwareFailure", "displayMessage": "Meter offline"})";
  try {
    client.get_things();
    ADD_FAILURE() << "no error";
  } catch (const NymeaRequestError& e) {
    // With a thing error the display message becomes the error text, as in the first test.
    EXPECT_EQ(e.error_text, "Meter offline");
  }
  client.params_text = R"({"things": {"id": "t1"}})";
  // A things object where a list belongs passes the filter unchanged (see "things is no list"), so
  // this refusal comes from get_things checking the shape afterwards.
  EXPECT_THROW(client.get_things(), NymeaProtocolError);
}

// A GetStateValues reply gives the same state values whether a front-end
// decodes them straight from the text or hands over a reply built as JSON;
// a list the registry could not use is a protocol error either way.
TEST(JsonRpcNymeaClient, StateValuesAreTheSameFromTextAndFromBuiltReplies) {
  const std::string long_id(60, 'x');
  struct Case {
    const char* name;
    std::string params;  // the reply's params
    json expected;       // the values as JSON; null: a protocol error
    std::string says;    // ... whose text holds this
  };
  // Worked example for "members as sent": each value keeps stateTypeId, value, filter, minValue
  // and maxValue as given, even a numeric filter or text maxValue, and drops possibleValues and
  // extra; s4 keeps just its id. Repeated names resolve to the later member, both inside an entry
  // and for the whole values list. A missing list yields an empty one; a non-list, a non-object
  // entry, or a stateTypeId that is missing, not text, or overwritten by null is a protocol error.
  const Case cases[] = {
      {"members as sent",
       R"({"thingError": "ThingErrorNoError", "values": [
           {"stateTypeId": "s1", "value": 1.5, "filter": "StateValueFilterNone", "minValue": 0,
            "maxValue": 10, "possibleValues": [1, 2], "extra": {"a": [1]}},
           {"filter": "StateValueFilterAdaptive", "value": {"k": ["v", null]}, "stateTypeId": "s2"},
           {"stateTypeId": "s3", "value": null, "filter": 7, "maxValue": "high"},
           {"stateTypeId": "s4"}]})",
       json::parse(R"([
           {"stateTypeId": "s1", "value": 1.5, "filter": "StateValueFilterNone", "minValue": 0,
            "maxValue": 10},
           {"stateTypeId": "s2", "value": {"k": ["v", null]}, "filter": "StateValueFilterAdaptive"},
           {"stateTypeId": "s3", "value": null, "filter": 7, "maxValue": "high"},
           {"stateTypeId": "s4"}])"),
       ""},
      {"escapes, braces and a long id",
       R"({"values": [{"stateTypeId": "{A\u0042c}", "value": "a\"\u00e9", "filter": "x\ty"},
                      {"stateTypeId": ")" + long_id + R"(", "value": true}]})",
       json::array({{{"stateTypeId", "{ABc}"}, {"value", "a\"\u00e9"}, {"filter", "x\ty"}},
                    {{"stateTypeId", long_id}, {"value", true}}}),
       ""},
      {"a later member of a name replaces the earlier",
       R"({"values": [{"stateTypeId": 5, "value": 1, "stateTypeId": "s", "value": [2]}],
           "values": [{"stateTypeId": "t", "value": 3}]})",
       json::array({{{"stateTypeId", "t"}, {"value", 3}}}), ""},
      {"no list", R"({"thingError": "ThingErrorNoError"})", json::array(), ""},
      {"empty list", R"({"values": []})", json::array(), ""},
      {"not a list", R"({"values": {"stateTypeId": "s"}})", json(), "values is not a list"},
      {"an element that is no object", R"({"values": [{"stateTypeId": "s"}, 5]})", json(),
       "expected an object"},
      {"no stateTypeId", R"({"values": [{"value": 1}]})", json(), "stateTypeId"},
      {"stateTypeId no text", R"({"values": [{"stateTypeId": ["s"], "value": 1}]})", json(),
       "stateTypeId"},
      {"a text stateTypeId replaced by null",
       R"({"values": [{"stateTypeId": "s", "stateTypeId": null}]})", json(), "stateTypeId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextClient from_text;
    from_text.params_text = c.params;
    CannedClient built;
    // json::parse has already merged repeated members here, so the built client only sees the
    // final values; only from_text exercises the reader's own handling of them.
    built.params = json::parse(c.params);
    for (JsonRpcNymeaClient* client : {static_cast<JsonRpcNymeaClient*>(&from_text),
                                       static_cast<JsonRpcNymeaClient*>(&built)}) {
      if (c.expected.is_null()) {
        try {
          client->get_state_vals("t1");
          ADD_FAILURE() << "no error";
        } catch (const NymeaProtocolError& e) {
          // Only a substring of what() is checked, so the wording around it may change.
          EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
      } else {
        // get_state_vals returns values that to_json turns back into JSON for comparison with the
        // table.
        EXPECT_EQ(to_json(client->get_state_vals("t1")), c.expected);
      }
    }
  }
}

TEST(JsonRpcNymeaClient, FilteredParsingRejectsWhatTheFullParserRejects) {
  // The rejections must not depend on what the filter keeps: members it skips are still read
  // fully, so a fault inside "skipped" is refused as well.
  const auto& filter = nymea_methods::reply_filter(nymea_methods::GET_THINGS);
  // Faults inside parts the filter skips as well as in kept ones.
  const char* malformed[] = {
      "",
      "not json",
      (R"({"id": 1, "status": "success", "params": {"things": []}})"
       " trailing"),
      R"({"id": 1, "status": "success", "params": {"things": [{"id": "t", "name": "x"}]})",
      R"({"id": 1, "params": {"things": [{"id": "t", "states": [1, 2,]}]}})",
      R"({"id": 1, "params": {"things": [{"id": "t", "states": {"a" 1}}]}})",
      R"({"id": 1, "params": {"things": [{"id": "t", "name": "bad \q escape"}]}})",
      R"({"id": 1, "params": {"skipped": [tru]}})",
      R"({"id": 1, "params": {"skipped": "unterminated}})",
      R"({"id": 1, "params": {"skipped": 01}})",
      "{\"id\": 1, \"params\": {\"skipped\": \"\xff\xfe\"}}",
      "{\"id\": 1, \"params\": {\"skipped\": \"a\x01b\"}}",
  };
  const ReplyFilter keep_all;
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    // The parsed value is stored in a local marked unused; only the exception matters here.
    EXPECT_THROW({ [[maybe_unused]] const json parsed = json::parse(text); }, json::parse_error);
    // Both the GET_THINGS filter and the keep-all filter report faults as NymeaProtocolError, not
    // as the parser's own exception.
    EXPECT_THROW(filter.parse(text), NymeaProtocolError);
    EXPECT_THROW(keep_all.parse(text), NymeaProtocolError);
  }
  // What the full parser reads but the client refuses: a number beyond a
  // double's range (another exception family of the parser) and nesting
  // deeper than the bound, kept or skipped alike.
  const std::string deep = std::string(ReplyFilter::MAX_DEPTH - 2, '[') +
                           std::string(ReplyFilter::MAX_DEPTH - 2, ']');
  // Worked depth: in ok the outer object and params give depth 2 and deep adds MAX_DEPTH - 2
  // arrays, so the total is exactly MAX_DEPTH and is accepted; deeper adds one level to reach
  // MAX_DEPTH + 1 and is refused.
  const std::string deeper = "[" + deep + "]";
  const std::string ok = R"({"id": 1, "params": {"things": [], "skipped": )" + deep + "}}";
  EXPECT_NO_THROW(filter.parse(ok));
  EXPECT_NO_THROW(keep_all.parse(ok));
  // Each fault appears once in a skipped member and once inside the kept things list.
  for (const std::string& text :
       {std::string(R"({"id": 1, "params": {"skipped": 1e400}})"),
        std::string(R"({"id": 1, "params": {"things": [{"id": -1e999}]}})"),
        std::string(R"({"id": 1, "params": {"things": [], "skipped": )") + deeper + "}}",
        std::string(R"({"id": 1, "params": {"things": )") + deeper + "}}"}) {
    // The trace is cut to 60 characters so the deeply nested texts stay readable in failure
    // output.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_THROW(filter.parse(text), NymeaProtocolError);
    EXPECT_THROW(keep_all.parse(text), NymeaProtocolError);
  }
}

namespace {

// Records the ids of the requests it answers.
class IdRecorder : public JsonRpcNymeaClient {
 public:
  // The ids are recorded in request order, one entry for each request sent.
  std::vector<json> ids;
  using JsonRpcNymeaClient::set_next_request_id;

 protected:
  json transact(const json& request, const ReplyFilter&) override {
    ids.push_back(request["id"]);
    return {{"id", request["id"]}, {"status", "success"}, {"params", json::object()}};
  }
};

}  // namespace

// nymea reads the id as a 32-bit integer: past 2147483647 no reply would
// match, so the ids start again at 1.
TEST(JsonRpcNymeaClient, RequestIdsWrapBeforeLeavingThirtyTwoBits) {
  IdRecorder client;
  client.get_ems_config();
  // set_next_request_id is protected in the base; the using-declaration above makes it callable
  // here.
  client.set_next_request_id(JsonRpcNymeaClient::MAX_REQUEST_ID - 1);
  for (int i = 0; i < 3; ++i) client.get_ems_config();
  // Worked sequence: the first request takes 1; after setting the next id to MAX_REQUEST_ID - 1,
  // the requests take 2147483646 and 2147483647, and the one after that wraps to 1.
  EXPECT_EQ(client.ids, (std::vector<json>{1, 2147483646, 2147483647, 1}));
}

// The client reads replies with a reader of its own: it must take exactly
// what nlohmann's parser takes, with the same values and number kinds, and
// refuse exactly what it refuses (besides out-of-range numbers and deep
// nesting, refused on purpose).
TEST(JsonRpcNymeaClient, ReplyReaderAgreesWithTheFullParser) {
  const ReplyFilter keep_all;
  // Equality alone would not catch a kind mismatch, because nlohmann compares unsigned, signed and
  // floating numbers by value across kinds; the kind name is checked as well.
  auto kind = [](const json& j) {
    return j.is_number_unsigned() ? "uint" : j.is_number_integer() ? "int" : j.is_number_float() ? "float" : json_type_name(j);
  };
  // Compares values and, recursively, the number kinds.
  std::function<void(const json&, const json&)> same = [&](const json& a, const json& b) {
    ASSERT_EQ(a, b);
    ASSERT_EQ(std::string(kind(a)), std::string(kind(b))) << a.dump();
    if (a.is_structured())
      for (auto it = a.begin(); it != a.end(); ++it)
        same(*it, a.is_object() ? b.at(it.key()) : b.at(std::size_t(std::distance(a.begin(), it))));
  };
  // The valid list covers whitespace around a value, top-level scalars, escapes including
  // surrogate pairs, integers at and just past the 64-bit limits, an exponent that underflows to
  // zero (read, unlike one that overflows), a leading byte-order mark, and a repeated member name.
  const std::vector<std::string> valid = {
      R"({"id": 1, "status": "success", "params": {"values": [{"value": 1.5}, {"value": -3}]}})",
      " \t\r\n{ } \n",
      "[]",
      "[[], {}, [[1]], {\"a\": {}}]",
      R"("plain")",
      R"(["\"\\\/\b\f\n\r\t", "\u00e4\u20AC\uD83D\uDE00", "\u0000x"])",
      "[\"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF\"]",
      "[0, -0, 7, -7, 18446744073709551615, 18446744073709551616, 9223372036854775807, "
      "-9223372036854775808, -9223372036854775809, 1.0, -0.0, 1e3, 1E-3, 2.5e+2, 1e-400, "
      "123456789012345678901234567890]",
      "[true, false, null]",
      "\xEF\xBB\xBF{\"bom\": 1}",
      R"({"a": 1, "a": 2})",
  };
  for (const std::string& text : valid) {
    SCOPED_TRACE(text);
    json ours;
    ASSERT_NO_THROW(ours = keep_all.parse(text));
    same(ours, json::parse(text));
  }
  // Each text here must throw in nlohmann and be refused by the reader as a NymeaProtocolError.
  const std::vector<std::string> invalid = {
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\": 1,}", "{1: 2}", "{\"a\"}",
      "[1 2]", "{} {}", "01", "1.", ".5", "+1", "-", "1e", "1e+", "--1", "0x10", "tru", "nul",
      "True", "NaN", "Infinity", "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\uD800\"", "\"\\uD800\\u0041\"",
      "\"\\uDC00\"", "\"a\x01b\"", "\"a\nb\"", "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\x80\"",
      "\"\xE2\x82\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
      std::string("\"a\0b\"", 5), "\xEF\xBB{}", "[1]x", "/*c*/{}",
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(::testing::PrintToString(text));
    json parsed;
    EXPECT_THROW(parsed = json::parse(text), json::parse_error);
    EXPECT_THROW(keep_all.parse(text), NymeaProtocolError);
  }
  // nlohmann takes a NUL byte for the end of the text and ignores what
  // follows; the reader refuses such a message.
  EXPECT_THROW(keep_all.parse(std::string("[1]\0", 4)), NymeaProtocolError);
  // The length 15 includes the NUL, so the reader receives the object that follows it.
  EXPECT_THROW(keep_all.parse(std::string("{}\0{\"token\": 1}", 15)), NymeaProtocolError);
}
