#include "tavrik/nymea/nymea_client.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik {

// --- ReplyFilter -------------------------------------------------------------------

// Members named keep their own node; the others are kept whole when
// `others_whole`, else skipped. No members and `others_whole`: all of it.
struct ReplyFilter::Node {
  struct Member;
  std::vector<Member> members;
  bool others_whole = false;

  bool whole() const { return others_whole && members.empty(); }
  const Node* find(std::string_view key) const;
  Node& add(std::string_view key);
};

struct ReplyFilter::Node::Member {
  std::string key;
  Node node;
};

const ReplyFilter::Node* ReplyFilter::Node::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.node;
  return nullptr;
}

ReplyFilter::Node& ReplyFilter::Node::add(std::string_view key) {
  for (auto& m : members)
    if (m.key == key) return m.node;
  members.push_back(Member{std::string(key), Node{}});
  return members.back().node;
}

namespace {

using FilterNode = ReplyFilter::Node;

const FilterNode& whole_node() {
  static const FilterNode n{{}, true};
  return n;
}

// Builds the DOM of the kept parts only; the parser drives it through the
// whole text, so the syntax is checked everywhere.
class FilteringBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  FilteringBuilder(json& root, const FilterNode& root_node) : root_(root), root_node_(root_node) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    const FilterNode* node = f.node->find(k);
    if (node == nullptr && f.node->others_whole) node = &whole_node();
    slot_node_ = node;
    slot_ = node != nullptr ? &(*f.container)[std::move(k)] : nullptr;
    return true;
  }

  // The parser's own texts quote the message near the fault (which may be a
  // token): give the position only. Any family of the parser's exceptions
  // (a number beyond a double's range is an out_of_range) ends here.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& /*ex*/) {
    if constexpr (std::is_same_v<Exception, json::out_of_range>)
      throw NymeaProtocolError(fmt::format("number out of range at byte {}", position));
    else
      throw NymeaProtocolError(fmt::format("not JSON at byte {}", position));
  }

 private:
  struct Frame {
    json* container;
    const FilterNode* node;  // for an array: the node of each element
  };
  struct Place {
    json* target;  // null: skipped
    const FilterNode* node;
  };

  Place place() {
    if (stack_.empty()) return {&root_, &root_node_};
    Frame& f = stack_.back();
    if (f.container->is_array()) return {&f.container->emplace_back(), f.node};
    Place p{slot_, slot_node_};
    slot_ = nullptr;
    return p;
  }

  template <class V>
  bool put(V&& v) {
    if (skip_ > 0) return true;
    const Place p = place();
    if (p.target != nullptr) *p.target = std::forward<V>(v);
    return true;
  }

  bool open(json empty) {
    if (stack_.size() + skip_ >= ReplyFilter::MAX_DEPTH)
      throw NymeaProtocolError(
          fmt::format("nested deeper than {} levels", ReplyFilter::MAX_DEPTH));
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Place p = place();
    if (p.target == nullptr) {
      skip_ = 1;
      return true;
    }
    *p.target = std::move(empty);
    stack_.push_back({p.target, p.node});
    return true;
  }

  bool close() {
    if (skip_ > 0)
      --skip_;
    else
      stack_.pop_back();
    return true;
  }

  json& root_;
  const FilterNode& root_node_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // depth inside a skipped container
  json* slot_ = nullptr;  // the member the last kept key opened
  const FilterNode* slot_node_ = nullptr;
};

void prune(json& v, const FilterNode& node) {
  if (node.whole()) return;
  if (v.is_array()) {
    for (json& e : v) prune(e, node);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (const FilterNode* n = node.find(it.key())) {
      prune(*it, *n);
      ++it;
    } else if (node.others_whole) {
      ++it;
    } else {
      it = v.erase(it);
    }
  }
}

}  // namespace

ReplyFilter::ReplyFilter(std::initializer_list<std::string_view> paths) {
  // The message's own keys whole, "params" as the paths say.
  auto frame = std::make_shared<Node>();
  frame->others_whole = true;
  Node* params = &frame->add("params");
  // Read by every call (JsonRpcNymeaClient::call).
  params->add("thingError").others_whole = true;
  params->add("displayMessage").others_whole = true;
  for (std::string_view path : paths) {
    check(!path.empty(), "empty reply filter path");
    Node* node = params;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = path.find('.', start);
      const std::string_view step = path.substr(start, dot - start);
      check(!step.empty(), fmt::format("empty step in reply filter path '{}'", path));
      node = &node->add(step);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    node->others_whole = true;
    node->members.clear();
  }
  frame_ = std::move(frame);
}

