// How the JSON-RPC client turns a thing error in nymea's reply into an error,
// whatever nymea puts beside it.
#include <gtest/gtest.h>

#include <string>

#include "tavrik/nymea_client.hpp"

using namespace tavrik;

namespace {

// Answers every request with `params` and a success status.
class CannedClient : public JsonRpcNymeaClient {
 public:
  json params;

 protected:
  json transact(const json& request) override {
    return json{{"id", request["id"]}, {"status", "success"}, {"params", params}};
  }
};

}  // namespace

TEST(JsonRpcNymeaClient, AThingErrorIsARequestErrorWhateverItsDisplayMessage) {
  struct Case {
    const char* name;
    json display_message;  // null: left out
    std::string text;
  };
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
    if (!c.display_message.is_null()) client.params["displayMessage"] = c.display_message;
    try {
      client.execute_action("thing", "action", true);
      ADD_FAILURE() << "no error";
    } catch (const NymeaRequestError& e) {
      EXPECT_EQ(e.status, "ThingErrorHardwareNotAvailable");
      EXPECT_EQ(e.error_text, c.text);
    }
  }

  CannedClient fine;
  fine.params = {{"thingError", "ThingErrorNoError"}, {"displayMessage", 1}};
  EXPECT_NO_THROW(fine.execute_action("thing", "action", true));
}