json ReplyFilter::parse(std::string_view text) const {
  json root;
  FilteringBuilder builder(root, frame_ ? *frame_ : whole_node());
  try {
    json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const NymeaProtocolError&) {
    throw;
  } catch (const json::exception&) {
    // Whatever else the parser may throw on input it cannot read.
    throw NymeaProtocolError("not readable as JSON");
  }
  return root;
}

void ReplyFilter::apply(json& message) const {
  if (frame_) prune(message, *frame_);
}

namespace nymea_methods {

const EnergyOp& energy_op(std::string_view op) {
  for (const auto& e : ENERGY_OPS)
    if (e.op == op) return e;
  throw KeyError(fmt::format("unknown energy configuration operation '{}'", op));
}

const EnergyOp* energy_op_by_method(std::string_view method) {
  for (const auto& e : ENERGY_OPS)
    if (e.method == method) return &e;
  return nullptr;
}

const ReplyFilter& reply_filter(std::string_view method) {
  static const ReplyFilter keep_all;
  static const ReplyFilter things{"things.id", "things.thingClassId"};
  static const ReplyFilter state_types{"stateTypes.id", "stateTypes.name"};
  if (method == GET_THINGS) return things;
  if (method == GET_STATE_TYPES) return state_types;
  return keep_all;
}

}  // namespace nymea_methods

namespace {

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("tavrik.nymea_client");
  return l;
}

std::string text_of(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

// What the process keeps of its log-in at one nymea as one user.
struct JsonRpcNymeaClient::Login {
  std::optional<std::string> token;  // the last token nymea gave
  double refused_at = std::nan("");  // active-clock time of the last refusal
  std::string refused_password;      // the password refused then
};

namespace {

std::mutex logins_mutex;
std::map<std::string, std::shared_ptr<void>>& login_store() {
  static std::map<std::string, std::shared_ptr<void>> store;
  return store;
}

}  // namespace

std::shared_ptr<JsonRpcNymeaClient::Login> JsonRpcNymeaClient::login_of(const std::string& key) {
  std::lock_guard lock(logins_mutex);
  auto& slot = login_store()[key];
  if (!slot) slot = std::make_shared<Login>();
  return std::static_pointer_cast<Login>(slot);
}

void JsonRpcNymeaClient::forget_logins() {
  std::lock_guard lock(logins_mutex);
  login_store().clear();
}

JsonRpcNymeaClient::JsonRpcNymeaClient(std::string user, std::string password,
                                       std::string login_key)
    : user_(std::move(user)), password_(std::move(password)), login_key_(std::move(login_key)) {
  if (login_key_.empty()) own_login_ = std::make_shared<Login>();
}

JsonRpcNymeaClient::~JsonRpcNymeaClient() = default;

JsonRpcNymeaClient::Login& JsonRpcNymeaClient::login() {
  // Looked up per handshake: forget_logins() may have replaced the record.
  // Per user and password: a token stays with the credentials that won it.
  if (!own_login_ || !login_key_.empty())
    own_login_ = login_of(login_key_ + '\n' + user_ + '\n' + password_);
  return *own_login_;
}

NymeaProtocolError JsonRpcNymeaClient::protocol_failure(const std::string& what) {
  close_connection("protocol error: " + what);
  return NymeaProtocolError(what);
}

json JsonRpcNymeaClient::call(std::string_view method, const json& params) {
  // Filled key by key: an initializer list would build and copy a temporary
  // array for every pair.
  json request = json::object();
  request["id"] = next_id_;
  next_id_ = next_id_ >= MAX_REQUEST_ID ? 1 : next_id_ + 1;
  request["method"] = method;
  request["params"] = params;
  if (token_) request["token"] = *token_;
  json reply = transact(request, nymea_methods::reply_filter(method));
  if (!reply.is_object())
    throw protocol_failure(fmt::format("{}: reply is not a JSON object", method));
  const auto status_it = reply.find("status");
  const std::string status =
      status_it != reply.end() && status_it->is_string() ? status_it->get<std::string>() : "";
  if (status != "success") {
    std::string err = "no error text";
    if (auto e = reply.find("error"); e != reply.end()) err = text_of(*e);
    if (status.empty())
      throw protocol_failure(fmt::format("{}: reply without a status: {}", method, err));
    if (status == "unauthorized") {
      // nymea closes the connection after this answer; the token it refused
      // is of no further use.
      close_connection("nymea answered unauthorized and closes the connection");
      if (token_) {
        Login& l = login();
        if (l.token == token_) l.token.reset();
        token_.reset();
      }
    }
    throw NymeaRequestError(std::string(method), status, err);
  }
  auto params_it = reply.find("params");
  if (params_it == reply.end() || !params_it->is_object())
    throw protocol_failure(fmt::format("{}: reply without a params object", method));
  if (auto te = params_it->find("thingError"); te != params_it->end()) {
    if (!te->is_string())
      throw protocol_failure(fmt::format("{}: thingError is not a text", method));
    const std::string thing_error = te->get<std::string>();
    if (thing_error != "ThingErrorNoError") {
      // nymea's display message when it gives one, else the error's name.
      std::string text = thing_error;
      const auto dm = params_it->find("displayMessage");
      if (dm != params_it->end() && !dm->is_null() && *dm != json(""))
        text = text_of(*dm);
      throw NymeaRequestError(std::string(method), thing_error, text);
    }
  }
  return std::move(*params_it);
}

void JsonRpcNymeaClient::handshake() {
  Login& l = login();
  const bool have_credentials = !user_.empty() && !password_.empty();
  token_.reset();
  if (have_credentials) token_ = l.token;
  const json hello = call(nymea_methods::HELLO, json::object({{"locale", "en_US"}}));
  const auto required_it = hello.find("authenticationRequired");
  const bool required = required_it != hello.end() && required_it->is_boolean()
                            ? required_it->get<bool>()
                            : have_credentials;
  if (!required) return;
  if (token_) {
    const auto a = hello.find("authenticated");
    if (a != hello.end() && a->is_boolean() && a->get<bool>()) {
      log().debug("nymea accepted the token of an earlier connection");
      return;
    }
    // Revoked, or nymea was reset: log in again.
    if (l.token == token_) l.token.reset();
    token_.reset();
  }
  if (!have_credentials) {
    const char* missing = user_.empty() && password_.empty() ? "user name and no password"
                          : user_.empty()                    ? "user name"
                                                             : "password";
    throw NymeaAuthenticationError(
        std::string(nymea_methods::HELLO),
        fmt::format("nymea requires authentication, but no {} is configured", missing),
        RETRY_AFTER_REFUSAL_S);
  }
  authenticate(l, login_key_.empty() ? std::string("nymea") : "nymea at " + login_key_);
}

void JsonRpcNymeaClient::authenticate(Login& l, const std::string& where) {
  const std::string method(nymea_methods::AUTHENTICATE);
  const double now = active_clock().now();
  if (!std::isnan(l.refused_at) && l.refused_password == password_ &&
      now - l.refused_at < RETRY_AFTER_REFUSAL_S) {
    const double wait = RETRY_AFTER_REFUSAL_S - (now - l.refused_at);
    throw NymeaAuthenticationError(
        method,
        fmt::format("{} refused the password of user {} less than {} s ago; not sent again for "
                    "{:.0f} s",
                    where, user_, RETRY_AFTER_REFUSAL_S, std::ceil(wait)),
        wait);
  }
  const json p = call(nymea_methods::AUTHENTICATE,
                      {{"username", user_}, {"password", password_}, {"deviceName", "tavrikd"}});
  const auto success = p.find("success");
  const auto token = p.find("token");
  if (success == p.end() || !success->is_boolean() || !success->get<bool>() || token == p.end() ||
      !token->is_string() || token->get<std::string>().empty()) {
    l.refused_at = now;
    l.refused_password = password_;
    log().error(
        "{} refused the user name or password of user {}: check the configured credentials; "
        "next attempt in {} s at the earliest",
        where, user_, RETRY_AFTER_REFUSAL_S);
    throw NymeaAuthenticationError(method, "authentication failed for user " + user_,
                                   RETRY_AFTER_REFUSAL_S);
  }
  token_ = token->get<std::string>();
  l.token = token_;
  l.refused_at = std::nan("");
  l.refused_password.clear();
  log().debug("Authenticated at nymea as {}", user_);
}

json JsonRpcNymeaClient::get_thing_classes() {
  const json p = call(nymea_methods::GET_THING_CLASSES);
  json by_id = json::object();
  const auto it = p.find("thingClasses");
  if (it == p.end()) return by_id;
  if (!it->is_array()) throw protocol_failure("thingClasses is not a list");
  for (const auto& tc : *it) {
    if (!tc.is_object() || !tc.contains("id") || !tc["id"].is_string())
      throw protocol_failure("thing class without an id");
    by_id[tc["id"].get<std::string>()] = tc;
  }
  return by_id;
}

json JsonRpcNymeaClient::get_things() {
  json p = call(nymea_methods::GET_THINGS);
  if (!p.contains("things")) p["things"] = json::array();
  if (!p["things"].is_array()) throw protocol_failure("things is not a list");
  return p;
}

json JsonRpcNymeaClient::get_state_types(const std::string& thing_class_id) {
  json p = call(nymea_methods::GET_STATE_TYPES, {{"thingClassId", thing_class_id}});
  auto it = p.find("stateTypes");
  if (it == p.end() || !it->is_array())
    throw protocol_failure("GetStateTypes: reply without a stateTypes list");
  return std::move(*it);
}

json JsonRpcNymeaClient::get_state_vals(const std::string& thing_id) {
  json p = call(nymea_methods::GET_STATE_VALUES, {{"thingId", thing_id}});
  auto it = p.find("values");
  if (it == p.end()) return json::array();
  if (!it->is_array()) throw protocol_failure("GetStateValues: values is not a list");
  return std::move(*it);
}

void JsonRpcNymeaClient::execute_action(const std::string& thing_id,
                                        const std::string& action_type_id, const json& value) {
  call(nymea_methods::EXECUTE_ACTION,
       {{"thingId", thing_id},
        {"actionTypeId", action_type_id},
        {"params", json::array({{{"paramTypeId", action_type_id}, {"value", value}}})}});
}

json JsonRpcNymeaClient::energy_get(std::string_view op) {
  return call(nymea_methods::energy_op(op).method);
}

void JsonRpcNymeaClient::energy_set(std::string_view op, const json& params) {
  const auto& e = nymea_methods::energy_op(op);
  if (!params.is_object() || !params.contains(e.key))
    throw ValueError(fmt::format("{}: params need the key '{}'", op, e.key));
  call(e.method, params);
}

json JsonRpcNymeaClient::get_hems_use_cases() { return energy_get("get_hems_use_cases"); }
json JsonRpcNymeaClient::get_root_meter() { return energy_get("get_root_meter"); }
json JsonRpcNymeaClient::get_phase_limit() { return energy_get("get_phase_limit"); }
json JsonRpcNymeaClient::get_grid_support_thing_id() {
  const json p = energy_get("get_grid_support_thing_id");
  return p.value("gridSupportThingId", json());
}
json JsonRpcNymeaClient::get_dynamic_e_pricing_configs() {
  return energy_get("get_dynamic_e_pricing_configs");
}
json JsonRpcNymeaClient::get_pv_configs() { return energy_get("get_pv_configs"); }
json JsonRpcNymeaClient::get_heating_configs() { return energy_get("get_heating_configs"); }
json JsonRpcNymeaClient::get_switch_configs() { return energy_get("get_switch_configs"); }
json JsonRpcNymeaClient::get_heating_rod_configs() { return energy_get("get_heating_rod_configs"); }
json JsonRpcNymeaClient::get_charging_configs() { return energy_get("get_charging_configs"); }
json JsonRpcNymeaClient::get_charging_optimization_configs() {
  return energy_get("get_charging_optimization_configs");
}
json JsonRpcNymeaClient::get_battery_configs() { return energy_get("get_battery_configs"); }
json JsonRpcNymeaClient::get_dev_config_pv_surplus() {
  return energy_get("get_dev_config_pv_surplus");
}
json JsonRpcNymeaClient::get_ems_config() { return energy_get("get_ems_config"); }
json JsonRpcNymeaClient::get_charging_sessions() { return energy_get("get_charging_sessions"); }
void JsonRpcNymeaClient::set_ems_config(const json& p) { energy_set("set_ems_config", p); }
void JsonRpcNymeaClient::set_charging_session(const json& p) {
  energy_set("set_charging_session", p);
}
void JsonRpcNymeaClient::set_battery_config(const json& p) { energy_set("set_battery_config", p); }
void JsonRpcNymeaClient::set_tavrik_state(const json& p) { energy_set("set_tavrik_state", p); }

json JsonRpcNymeaClient::get_datasource_plugins() {
  const json p = energy_get("get_datasource_plugins");
  return p.value("datasourcePlugins", json());
}

json JsonRpcNymeaClient::get_thing_power_logs(const std::vector<std::string>& thing_ids,
                                              std::optional<double> from, std::optional<double> to,
                                              const std::string& sample_rate) {
  json params = {{"thingIds", thing_ids}, {"sampleRate", sample_rate}};
  if (from) params["from"] = *from;
  if (to) params["to"] = *to;
  return call(nymea_methods::energy_op("get_thing_power_logs").method, params);
}

}  // namespace tavrik
